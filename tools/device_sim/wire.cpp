#include "wire.hpp"

#include <vector>

namespace device_sim {

namespace {

int bits_per_character(const LineSettings& line) {
    return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

bool parity_bit(unsigned data, const LineSettings& line) {
    bool odd_ones = false;
    for (int bit = 0; bit < line.data_bits; ++bit) {
        odd_ones ^= ((data >> bit) & 1U) != 0;
    }
    switch (line.parity) {
    case 'E': return odd_ones;
    case 'O': return !odd_ones;
    case 'M': return true;
    default: return false; // S
    }
}

// The line's level in each of the sender's bit times, idle (high) before the
// first start bit.
std::vector<bool> levels_of(const std::string& bytes, const LineSettings& line) {
    std::vector<bool> levels = {true};
    for (const char byte : bytes) {
        const auto data = static_cast<unsigned char>(byte);
        levels.push_back(false);
        for (int bit = 0; bit < line.data_bits; ++bit) {
            levels.push_back(((data >> bit) & 1U) != 0);
        }
        if (line.parity != 'N') {
            levels.push_back(parity_bit(data, line));
        }
        levels.insert(levels.end(), static_cast<std::size_t>(line.stop_bits), true);
    }
    return levels;
}

} // namespace

std::string heard_through(const std::string& bytes, const LineSettings& sender,
                          const LineSettings& receiver) {
    const std::vector<bool> levels = levels_of(bytes, sender);
    // Time counts in units of 1 / (2 * sender baud * receiver baud) seconds,
    // so that both UARTs' bit edges and bit middles fall on whole units.
    const unsigned long long sender_bit = 2ULL * receiver.baud;
    const unsigned long long receiver_half_bit = sender.baud;
    const auto level_at = [&](unsigned long long time) {
        const unsigned long long index = time / sender_bit;
        return index >= levels.size() || levels[index];
    };

    std::string heard;
    unsigned long long hunt_from = 0;
    for (std::size_t edge = 1; edge < levels.size(); ++edge) {
        const unsigned long long start = edge * sender_bit;
        if (start < hunt_from || !levels[edge - 1] || levels[edge]) {
            continue;
        }
        const auto middle_of = [&](int bit) {
            return start + (2ULL * bit + 1) * receiver_half_bit;
        };
        if (level_at(middle_of(0))) {
            hunt_from = middle_of(0); // a glitch, not a start bit
            continue;
        }
        unsigned data = 0;
        for (int bit = 0; bit < receiver.data_bits; ++bit) {
            data |= static_cast<unsigned>(level_at(middle_of(1 + bit))) << bit;
        }
        heard += static_cast<char>(data);
        // The receiver looks for the next start bit once past the middle of
        // its stop bit.
        hunt_from = middle_of(1 + receiver.data_bits + (receiver.parity == 'N' ? 0 : 1));
    }
    return heard;
}

std::chrono::nanoseconds character_time(const LineSettings& line) {
    return std::chrono::nanoseconds(1'000'000'000LL * bits_per_character(line) /
                                    static_cast<long long>(line.baud));
}

} // namespace device_sim
