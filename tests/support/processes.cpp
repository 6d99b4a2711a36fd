#include "processes.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

// What the program gets should the test program die first: SIGTERM, which
// it passes on to what it started where it can (timeout(1) to its command),
// or SIGKILL where it starts with SIGTERM ignored.
int death_signal(const Launch& launch) {
    const bool ignores_term =
        std::find(launch.ignored_signals.begin(), launch.ignored_signals.end(), SIGTERM) !=
        launch.ignored_signals.end();
    return ignores_term ? SIGKILL : SIGTERM;
}

// Run in the child between fork and exec: async-signal-safe calls only. The
// child leads a process group of its own (as a session leader, where asked
// for one), which whatever it starts joins, so that the test can end them
// all; and it is ended with the test program, should that die first.
bool prepare_child(const std::string& folder, int output, const Launch& launch, pid_t test) {
    const rlimit no_core{0, 0};
    if (chdir(folder.c_str()) != 0 || dup2(output, STDOUT_FILENO) < 0 ||
        setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        (launch.own_session ? setsid() < 0 : setpgid(0, 0) != 0) ||
        prctl(PR_SET_PDEATHSIG, death_signal(launch)) != 0 || getppid() != test) {
        return false;
    }
    for (const int number : launch.ignored_signals) {
        if (::signal(number, SIG_IGN) == SIG_ERR) {
            return false;
        }
    }
    for (const int stream : launch.closed_streams) {
        close(stream);
    }
    return true;
}

std::string wait_channel(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/wchan");
    std::string channel;
    std::getline(file, channel);
    return channel.empty() ? "unknown" : channel;
}

} // namespace

bool waits_at(pid_t pid, const std::string& channel, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (wait_channel(pid) != channel) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

pid_t parent_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stoi(line.substr(5)));
        }
    }
    return -1;
}

std::vector<std::string> target_command(const std::string& program) {
    std::vector<std::string> command;
    // TARGET_EMULATOR: the emulator and its arguments, separated by '|'.
    const std::string_view emulator{TARGET_EMULATOR, sizeof TARGET_EMULATOR - 1};
    std::size_t start = 0;
    while (start < emulator.size()) {
        const std::size_t end = std::min(emulator.find('|', start), emulator.size());
        command.emplace_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    command.push_back(program);
    return command;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& folder, const Launch& launch)
    : program_(program) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        if (!prepare_child(folder, pipe_ends[1], launch, test)) {
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    output_ = pipe_ends[0];
}

Process::~Process() {
    if (pid_ > 0) {
        end_group();
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
}

std::string Process::first_line() {
    char buffer[256];
    std::size_t end = 0;
    while ((end = read_ahead_.find('\n')) == std::string::npos) {
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got <= 0) {
            return read_ahead_;
        }
        read_ahead_.append(buffer, static_cast<std::size_t>(got));
    }
    std::string line = read_ahead_.substr(0, end);
    read_ahead_.erase(0, end + 1);
    return line;
}

Finished Process::finish(std::chrono::milliseconds deadline) {
    Finished finished;
    finished.output = read_ahead_;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            ADD_FAILURE() << program_ << " still running after " << deadline.count()
                          << " ms, waiting in " << wait_channel(pid_) << "; its output so far: \""
                          << finished.output << "\". Ended it, and all it started.";
            end_group();
            break;
        }
        const ssize_t got = read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        finished.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, 0, &usage) == pid_) {
        finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        finished.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        finished.cpu_seconds =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    pid_ = -1;
    return finished;
}

bool Process::running() const {
    siginfo_t info{};
    return pid_ > 0 &&
           waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void Process::signal(int number) const {
    kill(pid_, number);
}

void Process::end_group() const {
    // The group outlives its leader until its last member ends: whatever the
    // program started (timeout(1)'s command, an emulator's, a wrapper's) ends
    // with it. The leader itself, should it have left the group (setsid()).
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

Child::Child(const std::function<int()>& body) {
    const pid_t test = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) {
            std::_Exit(127);
        }
        std::_Exit(body());
    }
}

Child::~Child() {
    if (pid_ > 0) {
        end_group();
        waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int number) const {
    kill(pid_, number);
}

void Child::end_group() const {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

bool Child::waited_within(std::chrono::milliseconds limit, int& status, bool stops) {
    if (pid_ <= 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t got = waitpid(pid_, &status, WNOHANG | (stops ? WUNTRACED : 0));
        if (got == pid_) {
            if (!WIFSTOPPED(status)) {
                pid_ = -1;
            }
            return true;
        }
        if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int Child::wait(std::chrono::milliseconds deadline) {
    int status = 0;
    if (waited_within(deadline, status)) {
        return status;
    }
    ADD_FAILURE() << "child " << pid_ << " still running after " << deadline.count()
                  << " ms, waiting in " << wait_channel(pid_) << ". Ended it.";
    end_group();
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

Folder::Folder() {
    std::string pattern = std::string(E2E_WORK_DIR) + "/run.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern);
    }
    path_ = pattern;
}

Folder::~Folder() {
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

std::vector<std::string> simulator_arguments(const std::string& folder, const std::string& record,
                                             std::vector<std::string> options) {
    options.insert(options.begin(), {"--folder", folder, "--record", record});
    return bounded(std::move(options));
}

} // namespace

std::vector<std::string> bounded(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--give-up-after", "120"});
    return arguments;
}

Simulator::Simulator(const std::string& folder, std::vector<std::string> options)
    : record_(folder + "/device-record"),
      process_(SIMULATOR, simulator_arguments(folder, record_, std::move(options)), folder) {
    const std::string ready = process_.first_line();
    if (ready.rfind("ready ", 0) != 0) {
        throw std::runtime_error("the simulator did not start: " + ready);
    }
    port_ = ready.substr(6);
}

std::map<std::string, std::string> Simulator::stop() {
    process_.signal(SIGTERM);
    process_.finish();
    std::map<std::string, std::string> record;
    std::ifstream file(record_);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t space = line.find(' ');
        record[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return record;
}

bool Simulator::port_held() const {
    const int fd = open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY;
    }
    int exclusive = 0;
    const bool answered = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    close(fd);
    if (answered) {
        return exclusive != 0;
    }
    // Under qemu-user TIOCGEXCL does not pass through; the program's flock()
    // on the port shows in /proc/locks instead, looked at without touching
    // the port.
    struct stat port{};
    if (stat(port_.c_str(), &port) != 0) {
        return false;
    }
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, " %02x:%02x:%lu ", major(port.st_dev), minor(port.st_dev),
                  static_cast<unsigned long>(port.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("FLOCK") != std::string::npos && line.find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace testing_support
