// Starts a program several times at once, round after round, against a
// stale lock of its port, and checks each round while its winner holds the
// port: exactly one run holds it, waiting for a silent device, and every lock
// file of the port holds that run's PID; every other run printed
// "CreateFile() failed" and exited 255; once the winner is ended (SIGTERM),
// no lock file is left. Prints what it saw; exits 0 when every round was so.
//   lock_race FOLDER PORT STARTS TOGETHER COMMAND [ARGUMENT...]
// FOLDER is where the program locks PORT; the program runs in FOLDER.
#include "lock_fixtures.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::hdb;

constexpr auto round_deadline = std::chrono::seconds(10);

struct Started {
    pid_t pid = -1;
    int output = -1; // read end of its standard output
    bool ended = false;
    int status = 0;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether `pid` has the terminal `port` open and sleeps in a read of it.
bool holds_and_waits(pid_t pid, dev_t port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string channel = read_file(proc + "/wchan");
    if (channel != "wait_woken") {
        return false;
    }
    DIR* descriptors = opendir((proc + "/fd").c_str());
    bool open = false;
    while (descriptors != nullptr && !open) {
        const dirent* entry = readdir(descriptors);
        if (entry == nullptr) {
            break;
        }
        struct stat status{};
        open = stat((proc + "/fd/" + entry->d_name).c_str(), &status) == 0 &&
               S_ISCHR(status.st_mode) && status.st_rdev == port;
    }
    if (descriptors != nullptr) {
        closedir(descriptors);
    }
    return open;
}

// The lock files (and temporary files) in `folder`, each with what it holds.
std::string path_in(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

std::vector<std::pair<std::string, std::string>> locks_in(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> found;
    DIR* entries = opendir(folder.c_str());
    while (const dirent* entry = entries != nullptr ? readdir(entries) : nullptr) {
        const std::string name = entry->d_name;
        if (name.rfind("LCK..", 0) == 0 || name.rfind("LTMP.", 0) == 0) {
            found.emplace_back(name, read_file(path_in(folder, name)));
        }
    }
    if (entries != nullptr) {
        closedir(entries);
    }
    return found;
}

std::string shown(const std::vector<std::pair<std::string, std::string>>& locks) {
    std::string text;
    for (const auto& [name, content] : locks) {
        text += " " + name + "=\"" + content.substr(0, content.find('\n')) + "\"";
    }
    return text.empty() ? " none" : text;
}

// One round; an empty string when it went as it should, else what went wrong.
std::string one_round(const std::string& folder, const std::string& port, int together,
                      char** command) {
    struct stat terminal{};
    if (stat(port.c_str(), &terminal) != 0) {
        return "no port at " + port;
    }
    const std::string base = port.substr(port.rfind('/') + 1);
    const std::string stale = hdb(testing_support::dead_pid());
    {
        std::ofstream lock(folder + "/LCK.." + base, std::ios::binary);
        lock << stale;
    }
    int go[2];
    if (pipe(go) != 0) {
        return "no pipe";
    }
    std::vector<Started> runs(static_cast<std::size_t>(together));
    for (Started& run : runs) {
        int output[2];
        if (pipe(output) != 0) {
            return "no pipe";
        }
        std::fflush(nullptr);
        run.pid = fork();
        if (run.pid == 0) {
            close(go[1]);
            close(output[0]);
            char ignored = 0;
            // All wait here until the write end closes: released together.
            if (read(go[0], &ignored, 1) != 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
                chdir(folder.c_str()) != 0) {
                _exit(120);
            }
            close(go[0]);
            execv(command[0], command);
            _exit(127);
        }
        close(output[1]);
        run.output = output[0];
    }
    close(go[0]);
    close(go[1]);

    std::string wrong;
    pid_t holder = -1;
    const auto end = std::chrono::steady_clock::now() + round_deadline;
    for (;;) {
        int running = 0;
        for (Started& run : runs) {
            if (!run.ended && waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
                run.ended = true;
            }
            if (!run.ended) {
                ++running;
                holder = run.pid;
            }
        }
        if (running == 0) {
            wrong = "no run held the port";
            break;
        }
        if (running == 1 && holds_and_waits(holder, terminal.st_rdev)) {
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            wrong = std::to_string(running) + " runs still going, none holding the port alone";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (wrong.empty()) {
        // Checked while the winner holds the port.
        const auto locks = locks_in(folder);
        bool named = false;
        for (const auto& [name, content] : locks) {
            named = named || name == "LCK.." + base;
            if (content != hdb(holder)) {
                wrong = "while run " + std::to_string(holder) + " held the port the locks were" +
                        shown(locks);
            }
        }
        if (!named) {
            wrong = "while run " + std::to_string(holder) + " held the port the locks were" +
                    shown(locks);
        }
    }
    for (Started& run : runs) {
        if (!run.ended) {
            // SIGTERM, so that each gives the port back for the next round.
            kill(run.pid, SIGTERM);
            waitpid(run.pid, &run.status, 0);
            run.ended = true;
        }
        const std::string output = read_all(run.output);
        close(run.output);
        if (!wrong.empty()) {
            continue;
        }
        if (run.pid == holder) {
            if (!WIFSIGNALED(run.status) || WTERMSIG(run.status) != SIGTERM) {
                wrong = "the holder did not end by SIGTERM";
            }
        } else if (output != "CreateFile() failed\n" || !WIFEXITED(run.status) ||
                   WEXITSTATUS(run.status) != 255) {
            wrong = "a run that did not hold the port printed \"" + output + "\"";
        }
    }
    const auto left = locks_in(folder);
    if (wrong.empty() && !left.empty()) {
        wrong = "left after the holder ended:" + shown(left);
    }
    for (const auto& [name, content] : left) {
        unlink(path_in(folder, name).c_str());
    }
    return wrong;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: lock_race FOLDER PORT STARTS TOGETHER COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string port = argv[2];
    const int starts = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const int together = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    if (together < 2 || starts < together) {
        std::fprintf(stderr, "lock_race: at least two runs a round, and a round's worth\n");
        return 2;
    }
    const int rounds = (starts + together - 1) / together;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string wrong = one_round(folder, port, together, argv + 5);
        if (!wrong.empty()) {
            ++failed;
            std::printf("round %d: %s\n", round + 1, wrong.c_str());
        }
    }
    std::printf("%d starts in %d rounds of %d released together, each against a stale lock: "
                "%d rounds wrong\n",
                rounds * together, rounds, together, failed);
    return failed == 0 ? 0 : 1;
}
