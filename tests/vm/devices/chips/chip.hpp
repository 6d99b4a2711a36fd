// What a USB serial chip is to its driver: one interface with its
// endpoints, and the answers to the control requests the driver sends. Each
// chip keeps the line it was asked for, which the device behind it hears.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace chips {

enum class Transfer : std::uint8_t { bulk = 2, interrupt = 3 };

struct Endpoint {
    bool in;
    Transfer transfer;
    std::uint8_t interval; // frames, for an interrupt endpoint
};

// The line as the chip was last asked for it.
struct Line {
    std::uint32_t baud = 0;
    int data_bits = 8;
    char parity = 'N';   // N O E M S
    int stop_halves = 2; // 2 for one stop bit, 3 for 1.5, 4 for two
    bool dtr = false;
    bool rts = false;
    const char* flow = "none";
};

struct Setup {
    std::uint8_t type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool in() const { return (type & 0x80) != 0; }
};

// A request's answer: the bytes of an IN data stage, or a stall.
struct Answer {
    bool stall = false;
    std::size_t size = 0;
    std::uint8_t data[64] = {};
};

struct Chip {
    const char* name{};
    const char* interface_name{};
    std::span<const Endpoint> endpoints;
    // Answers one request (out holds an OUT request's data), updates the
    // line and says in `said` what the request was, decoded (at most
    // said_size bytes, written with snprintf).
    Answer (*answer)(const Setup& setup, std::span<const std::uint8_t> out, Line& line, char* said,
                     std::size_t said_size) = nullptr;
};

const Chip& cp210x();
const Chip& ch341();
const Chip& pl2303();

// Stop bits as a person writes them.
const char* stop_bits_text(int halves);

} // namespace chips
