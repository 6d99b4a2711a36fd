#include "scenario.hpp"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <stdexcept>

namespace device_sim {

namespace {

const char usage[] = R"(usage: serial-device-sim --folder DIR [options]

Plays a serial device on a pseudo-terminal published as DIR/ttyS3, and answers
each query byte 0x3F (only the first, unless --keep-running) with a reply.
Prints "ready" on standard output once the port is there; ends on SIGTERM or
SIGINT, removing the link and writing the record.

  --name NAME            publish as DIR/NAME instead of ttyS3
  --reply HEX            reply bytes in hex ("30 31 32" or "303132")
  --reply-text TEXT      reply bytes as text
  --pieces N,N,...       send the reply in pieces of these sizes
  --pause MS             wait MS milliseconds before each piece
  --hang-up-after K      hang up the line after K reply bytes
  --stale HEX            bytes waiting in the port before the program opens it
  --keep-running         answer every query
  --record FILE          write what was received and the line settings there
  --verbose              report progress on standard error
 the line as the program finds it (raw, 8N1, min 1, time 0 unless given):
  --cooked               the usual terminal defaults (echo, line editing, ...)
  --vmin N --vtime N     read time-outs
  --ixon on|off --ixoff on|off --crtscts on|off
  --xon HEX --xoff HEX   flow-control characters
  --speed BAUD --stop-bits 1|2
)";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string parse_hex(const std::string& text) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',') {
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            throw std::invalid_argument("not hex: " + text);
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits: " + text);
    }
    return bytes;
}

unsigned long parse_number(const std::string& text, unsigned long highest) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > highest) {
        throw std::invalid_argument("bad number: " + text);
    }
    return value;
}

bool parse_switch(const std::string& text) {
    if (text == "on" || text == "off") {
        return text == "on";
    }
    throw std::invalid_argument("expected on or off: " + text);
}

cc_t parse_char(const std::string& text) {
    const std::string bytes = parse_hex(text);
    if (bytes.size() != 1) {
        throw std::invalid_argument("expected one byte: " + text);
    }
    return static_cast<cc_t>(bytes[0]);
}

speed_t parse_speed(const std::string& text) {
    static const struct {
        unsigned long baud;
        speed_t code;
    } speeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                  {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    const unsigned long baud = parse_number(text, 4000000);
    for (const auto& speed : speeds) {
        if (speed.baud == baud) {
            return speed.code;
        }
    }
    throw std::invalid_argument("unsupported speed: " + text);
}

std::vector<std::size_t> parse_list(const std::string& text) {
    std::vector<std::size_t> sizes;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::size_t size = parse_number(text.substr(start, comma - start), 1 << 20);
        if (size == 0) {
            throw std::invalid_argument("a piece must hold at least one byte: " + text);
        }
        sizes.push_back(size);
        start = comma + 1;
    }
    return sizes;
}

} // namespace

std::optional<Scenario> parse_scenario(int argc, char** argv) {
    enum {
        folder = 1000,
        name,
        reply,
        reply_text,
        pieces,
        pause,
        hang_up_after,
        stale,
        keep_running,
        record,
        verbose,
        cooked,
        vmin,
        vtime,
        ixon,
        ixoff,
        crtscts,
        xon,
        xoff,
        speed,
        stop_bits,
        help
    };
    static const option options[] = {
        {"folder", required_argument, nullptr, folder},
        {"name", required_argument, nullptr, name},
        {"reply", required_argument, nullptr, reply},
        {"reply-text", required_argument, nullptr, reply_text},
        {"pieces", required_argument, nullptr, pieces},
        {"pause", required_argument, nullptr, pause},
        {"hang-up-after", required_argument, nullptr, hang_up_after},
        {"stale", required_argument, nullptr, stale},
        {"keep-running", no_argument, nullptr, keep_running},
        {"record", required_argument, nullptr, record},
        {"verbose", no_argument, nullptr, verbose},
        {"cooked", no_argument, nullptr, cooked},
        {"vmin", required_argument, nullptr, vmin},
        {"vtime", required_argument, nullptr, vtime},
        {"ixon", required_argument, nullptr, ixon},
        {"ixoff", required_argument, nullptr, ixoff},
        {"crtscts", required_argument, nullptr, crtscts},
        {"xon", required_argument, nullptr, xon},
        {"xoff", required_argument, nullptr, xoff},
        {"speed", required_argument, nullptr, speed},
        {"stop-bits", required_argument, nullptr, stop_bits},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0},
    };
    Scenario s;
    try {
        int option = 0;
        while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
            const std::string value = optarg != nullptr ? optarg : "";
            switch (option) {
            case folder: s.folder = value; break;
            case name: s.name = value; break;
            case reply: s.reply = parse_hex(value); break;
            case reply_text: s.reply = value; break;
            case pieces: s.pieces = parse_list(value); break;
            case pause: s.pause_ms = static_cast<int>(parse_number(value, 600000)); break;
            case hang_up_after: s.hang_up_after = parse_number(value, 1 << 20); break;
            case stale: s.stale = parse_hex(value); break;
            case keep_running: s.keep_running = true; break;
            case record: s.record = value; break;
            case verbose: s.verbose = true; break;
            case cooked: s.line.cooked = true; break;
            case vmin: s.line.vmin = static_cast<cc_t>(parse_number(value, 255)); break;
            case vtime: s.line.vtime = static_cast<cc_t>(parse_number(value, 255)); break;
            case ixon: s.line.ixon = parse_switch(value); break;
            case ixoff: s.line.ixoff = parse_switch(value); break;
            case crtscts: s.line.crtscts = parse_switch(value); break;
            case xon: s.line.xon_char = parse_char(value); break;
            case xoff: s.line.xoff_char = parse_char(value); break;
            case speed: s.line.speed = parse_speed(value); break;
            case stop_bits: s.line.stop_bits = static_cast<int>(parse_number(value, 2)); break;
            case help: std::fputs(usage, stdout); std::exit(0);
            default: throw std::invalid_argument("unknown option");
            }
        }
        if (optind != argc) {
            throw std::invalid_argument(std::string("unexpected argument: ") + argv[optind]);
        }
        if (s.folder.empty()) {
            throw std::invalid_argument("--folder is required");
        }
        if (s.line.stop_bits && *s.line.stop_bits == 0) {
            throw std::invalid_argument("--stop-bits takes 1 or 2");
        }
        if (!s.stale.empty() && s.line.cooked) {
            // The echo of the stale bytes would come back mixed with what
            // the program sends.
            throw std::invalid_argument("--stale cannot be combined with --cooked");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serial-device-sim: %s\n%s", e.what(), usage);
        return std::nullopt;
    }
    return s;
}

std::vector<std::string> reply_pieces(const Scenario& scenario) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t size : scenario.pieces) {
        if (start >= scenario.reply.size()) {
            break;
        }
        pieces.push_back(scenario.reply.substr(start, size));
        start += size;
    }
    if (start < scenario.reply.size()) {
        pieces.push_back(scenario.reply.substr(start));
    }
    return pieces;
}

} // namespace device_sim
