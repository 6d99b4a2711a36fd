// Runs the built programs for end-to-end tests: the program under test in a
// device folder, and the simulated device beside it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct Finished {
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it, or 0
    std::string output;     // standard output, byte for byte
    double cpu_seconds = 0; // user and system time
};

// How a program is started, beyond its arguments.
struct Launch {
    std::vector<int> closed_streams;  // standard streams it starts without
    std::vector<int> ignored_signals; // inherited as ignored, as under nohup
    bool own_session = false;         // a session leader, as from setsid
};

// The command that runs `program`, built for the target: the program
// itself, or in a cross build the emulator that runs it here.
std::vector<std::string> target_command(const std::string& program);

// Waits up to `limit` until process `pid` sleeps in the kernel at `channel`
// (as /proc/PID/wchan names it, "wait_woken" for a read on a terminal);
// false if it never does.
bool waits_at(pid_t pid, const std::string& channel, std::chrono::milliseconds limit);

// The parent of process `pid`, or -1 where there is no such process.
pid_t parent_of(pid_t pid);

// How long a program may run before the harness ends it and fails the test.
constexpr std::chrono::seconds default_deadline{5};

// Starts `program` with `arguments` in `folder`, its standard output on a
// pipe (unless closed) and no core dumps, as the leader of a process group
// of its own: where the test ends it (past a deadline, or at the end of the
// test), it ends everything the program started that stayed in its group.
// Should the test program die first, the program gets SIGTERM (SIGKILL if
// it ignores that), which timeout(1) passes on to its command.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& folder, const Launch& launch = {});
    // The same with the program as the command's first word.
    Process(const std::vector<std::string>& command, const std::string& folder,
            const Launch& launch = {})
        : Process(command.front(), {command.begin() + 1, command.end()}, folder, launch) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Reads standard output up to the end of its first line.
    std::string first_line();
    // Reads standard output to its end and waits for the exit. Past the
    // deadline, fails the test saying where the program was waiting, and
    // ends it.
    Finished finish(std::chrono::milliseconds deadline = default_deadline);
    void signal(int number) const;
    bool running() const;
    // The same as waits_at() above, for this program.
    bool waits_at(const std::string& channel, std::chrono::milliseconds limit) const {
        return testing_support::waits_at(pid_, channel, limit);
    }
    // Its PID until finish() has waited for it.
    pid_t pid() const { return pid_; }

  private:
    void end_group() const;

    std::string program_;
    pid_t pid_ = -1;
    int output_ = -1;
    std::string read_ahead_;
};

// A child of the test that runs `body` (forked, with no exec) and exits
// with what it returns: for code under test that must run in a process of
// its own. Like a Process, it leads a process group of its own, is killed
// should the test program die first, and when dropped is ended with all it
// started.
class Child {
  public:
    explicit Child(const std::function<int()>& body);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    // Its PID until a wait has seen it end.
    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Waits up to `limit` for it to end or, with `stops`, to stop; false
    // past the limit. `status` is waitpid()'s.
    bool waited_within(std::chrono::milliseconds limit, int& status, bool stops = false);
    // Waits for its end and returns waitpid()'s status; past `deadline`,
    // fails the test, ends it, and returns -1.
    int wait(std::chrono::milliseconds deadline = default_deadline);

  private:
    void end_group() const;

    pid_t pid_ = -1;
};

// A fresh folder of its own for one test, removed with everything in it.
class Folder {
  public:
    Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The simulator's arguments with the bound a test gives every device it
// starts (--give-up-after, longer than any test may take), so that none
// outlives a test ended before it could stop the device.
std::vector<std::string> bounded(std::vector<std::string> arguments);

// The simulated device, started with `options`, published in `folder`; it
// records what happened in a file there.
class Simulator {
  public:
    Simulator(const std::string& folder, std::vector<std::string> options);
    // Stops the device and returns its record: "received", "unread",
    // "exclusive" and the line settings, each key with its value.
    std::map<std::string, std::string> stop();
    // Whether some process holds the port right now: its exclusive mode, or
    // where that cannot be seen (under qemu-user) its flock().
    bool port_held() const;
    // The port's path, as the device published it.
    const std::string& port() const { return port_; }

  private:
    std::string record_;
    Process process_;
    std::string port_;
};

} // namespace testing_support
