#include "serial/serial_port.hpp"

namespace serial {

namespace {

constexpr char device_path[] = "\\\\.\\COM4";

} // namespace

bool SerialPort::open() {
    handle_ = CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    return handle_ != INVALID_HANDLE_VALUE;
}

bool SerialPort::read_line_settings() {
    settings_ = DCB{};
    return GetCommState(handle_, &settings_) != 0;
}

bool SerialPort::apply_line_settings() {
    settings_.BaudRate = 9600;
    settings_.ByteSize = 8;
    settings_.Parity = NOPARITY;
    settings_.StopBits = ONESTOPBIT;
    return SetCommState(handle_, &settings_) != 0;
}

bool SerialPort::write(const void* bytes, std::uint32_t size, std::uint32_t& done) {
    DWORD count = 0;
    const bool ok = WriteFile(handle_, bytes, size, &count, nullptr) != 0;
    done = static_cast<std::uint32_t>(count);
    return ok;
}

bool SerialPort::read(void* bytes, std::uint32_t size, std::uint32_t& done) {
    DWORD count = 0;
    const bool ok = ReadFile(handle_, bytes, size, &count, nullptr) != 0;
    done = static_cast<std::uint32_t>(count);
    return ok;
}

bool SerialPort::close() {
    return CloseHandle(handle_) != 0;
}

} // namespace serial
