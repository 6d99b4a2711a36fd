// Exclusive, synchronous use of COM4. Each operation is one platform call
// whose outcome comes back unchanged; what an outcome means is the caller's
// to decide. The port is released only by close() or by the end of the
// process, never behind the caller's back.
#pragma once

#include "serial/platform.hpp"

#include <cstdint>

namespace serial {

class SerialPort {
  public:
    SerialPort() = default;
    // One handle, closed once: a copy would share it.
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens "\\.\COM4" for reading and writing, shared with no one.
    bool open();

    // Fills the held line settings from the port, starting from all zeros.
    bool read_line_settings();

    // Sets 9600 baud, 8 data bits, no parity and 1 stop bit in the held
    // settings, every other field as read, and applies them.
    bool apply_line_settings();

    // `done` receives the number of bytes moved; 0 when the port's time-out
    // ended the call first.
    bool write(const void* bytes, std::uint32_t size, std::uint32_t& done);
    bool read(void* bytes, std::uint32_t size, std::uint32_t& done);

    bool close();

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DCB settings_{};
};

} // namespace serial
