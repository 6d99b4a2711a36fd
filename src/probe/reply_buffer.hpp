// The device's answer as the run collects it.
#pragma once

#include <cstdint>

namespace probe {

constexpr std::int32_t reply_length = 6;

struct ReplyBuffer {
    // Zero behind the reply, so the bytes also read as a C string.
    unsigned char bytes[256];
    std::int32_t received;
};

static_assert(reply_length < static_cast<std::int32_t>(sizeof ReplyBuffer::bytes),
              "a zero byte must follow the longest reply");

} // namespace probe
