// Two terminal settings compared field by field, as the program compares
// them: the bytes between the fields (padding) are no part of the settings,
// and a comparison of the bytes could pass or fail on them.
#pragma once

#include <algorithm>
#include <iterator>
#include <termios.h>

namespace testing_support {

inline bool same_fields(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc))
#ifdef _HAVE_STRUCT_TERMIOS_C_ISPEED
           && a.c_ispeed == b.c_ispeed
#endif
#ifdef _HAVE_STRUCT_TERMIOS_C_OSPEED
           && a.c_ospeed == b.c_ospeed
#endif
        ;
}

} // namespace testing_support
