#include "kernel32_posix/ending_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <pthread.h>

namespace kernel32_posix {

namespace {

// The asynchronous signals whose default action ends the process: these and
// the real-time ones. SIGABRT is among them: systemd's watchdog, timeout(1)
// and kill(1) send it from outside, and abort() ends the process by it too;
// either way the port must come free, and the default action still dumps
// core. Faults (SIGSEGV, SIGBUS, ...) are the process's own failures and keep
// whatever handles them.
constexpr int named_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGPROF, SIGPOLL, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGABRT,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

bool is_ending(int number) {
    return std::ranges::find(named_signals, number) != std::end(named_signals) ||
           (number >= SIGRTMIN && number <= SIGRTMAX);
}

// Zero-initialised plain data, by signal number: nothing runs before main.
struct sigaction previous[NSIG];
bool taken[NSIG];
bool caught;
// Set before any handler is installed, and only then.
void (*release_first)();

void release_then_end(int number) {
    const int saved_errno = errno;
    release_first();
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    // Pending until this handler returns and unblocks it; then the default
    // action ends the process with the status a shell expects (130 after
    // Ctrl-C, 134 and a core dump after SIGABRT, and so on).
    raise(number);
    // cppcheck-suppress unreachableCode ; raise returns: the signal is blocked here
    errno = saved_errno;
}

bool is_default(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == release_then_end;
}

} // namespace

void catch_ending_signals(void (*release)()) {
    if (caught) {
        return;
    }
    caught = true;
    release_first = release;
    struct sigaction releasing{};
    releasing.sa_handler = release_then_end;
    sigemptyset(&releasing.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (is_ending(number)) {
            sigaddset(&releasing.sa_mask, number);
        }
    }
    // Swapped in one call each, with the signals held back meanwhile: where
    // the action found was not the default, it goes back before any of them
    // can arrive (an ignored one that came meanwhile is then discarded).
    sigset_t held_back{};
    if (pthread_sigmask(SIG_BLOCK, &releasing.sa_mask, &held_back) != 0) {
        return;
    }
    for (int number = 1; number < NSIG; ++number) {
        if (!is_ending(number)) {
            continue;
        }
        taken[number] = sigaction(number, &releasing, &previous[number]) == 0;
        if (taken[number] && !is_default(previous[number])) {
            sigaction(number, &previous[number], nullptr);
            taken[number] = false;
        }
    }
    pthread_sigmask(SIG_SETMASK, &held_back, nullptr);
}

void restore_ending_signals() {
    if (!caught) {
        return;
    }
    caught = false;
    for (int number = 1; number < NSIG; ++number) {
        if (!taken[number]) {
            continue;
        }
        // Swapped back in one call; an action the process installed since
        // is its own and goes back in place.
        struct sigaction current{};
        if (sigaction(number, &previous[number], &current) == 0 && !is_ours(current)) {
            sigaction(number, &current, nullptr);
        }
        taken[number] = false;
    }
}

} // namespace kernel32_posix
