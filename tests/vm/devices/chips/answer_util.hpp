// Small helpers the chips share for their answers.
#pragma once
#include "chip.hpp"

#include <cstdio>

namespace chips {

inline void put_le(Answer& answer, std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        answer.data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    if (answer.size < at + bytes) {
        answer.size = at + bytes;
    }
}

inline std::uint32_t get_le(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes && at + i < data.size(); ++i) {
        value |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
    }
    return value;
}

// An IN request nothing here knows: as many zeros as were asked for.
inline Answer zeros(const Setup& setup) {
    Answer answer;
    answer.size = setup.in() ? std::min<std::size_t>(setup.length, sizeof answer.data) : 0;
    return answer;
}

} // namespace chips
