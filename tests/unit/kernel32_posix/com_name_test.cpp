#include "case_names.hpp"
#include "kernel32_posix/com_name.hpp"
#include "pty_port.hpp"

#include <cstdint>
#include <gtest/gtest.h>

#include <ostream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace {

using testing_support::PrintTo; // NOLINT(misc-unused-using-decls): gtest finds it by ADL
using testing_support::PtyPort;

struct NameCase {
    const char* name;
    unsigned expected; // 0: the name is refused
};

const NameCase name_cases[] = {
    {"\\\\.\\COM1", 1},
    {"\\\\.\\COM4", 4},
    {"\\\\.\\COM10", 10},
    {"\\\\.\\COM256", 256},
    {"\\\\.\\COM257", 0},
    {"\\\\.\\COM300", 0},
    {"\\\\.\\COM1000", 0},
    {"\\\\.\\COM2560", 0},
    {"\\\\.\\COM00", 0},
    {"\\\\.\\COM99999999999", 0},
    {"\\\\.\\COM0", 0},
    {"\\\\.\\COM04", 0},
    {"\\\\.\\COM", 0},
    {"\\\\.\\COM4 ", 0},
    {"\\\\.\\COM4/x", 0},
    {"\\\\.\\COM-4", 0},
    {"\\\\.\\LPT1", 0},
    {"\\\\?\\COM4", 0},
    {"COM4", 0},
    {"/dev/ttyS3", 0},
    {"", 0},
};

class ComNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComNameTest, MapsOnlyDeviceNamespaceComNames) {
    const NameCase& c = GetParam();
    EXPECT_EQ(kernel32_posix::com_port_number(c.name), c.expected);
    char path[64] = "untouched";
    EXPECT_EQ(kernel32_posix::com_device_path(c.name, "/nonexistent", path, sizeof path),
              c.expected != 0)
        << path;
}

INSTANTIATE_TEST_SUITE_P(Names, ComNameTest, ::testing::ValuesIn(name_cases));

// One, two and three digits, with 0 and 9 in every position.
TEST(ComNameTest, EveryNumberFromOneTo256Maps) {
    for (unsigned n = 1; n <= 256; ++n) {
        const std::string name = "\\\\.\\COM" + std::to_string(n);
        EXPECT_EQ(kernel32_posix::com_port_number(name.c_str()), n) << name;
        char path[64] = "";
        ASSERT_TRUE(
            kernel32_posix::com_device_path(name.c_str(), "/nonexistent", path, sizeof path));
        EXPECT_EQ(std::string(path), "/nonexistent/ttyS" + std::to_string(n - 1));
        const std::string padded = "\\\\.\\COM0" + std::to_string(n);
        EXPECT_EQ(kernel32_posix::com_port_number(padded.c_str()), 0U) << padded;
    }
}

// The path of either name must fit whole, never cut short to another one.
TEST_F(PtyPort, ComPathThatDoesNotFitIsRefused) {
    char path[8];
    EXPECT_TRUE(kernel32_posix::com_device_path("\\\\.\\COM4", ".", path, sizeof path));
    EXPECT_STREQ(path, "./ttyS3");
    EXPECT_FALSE(kernel32_posix::com_device_path("\\\\.\\COM11", ".", path, sizeof path));
    ASSERT_EQ(symlink(port_path_.c_str(), "COM11"), 0);
    char shorter[7];
    EXPECT_FALSE(kernel32_posix::com_device_path("\\\\.\\COM11", ".", shorter, sizeof shorter));
    EXPECT_TRUE(kernel32_posix::com_device_path("\\\\.\\COM11", ".", path, sizeof path));
    EXPECT_STREQ(path, "./COM11");
    unlink("COM11");
}

// Which device COM4 reaches, with the legacy name ttyS3 and the link COM4
// each present or not.
enum class Link : std::uint8_t { absent, other_terminal, dangling, not_a_terminal };
enum class Reached : std::uint8_t { nothing, legacy_port, linked_port };

struct LookupCase {
    const char* name;
    bool legacy;
    Link link;
    Reached reached;
};

const LookupCase lookup_cases[] = {
    {"neither", false, Link::absent, Reached::nothing},
    {"only_the_legacy_name", true, Link::absent, Reached::legacy_port},
    {"only_the_link", false, Link::other_terminal, Reached::linked_port},
    {"both_the_link_wins", true, Link::other_terminal, Reached::linked_port},
    {"link_dangling", true, Link::dangling, Reached::nothing},
    {"link_to_a_non_terminal", true, Link::not_a_terminal, Reached::nothing},
};

class ComLookupTest : public PtyPort, public ::testing::WithParamInterface<LookupCase> {
  protected:
    void TearDown() override {
        unlink("COM4");
        if (linked_master_ >= 0) {
            close(linked_master_);
            close(linked_port_);
        }
        PtyPort::TearDown();
    }

    std::string received_on_link() const {
        pollfd ready{linked_master_, POLLIN, 0};
        char byte = 0;
        if (poll(&ready, 1, 2000) != 1 || read(linked_master_, &byte, 1) != 1) {
            return "";
        }
        return std::string(1, byte);
    }

    int linked_master_ = -1;
    int linked_port_ = -1;
};

TEST_P(ComLookupTest, LinkComesBeforeTheLegacyNameAndNeverFallsBack) {
    const LookupCase& c = GetParam();
    if (!c.legacy) {
        ASSERT_EQ(unlink("ttyS3"), 0);
    }
    switch (c.link) {
    case Link::absent: break;
    case Link::other_terminal:
        ASSERT_EQ(openpty(&linked_master_, &linked_port_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(symlink(ttyname(linked_port_), "COM4"), 0);
        break;
    case Link::dangling: ASSERT_EQ(symlink("ttyUSB0", "COM4"), 0); break;
    case Link::not_a_terminal: ASSERT_EQ(symlink("/dev/null", "COM4"), 0); break;
    }
    const int descriptors = open_descriptors();
    const HANDLE port = open_com4();
    if (c.reached == Reached::nothing) {
        EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        EXPECT_EQ(open_descriptors(), descriptors);
        return;
    }
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(port, "?", 1, &count, nullptr));
    EXPECT_TRUE(CloseHandle(port));
    if (c.reached == Reached::linked_port) {
        EXPECT_EQ(received_on_link(), "?");
        EXPECT_EQ(receive(1, 100), "") << "the byte went to the legacy port";
    } else {
        EXPECT_EQ(receive(1), "?");
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, ComLookupTest, ::testing::ValuesIn(lookup_cases),
                         testing_support::case_name);

} // namespace
