// serial-device-sim: the device at the other end of the line, on a
// pseudo-terminal, for tests, the demo, the benchmark and trying probe out.
#include "device.hpp"
#include "options.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    const auto command_line = device_sim::read_command_line(argc, argv);
    switch (command_line.action) {
    case device_sim::CommandLine::Action::help:
        std::fputs(device_sim::usage().c_str(), stdout);
        return 0;
    case device_sim::CommandLine::Action::version:
        std::printf("serial-device-sim (probe) %s\n", PROBE_VERSION);
        return 0;
    case device_sim::CommandLine::Action::mistake:
        std::fprintf(stderr,
                     "serial-device-sim: %s\n"
                     "Try 'serial-device-sim --help' for more information.\n",
                     command_line.mistake.c_str());
        return 2;
    case device_sim::CommandLine::Action::run: break;
    }
    return device_sim::run_device(command_line.scenario);
}
