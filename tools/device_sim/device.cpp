#include "device.hpp"

#include "give_up_clock.hpp"
#include "line.hpp"
#include "published_port.hpp"
#include "wire.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace device_sim {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "serial-device-sim: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// What the device last answered a query with, and its name in the record.
enum class Answer : std::uint8_t { nothing, reply, garbled };
constexpr const char* answer_names[] = {"nothing", "reply", "garbled"};

std::string hex_of(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", c);
        hex += pair;
    }
    return hex;
}

// A record line: the key, then each byte as a space and two hex digits.
void write_bytes(std::FILE* record, const char* key, const std::string& bytes) {
    std::fputs(key, record);
    for (unsigned char c : bytes) {
        std::fprintf(record, " %02x", c);
    }
    std::fputc('\n', record);
}

class Device {
  public:
    explicit Device(const Scenario& scenario) : scenario_(scenario) {}

    int run();

  private:
    void open_record();
    void open_port();
    void serve();
    void hear(const std::string& bytes, bool answering = true);
    void hear_what_is_left();
    void answer(const std::optional<LineSettings>& port_hears);
    bool wait_until(Clock::time_point deadline); // false when a signal asks to stop
    void start_give_up_timer() const;            // none without a bound
    void take_signal();
    void send(const std::string& bytes) const;
    void send_over_line(const std::string& bytes, Clock::duration wire_time);
    void hang_up();
    void note_settings(); // as they are now, unless noted before a hang-up
    void finish();
    void progress(const char* what, const std::string& bytes) const; // what, then the bytes in hex

    const Scenario& scenario_;
    std::FILE* record_ = nullptr;
    int master_ = -1;
    int port_ = -1; // our own descriptor on the port side: the settings live on
    int signals_ = -1;
    std::string link_;
    std::string received_;
    std::string heard_; // the same, as the device's UART made it out
    Answer answer_ = Answer::nothing;
    std::string settings_after_;
    std::size_t reply_bytes_sent_ = 0;
    int answered_ = 0;
    bool stopping_ = false;
};

void Device::progress(const char* what, const std::string& bytes) const {
    if (!scenario_.verbose) {
        return;
    }
    // One write per line, so that it does not break into the program's
    // output where both reach one terminal.
    const std::string line = std::string("serial-device-sim: ") + what + hex_of(bytes) + "\n";
    std::fputs(line.c_str(), stderr);
}

// Opened before the port is published, so that a record that cannot be
// written fails the start instead of losing the session at its end.
void Device::open_record() {
    if (scenario_.record.empty()) {
        return;
    }
    record_ = std::fopen(scenario_.record.c_str(), "w");
    if (record_ == nullptr) {
        die(scenario_.record.c_str());
    }
}

void Device::open_port() {
    link_ = scenario_.folder + "/" + scenario_.name;
    // Before openpty(): the terminal a crashed device left its link to may
    // be the very one openpty() hands out next.
    if (const auto refusal = make_room_for_port(link_)) {
        std::fprintf(stderr, "serial-device-sim: %s\n", refusal->c_str());
        std::exit(1);
    }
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
    if (symlink(ttyname(port_), link_.c_str()) != 0) {
        die(link_.c_str());
    }
}

void Device::start_give_up_timer() const {
    if (scenario_.give_up_seconds == 0) {
        return;
    }
    const auto bound = give_up_second * scenario_.give_up_seconds;
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(bound / std::chrono::seconds(1));
    timer.it_value.tv_usec = static_cast<suseconds_t>((bound % std::chrono::seconds(1)).count());
    if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
        die("setitimer");
    }
}

void Device::take_signal() {
    signalfd_siginfo signal{};
    if (read(signals_, &signal, sizeof signal) == sizeof signal && signal.ssi_signo == SIGALRM) {
        std::fprintf(stderr,
                     "serial-device-sim: not stopped after %u s: giving up "
                     "(--give-up-after)\n",
                     scenario_.give_up_seconds);
    }
    stopping_ = true;
}

bool Device::wait_until(Clock::time_point deadline) {
    while (!stopping_) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            break;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        pollfd signal{signals_, POLLIN, 0};
        if (ppoll(&signal, 1, &timeout, nullptr) > 0) {
            take_signal();
        }
    }
    return !stopping_;
}

void Device::send(const std::string& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        die("write");
    }
}

// With --line-rate each byte reaches the port when its last bit has crossed
// the line, the bytes spread evenly over `wire_time`; counted from the start
// so that the pace does not drift.
void Device::send_over_line(const std::string& bytes, Clock::duration wire_time) {
    if (!scenario_.line_rate) {
        send(bytes);
        return;
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto arrival =
            start + wire_time * static_cast<long>(i + 1) / static_cast<long>(bytes.size());
        if (!wait_until(arrival)) {
            return;
        }
        send(bytes.substr(i, 1));
    }
}

void Device::note_settings() {
    termios settings{};
    if (settings_after_.empty() && tcgetattr(port_, &settings) == 0) {
        settings_after_ = device_sim::describe(settings, device_sim::speeds_of(port_, settings));
    }
}

void Device::hang_up() {
    // After the hang-up the port side no longer answers tcgetattr().
    note_settings();
    close(master_);
    master_ = -1;
    progress("hung up", "");
}

// The reply, as the port's UART hears it at the settings the program left:
// the reply itself where they are the device's, garbled bytes or nothing
// where they are not.
void Device::answer(const std::optional<LineSettings>& port_hears) {
    if (scenario_.reply.empty() || !port_hears) {
        answer_ = Answer::nothing;
        return;
    }
    answer_ = Answer::reply;
    for (const std::string& piece : device_sim::reply_pieces(scenario_)) {
        if (!wait_until(Clock::now() + std::chrono::milliseconds(scenario_.pause_ms))) {
            return;
        }
        std::string bytes = device_sim::heard_through(piece, scenario_.device_line, *port_hears);
        if (bytes != piece) {
            answer_ = Answer::garbled;
        }
        if (scenario_.hang_up_after) {
            const std::size_t limit = *scenario_.hang_up_after;
            bytes.resize(std::min(bytes.size(), limit - std::min(reply_bytes_sent_, limit)));
        }
        send_over_line(bytes, device_sim::character_time(scenario_.device_line) *
                                  static_cast<long>(piece.size()));
        reply_bytes_sent_ += bytes.size();
        progress("sent ", bytes);
        if (stopping_) {
            return;
        }
        if (scenario_.hang_up_after && reply_bytes_sent_ >= *scenario_.hang_up_after) {
            hang_up();
            return;
        }
    }
    if (scenario_.hang_up_after && master_ >= 0) {
        hang_up();
    }
}

// Bytes from the program, sent at the settings it left on the port, as the
// device's own UART hears them.
void Device::hear(const std::string& bytes, bool answering) {
    received_ += bytes;
    progress("received ", bytes);
    termios now{};
    const bool known = tcgetattr(port_, &now) == 0;
    const auto speeds = device_sim::speeds_of(port_, now);
    const auto port_sends = known ? device_sim::sending_line(now, speeds) : std::nullopt;
    const auto port_hears = known ? device_sim::hearing_line(now, speeds) : std::nullopt;
    if (!port_sends) {
        return; // at speed 0 the port sends nothing
    }
    if (scenario_.line_rate && !wait_until(Clock::now() + device_sim::character_time(*port_sends) *
                                                              static_cast<long>(bytes.size()))) {
        return;
    }
    const std::string heard = device_sim::heard_through(bytes, *port_sends, scenario_.device_line);
    heard_ += heard;
    for (const char byte : heard) {
        if (answering && byte == 0x3F && master_ >= 0 &&
            (answered_ == 0 || !scenario_.answer_once)) {
            ++answered_;
            answer(port_hears);
        }
    }
}

// On the way out: what the program sent that was not read yet belongs in
// the record too.
void Device::hear_what_is_left() {
    pollfd waiting{master_, POLLIN, 0};
    char buffer[256];
    while (master_ >= 0 && poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) {
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        hear(std::string(buffer, static_cast<std::size_t>(got)), false);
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
            take_signal();
            hear_what_is_left();
            break;
        }
        if ((ready[1].revents & POLLIN) == 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got > 0) {
            hear(std::string(buffer, static_cast<std::size_t>(got)));
        }
    }
}

void Device::finish() {
    unlink(link_.c_str());
    note_settings();
    if (record_ == nullptr) {
        return;
    }
    // What the program left: its exclusive mode, and bytes it did not read.
    int exclusive = 0;
    const bool known = ioctl(port_, TIOCGEXCL, &exclusive) == 0;
    int unread = 0;
    const bool counted = ioctl(port_, FIONREAD, &unread) == 0;
    write_bytes(record_, "received", received_);
    write_bytes(record_, "heard", heard_);
    std::fprintf(record_, "answer %s\n", answer_names[static_cast<int>(answer_)]);
    std::fprintf(record_, "exclusive %s\n", known ? (exclusive ? "on" : "off") : "unknown");
    if (counted) {
        std::fprintf(record_, "unread %d\n", unread);
    } else {
        std::fprintf(record_, "unread unknown\n");
    }
    std::fprintf(record_, "%s", settings_after_.c_str());
    std::fclose(record_);
}

int Device::run() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        die("sigprocmask");
    }
    signals_ = signalfd(-1, &stop, 0);
    if (signals_ < 0) {
        die("signalfd");
    }
    start_give_up_timer();
    open_record();
    open_port();
    std::printf("ready %s\n", link_.c_str());
    std::fflush(stdout);
    serve();
    finish();
    return 0;
}

} // namespace

int run_device(const Scenario& scenario) {
    Device device(scenario);
    return device.run();
}

} // namespace device_sim
