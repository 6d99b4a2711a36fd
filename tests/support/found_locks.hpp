// "A port locked elsewhere": the one table of the lock files another
// program keeps beside the port, found before a run. The tiers read it each
// their own way: the stand-in on a pseudo-terminal (CreateFileLockTest),
// through the seam that sees whether the port is opened at all
// (LockCheckedBeforeOpenTest, live rows), and the test build against the
// simulated device (FoundLockTest).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct FoundLock {
    const char* name;
    // Under the name of the terminal the port's name resolves to (its
    // pseudo-terminal's, pts-like), rather than the name opened (ttyS3).
    bool under_resolved_name;
    // The PID it holds is a live process's, rather than one that has ended.
    bool live;
};

inline const std::vector<FoundLock>& found_locks() {
    static const std::vector<FoundLock> rows = {
        {.name = "live_under_the_name_opened", .under_resolved_name = false, .live = true},
        {.name = "live_under_the_resolved_name", .under_resolved_name = true, .live = true},
        {.name = "stale_under_the_name_opened", .under_resolved_name = false, .live = false},
        {.name = "stale_under_the_resolved_name", .under_resolved_name = true, .live = false},
    };
    return rows;
}

// The rows of a lock a live process holds.
inline std::vector<FoundLock> live_found_locks() {
    std::vector<FoundLock> live;
    for (const FoundLock& row : found_locks()) {
        if (row.live) {
            live.push_back(row);
        }
    }
    return live;
}

// The lock's file name, for a port opened as ttyS3 whose terminal is at
// `terminal` (its path).
inline std::string found_lock_name(const FoundLock& row, const std::string& terminal) {
    return "LCK.." + (row.under_resolved_name ? terminal.substr(terminal.rfind('/') + 1)
                                              : std::string("ttyS3"));
}

} // namespace testing_support
