// A kernel32 that plays a script instead of touching a device, and records
// every call made to it. Linked in place of the real one beneath the run and
// the serial port, which are compiled exactly as shipped.
#pragma once

#include "kernel32_posix/kernel32.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace scripted {

// What one ReadFile meets: bytes that have arrived (delivered up to the count
// asked, the rest left for the next read), a failure, or a time-out.
struct Arrival {
    enum Kind : std::uint8_t { bytes, failure, time_out } kind;
    std::string data;
};

struct Script {
    bool open_fails = false;
    bool get_fails = false;
    bool set_fails = false;
    bool write_fails = false;
    DWORD write_count = 1;
    bool close_fails = false;
    DCB port_settings{};
    std::deque<Arrival> arrivals;
};

struct OpenCall {
    std::string name;
    DWORD access;
    DWORD share;
    LPSECURITY_ATTRIBUTES security;
    DWORD disposition;
    DWORD flags;
    HANDLE template_file;
};

struct Record {
    std::vector<std::string> calls; // names, in order
    std::vector<HANDLE> handles;    // the handle each call after the open was given
    OpenCall open{};
    std::vector<unsigned char> dcb_given_to_get; // bytes on entry
    DCB dcb_given_to_set{};
    std::string written;
    bool overlapped_used = false;
    std::vector<DWORD> read_sizes;
};

// The handle the scripted open returns.
inline HANDLE const port_handle = reinterpret_cast<HANDLE>(0x4C0A);

// Replaces the script and clears the record.
void reset(const Script& script);
const Record& record();

} // namespace scripted
