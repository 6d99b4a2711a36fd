#include "kernel32_posix/com_name.hpp"

#include <cstdio>
#include <cstring>

namespace kernel32_posix {

namespace {

constexpr char prefix[] = "\\\\.\\COM";
constexpr unsigned highest_port = 256;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

bool com_device_path(const char* name, const char* folder, char* path, std::size_t size) {
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return false;
    }
    const char* digits = name + (sizeof prefix - 1);
    if (!is_digit(digits[0]) || digits[0] == '0') {
        return false;
    }
    unsigned number = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (!is_digit(*c)) {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(*c - '0');
        if (number > highest_port) {
            return false;
        }
    }
    const int length = std::snprintf(path, size, "%s/ttyS%u", folder, number - 1);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

} // namespace kernel32_posix
