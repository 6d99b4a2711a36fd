// The chip program's record: one line per event, each written whole, so
// that the cases can count and read them while the program runs.
#pragma once
#include <cstdarg>

namespace chips {

void open_log(const char* path);
[[gnu::format(printf, 1, 2)]] void log_line(const char* format, ...);

} // namespace chips
