// The serial line between two UARTs: what one hears of the characters the
// other sends, and how long a character takes.
#pragma once

#include <chrono>
#include <string>

namespace device_sim {

struct LineSettings {
    unsigned long baud = 9600;
    int data_bits = 8;
    char parity = 'N'; // N, E, O, M or S
    int stop_bits = 1;

    bool operator==(const LineSettings&) const = default;
};

// The bytes a UART at `receiver` hands on when `bytes` are sent back to back
// at `sender`, from an idle line. Like a real UART it finds each start bit
// by its falling edge, samples every bit in its middle, checks only the
// first stop bit and does not check parity (as Linux hands bytes on when
// input parity checking is off).
std::string heard_through(const std::string& bytes, const LineSettings& sender,
                          const LineSettings& receiver);

// The time one character takes on the line: start bit, data, parity and
// stop bits (10 bit times for 8N1).
std::chrono::nanoseconds character_time(const LineSettings& line);

} // namespace device_sim
