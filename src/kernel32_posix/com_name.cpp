#include "kernel32_posix/com_name.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace kernel32_posix {

namespace {

constexpr char prefix[] = "\\\\.\\COM";
constexpr unsigned highest_port = 256;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool fits(int length, std::size_t size) {
    return length > 0 && static_cast<std::size_t>(length) < size;
}

// Absent only when the folder says so: an entry that cannot be examined may
// still be the chosen device, and must not lead to another port.
bool entry_exists(const char* path) {
    struct stat entry{};
    return lstat(path, &entry) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

} // namespace

unsigned com_port_number(const char* name) {
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return 0;
    }
    const char* digits = name + (sizeof prefix - 1);
    if (!is_digit(digits[0]) || digits[0] == '0') {
        return 0;
    }
    unsigned number = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (!is_digit(*c)) {
            return 0;
        }
        number = number * 10 + static_cast<unsigned>(*c - '0');
        if (number > highest_port) {
            return 0;
        }
    }
    return number;
}

bool com_device_path(const char* name, const char* folder, char* path, std::size_t size) {
    const unsigned number = com_port_number(name);
    if (number == 0) {
        return false;
    }
    if (!fits(std::snprintf(path, size, "%s/COM%u", folder, number), size)) {
        return false;
    }
    if (entry_exists(path)) {
        return true;
    }
    return fits(std::snprintf(path, size, "%s/ttyS%u", folder, number - 1), size);
}

} // namespace kernel32_posix
