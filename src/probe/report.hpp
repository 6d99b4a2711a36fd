// Writes a complete reply as a text line and a hex line.
#pragma once

#include "probe/reply_buffer.hpp"

#include <cstdio>

namespace probe {

// The text line holds the bytes up to the first zero, raw; the hex line one
// "xx " entry per received byte.
void report(const ReplyBuffer& reply, std::FILE* out);

} // namespace probe
