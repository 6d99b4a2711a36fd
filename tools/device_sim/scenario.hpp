// What the simulated device does, as chosen on its command line.
#pragma once

#include "wire.hpp"

#include <optional>
#include <string>
#include <termios.h>
#include <vector>

namespace device_sim {

// The line as the device leaves it for the program to find.
struct InitialLine {
    bool cooked = false; // the usual terminal defaults instead of raw
    std::optional<bool> ixon, ixoff, crtscts;
    std::optional<cc_t> xon_char, xoff_char, vmin, vtime;
    std::optional<speed_t> speed;
    std::optional<int> stop_bits;
};

// The reply when none is chosen: six bytes, as the program expects.
inline constexpr char default_reply[] = "HELLO!";
// A device started by hand runs until it is stopped; tests and scripts give
// it a bound of their own (--give-up-after).
inline constexpr unsigned default_give_up_seconds = 0;

struct Scenario {
    std::string folder;                       // where the port is published
    std::string name = "ttyS3";               // as which name
    std::string stale;                        // put into the port before it is published
    std::string reply = default_reply;        // sent for each query byte 0x3F; empty: silent
    std::vector<std::size_t> pieces;          // sizes the reply is sent in; the rest last
    int pause_ms = 0;                         // before each piece
    std::optional<std::size_t> hang_up_after; // reply bytes sent before hanging up
    bool answer_once = false;                 // answer the first query only
    unsigned give_up_seconds = default_give_up_seconds; // ends on its own after this; 0: never
    LineSettings device_line;                           // the device's own UART: 9600 8N1
    bool line_rate = false;                             // each byte takes the time the line needs
    std::string record; // file for what happened, written at the end
    bool verbose = false;
    InitialLine line;
};

// The reply cut into the pieces it is sent in.
std::vector<std::string> reply_pieces(const Scenario& scenario);

} // namespace device_sim
