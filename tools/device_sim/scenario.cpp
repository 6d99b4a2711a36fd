#include "scenario.hpp"

#include "line.hpp"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <iterator>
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
    const auto code = speed_code(parse_number(text, 4000000));
    if (!code) {
        throw std::invalid_argument("unsupported speed: " + text);
    }
    return *code;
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

// Each option and what it sets; getopt_long() hands back first_option plus
// the row's index, clear of the characters it returns for mistakes.
struct OptionRow {
    const char* name;
    bool takes_value;
    void (*apply)(Scenario&, const std::string&);
};

constexpr int first_option = 256;

const OptionRow option_rows[] = {
    {"folder", true, [](Scenario& s, const std::string& v) { s.folder = v; }},
    {"name", true, [](Scenario& s, const std::string& v) { s.name = v; }},
    {"reply", true, [](Scenario& s, const std::string& v) { s.reply = parse_hex(v); }},
    {"reply-text", true, [](Scenario& s, const std::string& v) { s.reply = v; }},
    {"pieces", true, [](Scenario& s, const std::string& v) { s.pieces = parse_list(v); }},
    {"pause", true,
     [](Scenario& s, const std::string& v) {
         s.pause_ms = static_cast<int>(parse_number(v, 600000));
     }},
    {"hang-up-after", true,
     [](Scenario& s, const std::string& v) { s.hang_up_after = parse_number(v, 1 << 20); }},
    {"stale", true, [](Scenario& s, const std::string& v) { s.stale = parse_hex(v); }},
    {"keep-running", false, [](Scenario& s, const std::string&) { s.keep_running = true; }},
    {"record", true, [](Scenario& s, const std::string& v) { s.record = v; }},
    {"verbose", false, [](Scenario& s, const std::string&) { s.verbose = true; }},
    {"cooked", false, [](Scenario& s, const std::string&) { s.line.cooked = true; }},
    {"vmin", true,
     [](Scenario& s, const std::string& v) {
         s.line.vmin = static_cast<cc_t>(parse_number(v, 255));
     }},
    {"vtime", true,
     [](Scenario& s, const std::string& v) {
         s.line.vtime = static_cast<cc_t>(parse_number(v, 255));
     }},
    {"ixon", true, [](Scenario& s, const std::string& v) { s.line.ixon = parse_switch(v); }},
    {"ixoff", true, [](Scenario& s, const std::string& v) { s.line.ixoff = parse_switch(v); }},
    {"crtscts", true, [](Scenario& s, const std::string& v) { s.line.crtscts = parse_switch(v); }},
    {"xon", true, [](Scenario& s, const std::string& v) { s.line.xon_char = parse_char(v); }},
    {"xoff", true, [](Scenario& s, const std::string& v) { s.line.xoff_char = parse_char(v); }},
    {"speed", true, [](Scenario& s, const std::string& v) { s.line.speed = parse_speed(v); }},
    {"stop-bits", true,
     [](Scenario& s, const std::string& v) {
         const auto bits = static_cast<int>(parse_number(v, 2));
         if (bits == 0) {
             throw std::invalid_argument("--stop-bits takes 1 or 2");
         }
         s.line.stop_bits = bits;
     }},
    {"help", false,
     [](Scenario&, const std::string&) {
         std::fputs(usage, stdout);
         std::exit(0);
     }},
};

} // namespace

std::optional<Scenario> parse_scenario(int argc, char** argv) {
    std::vector<option> options;
    for (const OptionRow& row : option_rows) {
        options.push_back({row.name, row.takes_value ? required_argument : no_argument, nullptr,
                           first_option + static_cast<int>(options.size())});
    }
    options.push_back({nullptr, 0, nullptr, 0});

    Scenario s;
    try {
        int found = 0;
        while ((found = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
            const int index = found - first_option;
            if (index < 0 || index >= static_cast<int>(std::size(option_rows))) {
                throw std::invalid_argument("unknown option");
            }
            option_rows[index].apply(s, optarg != nullptr ? optarg : "");
        }
        if (optind != argc) {
            throw std::invalid_argument(std::string("unexpected argument: ") + argv[optind]);
        }
        if (s.folder.empty()) {
            throw std::invalid_argument("--folder is required");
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
