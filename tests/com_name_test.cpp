#include "case_names.hpp"
#include "kernel32_posix/com_name.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using testing_support::PrintTo;

struct NameCase {
    const char* name;
    const char* expected; // nullptr: the name is refused
};

const NameCase name_cases[] = {
    {"\\\\.\\COM1", "/dev/ttyS0"},
    {"\\\\.\\COM4", "/dev/ttyS3"},
    {"\\\\.\\COM10", "/dev/ttyS9"},
    {"\\\\.\\COM256", "/dev/ttyS255"},
    {"\\\\.\\COM257", nullptr},
    {"\\\\.\\COM300", nullptr},
    {"\\\\.\\COM1000", nullptr},
    {"\\\\.\\COM2560", nullptr},
    {"\\\\.\\COM00", nullptr},
    {"\\\\.\\COM99999999999", nullptr},
    {"\\\\.\\COM0", nullptr},
    {"\\\\.\\COM04", nullptr},
    {"\\\\.\\COM", nullptr},
    {"\\\\.\\COM4 ", nullptr},
    {"\\\\.\\COM4/x", nullptr},
    {"\\\\.\\COM-4", nullptr},
    {"\\\\.\\LPT1", nullptr},
    {"\\\\?\\COM4", nullptr},
    {"COM4", nullptr},
    {"/dev/ttyS3", nullptr},
    {"", nullptr},
};

class ComNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComNameTest, MapsOnlyDeviceNamespaceComNames) {
    const NameCase& c = GetParam();
    char path[64] = "untouched";
    const bool mapped = kernel32_posix::com_device_path(c.name, "/dev", path, sizeof path);
    if (c.expected == nullptr) {
        EXPECT_FALSE(mapped) << path;
    } else {
        ASSERT_TRUE(mapped);
        EXPECT_STREQ(path, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ComNameTest, ::testing::ValuesIn(name_cases));

// One, two and three digits, with 0 and 9 in every position.
TEST(ComNameTest, EveryNumberFromOneTo256Maps) {
    for (unsigned n = 1; n <= 256; ++n) {
        const std::string name = "\\\\.\\COM" + std::to_string(n);
        char path[64] = "";
        ASSERT_TRUE(kernel32_posix::com_device_path(name.c_str(), "/dev", path, sizeof path))
            << name;
        EXPECT_EQ(std::string(path), "/dev/ttyS" + std::to_string(n - 1));
        const std::string padded = "\\\\.\\COM0" + std::to_string(n);
        EXPECT_FALSE(kernel32_posix::com_device_path(padded.c_str(), "/dev", path, sizeof path))
            << padded;
    }
}

TEST(ComNameTest, RefusesAPathThatDoesNotFit) {
    char path[11];
    EXPECT_TRUE(kernel32_posix::com_device_path("\\\\.\\COM4", "/dev", path, sizeof path));
    EXPECT_FALSE(kernel32_posix::com_device_path("\\\\.\\COM11", "/dev", path, sizeof path));
}

} // namespace
