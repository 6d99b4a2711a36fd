// The simulator's command line: one table of options, read into a scenario,
// with a one-line message for every mistake.
#pragma once

#include "scenario.hpp"

#include <cstdint>
#include <string>

namespace device_sim {

struct CommandLine {
    enum class Action : std::uint8_t { run, help, version, mistake };
    Action action = Action::run;
    Scenario scenario;
    std::string mistake; // what is wrong, in one line without the program's name
};

// Reads argv as getopt_long() does, from the start each time it is called.
CommandLine read_command_line(int argc, char* const* argv);

// The help, made from the same table: every option, its value and default.
std::string usage();

} // namespace device_sim
