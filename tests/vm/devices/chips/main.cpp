// A USB serial chip on FunctionFS: presents the chip's interface, answers
// each control request its Linux driver sends as the chip would, logging
// every one, and carries the bytes between the bulk endpoints and a device
// behind the chip. Ends when the gadget is unbound (the chip unplugged).
//   usb-chip CHIP FUNCTIONFS_FOLDER --log FILE [DEVICE OPTIONS]
// CHIP is cp210x, ch341 or pl2303. The device answers every '?' as
// behaviour.h's options say (--reply-text, --pieces, --pause, --silent); its own line is
// --device-line BAUD-8N1 (9600-8N1); with --deaf-after-dtr MS it restarts when DTR rises and hears
// nothing for that long, as boards with a USB chip of their own do. Prints "ready" once ep0 has the
// descriptors, when the gadget may be bound.
#include "chip.hpp"
#include "device.hpp"
#include "ffs.hpp"
#include "log.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

using chips::Line;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "usb-chip: %s\n", why);
    std::exit(2);
}

// BAUD-8N1: the speed, a dash, the data bits (5 to 8), the parity (N, O, E,
// M, S) and the stop bits (1, 1.5, 2).
bool parse_line(const char* text, Line& line) {
    char* end = nullptr;
    errno = 0;
    unsigned long baud = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || baud > UINT32_MAX || end[0] != '-' || end[1] < '5' ||
        end[1] > '8' || std::strchr("NOEMS", end[2]) == nullptr || end[2] == '\0') {
        return false;
    }
    const char* stop = end + 3;
    if (std::strcmp(stop, "1") != 0 && std::strcmp(stop, "1.5") != 0 &&
        std::strcmp(stop, "2") != 0) {
        return false;
    }
    line.baud = static_cast<std::uint32_t>(baud);
    line.data_bits = end[1] - '0';
    line.parity = end[2];
    line.stop_halves = std::strcmp(stop, "2") == 0 ? 4 : std::strcmp(stop, "1.5") == 0 ? 3 : 2;
    return true;
}

// A count of milliseconds, whole and not negative.
bool parse_milliseconds(const char* text, int& milliseconds) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) {
        return false;
    }
    milliseconds = static_cast<int>(value);
    return true;
}

void log_line_state(const Line& line) {
    chips::log_line("line: %u %d%c%s, DTR %s, RTS %s, flow %s", line.baud, line.data_bits,
                    line.parity, chips::stop_bits_text(line.stop_halves), line.dtr ? "on" : "off",
                    line.rts ? "on" : "off", line.flow);
}

bool same(const Line& a, const Line& b) {
    return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_halves == b.stop_halves && a.dtr == b.dtr && a.rts == b.rts &&
           std::strcmp(a.flow, b.flow) == 0;
}

// One control request: its data stage read or written, the request logged
// whole, then decoded.
void answer_setup(int ep0, const chips::Chip& chip, const usb_ctrlrequest& request, Line& line,
                  chips::Device& device) {
    chips::Setup setup{request.bRequestType, request.bRequest, le16toh(request.wValue),
                       le16toh(request.wIndex), le16toh(request.wLength)};
    std::uint8_t out[64] = {};
    std::size_t out_size = 0;
    if (!setup.in() && setup.length > 0) {
        ssize_t got = read(ep0, out, std::min<std::size_t>(setup.length, sizeof out));
        out_size = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    Line before = line;
    char said[160] = "";
    chips::Answer answer =
        chip.answer(setup, std::span<const std::uint8_t>(out, out_size), line, said, sizeof said);
    if (setup.in()) {
        answer.size = std::min<std::size_t>(answer.size, setup.length);
    }
    // Logged, and the device told, before the driver has its answer: what
    // it does next finds them done.
    const std::uint8_t* data = setup.in() ? answer.data : out;
    std::size_t size = setup.in() ? answer.size : out_size;
    char shown[3 * 64 + 2] = " -";
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(shown + 3 * i, 4, " %02x", data[i]);
    }
    chips::log_line("request %02x %02x value %04x index %04x length %u data%s%s: %s", setup.type,
                    setup.request, setup.value, setup.index, setup.length, shown,
                    answer.stall ? " (stalled)" : "", said);
    if (!same(before, line)) {
        log_line_state(line);
        device.line_set(line);
    }
    // A read of ep0 stalls an IN request, a write an OUT one; an OUT
    // request without data is acknowledged with a read too.
    if (setup.in() && !answer.stall) {
        (void)!write(ep0, answer.data, answer.size);
    } else if (!setup.in() && answer.stall) {
        (void)!write(ep0, nullptr, 0);
    } else if (setup.in() || setup.length == 0) {
        (void)!read(ep0, nullptr, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        usage("usage: usb-chip cp210x|ch341|pl2303 FUNCTIONFS_FOLDER --log FILE [options]");
    }
    const chips::Chip* chip = nullptr;
    if (std::strcmp(argv[1], "cp210x") == 0) {
        chip = &chips::cp210x();
    } else if (std::strcmp(argv[1], "ch341") == 0) {
        chip = &chips::ch341();
    } else if (std::strcmp(argv[1], "pl2303") == 0) {
        chip = &chips::pl2303();
    } else {
        usage("the chip is one of cp210x, ch341, pl2303");
    }
    const char* folder = argv[2];
    chips::DeviceOptions options;
    // The chip's own options, and once, anywhere among them, the device's
    // reply options (behaviour.h).
    bool answer_read = false;
    for (int i = 3; i < argc;) {
        const char* option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(option, "--log") == 0 && value != nullptr) {
            chips::open_log(value);
        } else if (std::strcmp(option, "--deaf-after-dtr") == 0 && value != nullptr) {
            if (!parse_milliseconds(value, options.deaf_after_dtr_ms)) {
                usage("--deaf-after-dtr is a count of milliseconds");
            }
        } else if (std::strcmp(option, "--device-line") == 0 && value != nullptr) {
            if (!parse_line(value, options.line)) {
                usage("--device-line is BAUD-8N1");
            }
        } else {
            int next = i;
            if (answer_read || behaviour_from_arguments(&options.answer, argc, argv, &next) != 0 ||
                next == i) {
                usage("unknown option or value");
            }
            answer_read = true;
            i = next;
            continue;
        }
        i += 2;
    }
    if (!answer_read) {
        int none = argc;
        behaviour_from_arguments(&options.answer, argc, argv, &none);
    }

    char path[256];
    std::snprintf(path, sizeof path, "%s/ep0", folder);
    int ep0 = open(path, O_RDWR);
    if (ep0 < 0 || !chips::write_descriptors(ep0, *chip)) {
        std::fprintf(stderr, "usb-chip: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    int in_endpoint = -1;
    int out_endpoint = -1;
    for (std::size_t i = 0; i < chip->endpoints.size(); ++i) {
        const chips::Endpoint& endpoint = chip->endpoints[i];
        std::snprintf(path, sizeof path, "%s/ep%zu", folder, i + 1);
        int fd = open(path, O_RDWR);
        if (fd < 0) {
            std::fprintf(stderr, "usb-chip: %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        if (endpoint.transfer == chips::Transfer::bulk) {
            (endpoint.in ? in_endpoint : out_endpoint) = fd;
        }
    }
    // pl2303 gives each control request 100 ms: ep0 is answered before
    // anything else the guest runs, where it may be.
    sched_param priority{};
    priority.sched_priority = 50;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        chips::log_line("note: no real-time priority (%s)", std::strerror(errno));
    }
    chips::log_line("chip %s ready", chip->name);
    (void)!write(1, "ready\n", 6);

    chips::Device device(options);
    // The bulk OUT endpoint's bytes go to the device; between a disable and
    // the next enable its reads fail, and are tried again.
    std::thread wire([&] {
        std::uint8_t bytes[512];
        for (;;) {
            ssize_t got = read(out_endpoint, bytes, sizeof bytes);
            if (got > 0) {
                device.heard(bytes, static_cast<std::size_t>(got), in_endpoint);
            } else {
                usleep(10000);
            }
        }
    });
    wire.detach();

    Line line;
    usb_functionfs_event events[8];
    for (;;) {
        ssize_t got = read(ep0, events, sizeof events);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            chips::log_line("ep0 ended: %s", got < 0 ? std::strerror(errno) : "end of file");
            return 1;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof events[0]; ++i) {
            switch (events[i].type) {
            case FUNCTIONFS_BIND: chips::log_line("event bind"); break;
            case FUNCTIONFS_ENABLE: chips::log_line("event enable"); break;
            case FUNCTIONFS_DISABLE: chips::log_line("event disable"); break;
            case FUNCTIONFS_SETUP: answer_setup(ep0, *chip, events[i].u.setup, line, device); break;
            case FUNCTIONFS_UNBIND:
                // Unplugged: the chip is gone with its device.
                chips::log_line("event unbind: the chip is unplugged");
                return 0;
            default: chips::log_line("event %u", events[i].type); break;
            }
        }
    }
}
