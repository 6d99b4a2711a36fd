// The correspondence between a DCB and termios, read in both directions, and
// the one place that decides what a DCB may ask of a line.
#pragma once

#include "kernel32_posix/kernel32.h"

#include <termios.h>

namespace kernel32_posix {

// Describes `settings` as a DCB. DCB members that a Linux line cannot change
// load as the fixed behaviour of such a line (DTR raised, no DSR handshake,
// no error or null replacement, ...).
void load_dcb(const termios& settings, DCB& dcb);

// Changes `settings`, the line as found, so that load_dcb() would give back
// `dcb`. A member equal to what load_dcb() reports leaves its termios bits
// exactly as they were, so a DCB just loaded from `settings` is always taken.
// Returns false, leaving `settings` partly changed, when `dcb` asks for what
// termios cannot express or Windows refuses: a speed with no termios rate,
// data bits outside 5 to 8, 1.5 stop bits, a fixed member changed, CTS and
// RTS handshakes that disagree, or equal XON and XOFF characters the line
// does not already hold.
bool store_dcb(const DCB& dcb, termios& settings);

// Whether `settings` holds its speeds as numbers (BOTHER, as Wine and glibc
// 2.42 set them) that this C library reads only as the bare pattern, as
// glibc does before 2.42. The reader then puts the kernel's numbers into
// c_ispeed and c_ospeed, where load_dcb() finds them.
bool speeds_unread(const termios& settings);

} // namespace kernel32_posix
