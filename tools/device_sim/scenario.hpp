// What the simulated device does, as chosen on its command line.
#pragma once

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

struct Scenario {
    std::string folder;                       // where the port is published
    std::string name = "ttyS3";               // as which name
    std::string stale;                        // put into the port before it is published
    std::string reply;                        // sent for each query byte 0x3F
    std::vector<std::size_t> pieces;          // sizes the reply is sent in; the rest last
    int pause_ms = 0;                         // before each piece
    std::optional<std::size_t> hang_up_after; // reply bytes sent before hanging up
    bool keep_running = false;                // answer every query, not just the first
    std::string record;                       // file for what happened, written at the end
    bool verbose = false;
    InitialLine line;
};

// Reads the command line; on a mistake prints why and the usage to stderr
// and returns nothing.
std::optional<Scenario> parse_scenario(int argc, char** argv);

// The reply cut into the pieces it is sent in.
std::vector<std::string> reply_pieces(const Scenario& scenario);

} // namespace device_sim
