// The correspondence between a DCB and termios, read in both directions.
#pragma once

#include "kernel32_posix/kernel32.h"

#include <termios.h>

namespace kernel32_posix {

// Describes `settings` as a DCB. DCB members that a POSIX line cannot change
// load as the fixed behaviour of such a line (DTR raised, no DSR handshake,
// no error or null replacement, ...).
void load_dcb(const termios& settings, DCB& dcb);

// Changes `settings` so that load_dcb() would give back `dcb`. A member equal
// to what load_dcb() reports leaves its termios bits exactly as they were.
// Returns false, leaving `settings` partly changed, when termios cannot
// express `dcb`: a speed with no termios rate, data bits outside 5 to 8,
// 1.5 stop bits, a fixed member changed, or CTS and RTS handshakes that
// disagree.
bool store_dcb(const DCB& dcb, termios& settings);

// Makes bytes move unchanged, as on every Windows comm port: no echo, line
// editing, signals, CR/LF translation, 8th-bit stripping, error marking or
// output processing, and the receiver on. Speed, framing, flow control,
// parity checking and time-outs stay as they are.
void make_binary(termios& settings);

// Whether the two hold the same line settings.
bool same_settings(const termios& a, const termios& b);

} // namespace kernel32_posix
