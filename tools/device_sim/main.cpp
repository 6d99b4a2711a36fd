// serial-device-sim: the device at the other end of the line, on a
// pseudo-terminal, for tests, the demo and the benchmark.
#include "line.hpp"
#include "scenario.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using device_sim::Scenario;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "serial-device-sim: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

class Device {
  public:
    explicit Device(const Scenario& scenario) : scenario_(scenario) {}

    int run();

  private:
    void open_port();
    void serve();
    void answer();
    bool pause(int ms); // false when a signal asks to stop
    void send(const std::string& bytes) const;
    void hang_up();
    void note_settings(); // as they are now, unless noted before a hang-up
    void finish();
    void progress(const char* format, const std::string& bytes) const;

    const Scenario& scenario_;
    int master_ = -1;
    int port_ = -1; // our own descriptor on the port side: the settings live on
    int signals_ = -1;
    std::string link_;
    std::string received_;
    std::string settings_after_;
    std::size_t reply_bytes_sent_ = 0;
    int answered_ = 0;
    bool stopping_ = false;
};

void Device::progress(const char* format, const std::string& bytes) const {
    if (!scenario_.verbose) {
        return;
    }
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", c);
        hex += pair;
    }
    std::fprintf(stderr, "serial-device-sim: ");
    std::fprintf(stderr, format, hex.c_str());
    std::fprintf(stderr, "\n");
}

void Device::open_port() {
    if (openpty(&master_, &port_, nullptr, nullptr, nullptr) != 0) {
        die("openpty");
    }
    termios settings{};
    if (tcgetattr(port_, &settings) != 0) {
        die("tcgetattr");
    }
    settings = device_sim::initial_settings(settings, scenario_.line);
    if (tcsetattr(port_, TCSANOW, &settings) != 0) {
        die("tcsetattr");
    }
    if (!scenario_.stale.empty()) {
        send(scenario_.stale);
    }
    link_ = scenario_.folder + "/" + scenario_.name;
    if (symlink(ttyname(port_), link_.c_str()) != 0) {
        die(link_.c_str());
    }
}

bool Device::pause(int ms) {
    pollfd signal{signals_, POLLIN, 0};
    if (ms > 0 && poll(&signal, 1, ms) > 0) {
        stopping_ = true;
    }
    return !stopping_;
}

void Device::send(const std::string& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        die("write");
    }
}

void Device::note_settings() {
    termios settings{};
    if (settings_after_.empty() && tcgetattr(port_, &settings) == 0) {
        settings_after_ = device_sim::describe(settings);
    }
}

void Device::hang_up() {
    // After the hang-up the port side no longer answers tcgetattr().
    note_settings();
    close(master_);
    master_ = -1;
    progress("hung up%s", "");
}

void Device::answer() {
    for (const std::string& piece : device_sim::reply_pieces(scenario_)) {
        if (!pause(scenario_.pause_ms)) {
            return;
        }
        std::string bytes = piece;
        if (scenario_.hang_up_after) {
            const std::size_t limit = *scenario_.hang_up_after;
            bytes.resize(std::min(bytes.size(), limit - std::min(reply_bytes_sent_, limit)));
        }
        send(bytes);
        reply_bytes_sent_ += bytes.size();
        progress("sent %s", bytes);
        if (scenario_.hang_up_after && reply_bytes_sent_ >= *scenario_.hang_up_after) {
            hang_up();
            return;
        }
    }
    if (scenario_.hang_up_after && master_ >= 0) {
        hang_up();
    }
}

void Device::serve() {
    while (!stopping_) {
        pollfd ready[2] = {{signals_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("poll");
        }
        if (ready[0].revents != 0) {
            stopping_ = true;
            break;
        }
        if ((ready[1].revents & POLLIN) == 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        const std::string bytes(buffer, static_cast<std::size_t>(got));
        received_ += bytes;
        progress("received %s", bytes);
        for (char byte : bytes) {
            if (byte == 0x3F && master_ >= 0 && (answered_ == 0 || scenario_.keep_running)) {
                ++answered_;
                answer();
            }
        }
    }
}

void Device::finish() {
    unlink(link_.c_str());
    note_settings();
    if (scenario_.record.empty()) {
        return;
    }
    // What the program left: its exclusive mode, and bytes it did not read.
    int exclusive = 0;
    const bool known = ioctl(port_, TIOCGEXCL, &exclusive) == 0;
    int unread = 0;
    const bool counted = ioctl(port_, FIONREAD, &unread) == 0;
    std::FILE* record = std::fopen(scenario_.record.c_str(), "w");
    if (record == nullptr) {
        die(scenario_.record.c_str());
    }
    std::fprintf(record, "received");
    for (unsigned char c : received_) {
        std::fprintf(record, " %02x", c);
    }
    std::fprintf(record, "\nexclusive %s\n", known ? (exclusive ? "on" : "off") : "unknown");
    if (counted) {
        std::fprintf(record, "unread %d\n", unread);
    } else {
        std::fprintf(record, "unread unknown\n");
    }
    std::fprintf(record, "%s", settings_after_.c_str());
    std::fclose(record);
}

int Device::run() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0 || (signals_ = signalfd(-1, &stop, 0)) < 0) {
        die("signalfd");
    }
    open_port();
    std::printf("ready %s\n", link_.c_str());
    std::fflush(stdout);
    serve();
    finish();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const auto scenario = device_sim::parse_scenario(argc, argv);
    if (!scenario) {
        return 2;
    }
    Device device(*scenario);
    return device.run();
}
