#include "device.hpp"

#include "log.hpp"

#include <cstring>
#include <unistd.h>

namespace chips {

const char* stop_bits_text(int halves) {
    switch (halves) {
    case 2: return "1";
    case 3: return "1.5";
    case 4: return "2";
    default: return "?";
    }
}

void Device::line_set(const Line& line) {
    std::lock_guard lock(mutex_);
    if (options_.deaf_after_dtr_ms > 0 && line.dtr && !line_.dtr) {
        deaf_until_ = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(options_.deaf_after_dtr_ms);
        log_line("device: DTR rose: resets, deaf for %d ms", options_.deaf_after_dtr_ms);
    }
    line_ = line;
}

void Device::heard(const std::uint8_t* bytes, std::size_t size, int in_endpoint) {
    char shown[3 * 64 + 1] = "";
    for (std::size_t i = 0; i < size && i < 64; ++i) {
        std::snprintf(shown + 3 * i, 4, " %02x", bytes[i]);
    }
    Line line;
    bool deaf;
    {
        std::lock_guard lock(mutex_);
        line = line_;
        deaf = std::chrono::steady_clock::now() < deaf_until_;
    }
    const Line& own = options_.line;
    // A UART at another speed or framing makes other bytes of these; what
    // they are does not matter, only that the query is not among them.
    bool garbled = line.baud != own.baud || line.data_bits != own.data_bits ||
                   line.parity != own.parity || line.stop_halves != own.stop_halves;
    if (deaf) {
        log_line("device: heard%s while resetting: ignored", shown);
        return;
    }
    if (garbled) {
        log_line("device: heard%s garbled: the chip's line is %u %d%c%s, the device's %u %d%c%s",
                 shown, line.baud, line.data_bits, line.parity, stop_bits_text(line.stop_halves),
                 own.baud, own.data_bits, own.parity, stop_bits_text(own.stop_halves));
        return;
    }
    log_line("device: heard%s", shown);
    const auto send = [](void* endpoint, const void* reply, std::size_t count) {
        return write(*static_cast<int*>(endpoint), reply, count) == static_cast<ssize_t>(count)
                   ? 0
                   : -1;
    };
    if (behaviour_answer(&options_.answer, bytes, size, send, &in_endpoint) != 0) {
        log_line("device: the reply could not be sent");
        return;
    }
    if (options_.answer.reply[0] != '\0' && std::memchr(bytes, '?', size) != nullptr) {
        log_line("device: answered '%s'%s", options_.answer.reply,
                 options_.answer.piece_count > 0 ? " in pieces" : "");
    }
}

} // namespace chips
