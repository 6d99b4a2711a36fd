// Link-time seams (--wrap) around the calls of the lock code whose answers
// no file system on this machine gives at will: an O_TMPFILE open refused
// as by a kernel or file system without unnamed files, a renameat2() that
// answers as on a file system without RENAME_NOREPLACE, and a first
// unpredictable name the test knows ahead, so that it can plant a file
// there. Each counts the calls it answered, so a test shows that it saw the
// call it stands for. The seam also notes the last of the lock code's calls
// it saw and the answer, so that a refusal shows its cause.
#pragma once

#include <cstdint>

namespace testing_support {

enum class LockCall : std::uint8_t {
    none,
    unnamed_open, // an open with O_TMPFILE fails with the error given
    renameat2,    // renameat2() fails with the error given
    first_name,   // the first getrandom() gives planted_random_byte throughout
};

struct LockCallAnswer {
    LockCall call = LockCall::none;
    int error = 0;
};

// Every byte of the first name's random part: LTMP.5a5a5a5a5a5a5a5a.
inline constexpr unsigned char planted_random_byte = 0x5a;

// From now on in this process, `answer.call` answers as `answer` says.
void answer_lock_call(LockCallAnswer answer);

// How many calls the seam has answered so.
int lock_calls_answered();

// The last call the seam saw since answer_lock_call(), with its answer:
// "kill: ok", "open LCK..: ELOOP", "unnamed open: ENOSPC", "write: ENOSPC",
// "renameat2: EPERM", ... (opens are named by what they open: "unnamed open"
// with O_TMPFILE, "open LCK.." and "open LTMP." for a lock and a temporary
// file, "open" for anything else).
const char* last_lock_call();

} // namespace testing_support
