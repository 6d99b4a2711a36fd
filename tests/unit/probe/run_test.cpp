#include "capture.hpp"
#include "case_names.hpp"
#include "probe/run.hpp"
#include "scripted_kernel32.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using scripted::Arrival;
using scripted::Script;
using Calls = std::vector<std::string>;

struct Outcome {
    int status;
    std::string output;
};

// The run keeps its reply area on the stack. Every run here first meets a
// stack of non-zero bytes, so that a run that leaves the area uncleared
// reports them.
[[gnu::noinline]] void dirty_the_stack() {
    volatile unsigned char junk[64 * 1024];
    for (volatile unsigned char& byte : junk) {
        byte = 0xA5;
    }
}

Outcome run_with(const Script& script) {
    scripted::reset(script);
    int status = 0;
    const std::string output = testing_support::capture([&](std::FILE* out) {
        serial::SerialPort port;
        // Right before the call, so that the run's frame lands on it.
        dirty_the_stack();
        status = probe::run(port, out);
    });
    return {status, output};
}

Script answering(std::vector<std::string> pieces) {
    Script script;
    for (std::string& piece : pieces) {
        script.arrivals.push_back({Arrival::bytes, std::move(piece)});
    }
    return script;
}

const Calls full_exchange = {"CreateFileA", "GetCommState", "SetCommState",
                             "WriteFile",   "ReadFile",     "CloseHandle"};

TEST(RunTest, CompleteExchangeReportsAndCloses) {
    const Outcome outcome = run_with(answering({"012345"}));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "012345\n30 31 32 33 34 35 \n");
    const scripted::Record& record = scripted::record();
    EXPECT_EQ(record.calls, full_exchange);
    for (HANDLE handle : record.handles) {
        EXPECT_EQ(handle, scripted::port_handle);
    }
    EXPECT_EQ(record.written, "?");
    EXPECT_FALSE(record.overlapped_used);
}

TEST(RunTest, OpensCom4ExclusivelyForReadAndWrite) {
    run_with(answering({"012345"}));
    const scripted::OpenCall& open = scripted::record().open;
    EXPECT_EQ(open.name, "\\\\.\\COM4");
    EXPECT_EQ(open.access, 0xC0000000u);
    EXPECT_EQ(open.share, 0u);
    EXPECT_EQ(open.security, nullptr);
    EXPECT_EQ(open.disposition, 3u);
    EXPECT_EQ(open.flags, 0u);
    EXPECT_EQ(open.template_file, nullptr);
}

// Every member differs from its zero value and from what the run sets.
DCB distinctive_settings() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 1200;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    dcb.fDummy2 = 0x1ABCD;
    dcb.wReserved = 0x1234;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '~';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '\n';
    dcb.wReserved1 = 0x5678;
    return dcb;
}

TEST(RunTest, ChangesOnlySpeedAndFramingOfTheSettingsRead) {
    Script script = answering({"012345"});
    script.port_settings = distinctive_settings();
    run_with(script);
    const scripted::Record& record = scripted::record();

    EXPECT_EQ(record.dcb_given_to_get, std::vector<unsigned char>(sizeof(DCB), 0))
        << "the settings must be read into a cleared DCB";

    DCB expected = distinctive_settings();
    expected.BaudRate = 9600;
    expected.ByteSize = 8;
    expected.Parity = NOPARITY;
    expected.StopBits = ONESTOPBIT;
    // Every bit of the DCB belongs to a member, so the bytes compare it whole.
    EXPECT_EQ(std::memcmp(&record.dcb_given_to_set, &expected, sizeof(DCB)), 0);
    EXPECT_EQ(record.dcb_given_to_set.BaudRate, 9600u);
    EXPECT_EQ(record.dcb_given_to_set.ByteSize, 8);
    EXPECT_EQ(record.dcb_given_to_set.Parity, 0);
    EXPECT_EQ(record.dcb_given_to_set.StopBits, 0);
}

struct FailureCase {
    const char* name;
    Script script;
    std::string output;
    Calls calls;
};

Script with(Script script, void (*change)(Script&)) {
    change(script);
    return script;
}

const Calls until_write = {"CreateFileA", "GetCommState", "SetCommState", "WriteFile"};
Calls until_write_and(std::initializer_list<const char*> more) {
    Calls calls = until_write;
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const FailureCase failure_cases[] = {
    {"open",
     with({}, [](Script& s) { s.open_fails = true; }),
     "CreateFile() failed\n",
     {"CreateFileA"}},
    {"get_settings",
     with({}, [](Script& s) { s.get_fails = true; }),
     "GetCommState() failed\n",
     {"CreateFileA", "GetCommState"}},
    {"set_settings",
     with({}, [](Script& s) { s.set_fails = true; }),
     "SetCommState() failed\n",
     {"CreateFileA", "GetCommState", "SetCommState"}},
    {"write", with({}, [](Script& s) { s.write_fails = true; }), "WriteFile() failed\n",
     until_write},
    {"write_moves_nothing", with({}, [](Script& s) { s.write_count = 0; }),
     "WriteFile() timed out\n", until_write},
    {"first_read", with({}, [](Script& s) { s.arrivals = {{Arrival::failure, ""}}; }),
     "ReadFile() failed\n", until_write_and({"ReadFile"})},
    {"first_read_times_out", {}, "ReadFile() timed out\n", until_write_and({"ReadFile"})},
    {"read_after_two_bytes",
     with({}, [](Script& s) { s.arrivals = {{Arrival::bytes, "ab"}, {Arrival::failure, ""}}; }),
     "ReadFile() failed\n", until_write_and({"ReadFile", "ReadFile"})},
    {"silence_after_five_bytes",
     with({}, [](Script& s) { s.arrivals = {{Arrival::bytes, "abcde"}, {Arrival::time_out, ""}}; }),
     "ReadFile() timed out\n", until_write_and({"ReadFile", "ReadFile"})},
    {"close_after_report", with(answering({"012345"}), [](Script& s) { s.close_fails = true; }),
     "012345\n30 31 32 33 34 35 \nCloseHandle() failed\n", full_exchange},
};

class RunFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunFailureTest, WritesItsMessageAndStops) {
    const FailureCase& c = GetParam();
    const Outcome outcome = run_with(c.script);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.output, c.output);
    // The calls end at the failing one: nothing retried, and no close after
    // a failure, since the end of the process releases the port.
    EXPECT_EQ(scripted::record().calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Steps, RunFailureTest, ::testing::ValuesIn(failure_cases),
                         testing_support::case_name);

// A reply with a zero byte inside, which ends the text line, and a byte above
// 7F, which must not be sign-extended in the hex line.
const std::string reply = std::string("A\0B\xFF\x7F\x10", 6);
const std::string reply_report = std::string("A\n41 00 42 ff 7f 10 \n");

TEST(RunTest, EveryWayTheReplyCanArriveInPiecesReportsItOnce) {
    // Bit i of `cuts` splits the reply after byte i + 1: all 32 ways.
    for (unsigned cuts = 0; cuts < 32; ++cuts) {
        std::vector<std::string> pieces(1);
        std::vector<DWORD> expected_sizes = {6};
        for (std::size_t i = 0; i < reply.size(); ++i) {
            pieces.back() += reply[i];
            if ((cuts & (1u << i)) != 0) {
                pieces.emplace_back();
                expected_sizes.push_back(static_cast<DWORD>(reply.size() - i - 1));
            }
        }
        const Outcome outcome = run_with(answering(pieces));
        SCOPED_TRACE("cuts " + std::to_string(cuts));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, reply_report);
        EXPECT_EQ(scripted::record().read_sizes, expected_sizes);
    }
}

struct OfferCase {
    const char* name;
    std::vector<std::string> arrivals;
    std::vector<DWORD> read_sizes;
};

const OfferCase offer_cases[] = {
    {"ten_bytes_at_once", {"0123456789"}, {6}},
    {"four_then_six", {"0123", "456789"}, {6, 2}},
    {"five_then_two", {"01234", "56"}, {6, 1}},
};

class RunOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(RunOfferTest, NeverAsksForMoreThanIsMissing) {
    const OfferCase& c = GetParam();
    const Outcome outcome = run_with(answering(c.arrivals));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "012345\n30 31 32 33 34 35 \n");
    EXPECT_EQ(scripted::record().read_sizes, c.read_sizes);
}

INSTANTIATE_TEST_SUITE_P(Offers, RunOfferTest, ::testing::ValuesIn(offer_cases),
                         testing_support::case_name);

} // namespace
