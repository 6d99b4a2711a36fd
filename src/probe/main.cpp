// probe: asks the device on COM4 for its six-byte answer and prints it.
// Takes no arguments; any given are ignored.
#include "probe/run.hpp"

#include <cstdio>

int main() {
    serial::SerialPort port;
    return probe::run(port, stdout);
}
