#include "capture.hpp"
#include "case_names.hpp"
#include "probe/report.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using probe::ReplyBuffer;
using testing_support::capture;

struct ReportCase {
    const char* name;
    unsigned char reply[6];
    std::string expected;
};

const ReportCase report_cases[] = {
    {"digits", {0x30, 0x31, 0x32, 0x33, 0x34, 0x35}, "012345\n30 31 32 33 34 35 \n"},
    {"text_stops_at_zero", {0x41, 0x00, 0x42, 0xFF, 0x7F, 0x10}, "A\n41 00 42 ff 7f 10 \n"},
    {"leading_zero", {0x00, 0x61, 0x62, 0x63, 0x64, 0x65}, "\n00 61 62 63 64 65 \n"},
    {"all_zero", {0, 0, 0, 0, 0, 0}, "\n00 00 00 00 00 00 \n"},
    {"high_bytes",
     {0x80, 0x9A, 0xC3, 0xE9, 0xFE, 0xFF},
     "\x80\x9A\xC3\xE9\xFE\xFF\n80 9a c3 e9 fe ff \n"},
    {"control_bytes",
     {'\r', '\n', 0x03, 0x04, 0x1B, 0x7F},
     "\r\n\x03\x04\x1B\x7F\n0d 0a 03 04 1b 7f \n"},
    {"zero_last", {'a', 'b', 'c', 'd', 'e', 0x00}, "abcde\n61 62 63 64 65 00 \n"},
};

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, WritesTextLineThenHexLine) {
    const ReportCase& c = GetParam();
    ReplyBuffer reply{};
    for (int i = 0; i < 6; ++i) {
        reply.bytes[i] = c.reply[i];
    }
    reply.received = 6;
    EXPECT_EQ(capture([&](std::FILE* out) { probe::report(reply, out); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReportTest, ::testing::ValuesIn(report_cases),
                         testing_support::case_name);

} // namespace
