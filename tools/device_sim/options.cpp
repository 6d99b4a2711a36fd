#include "options.hpp"

#include "line.hpp"

#include <algorithm>
#include <getopt.h>
#include <iterator>
#include <optional>
#include <vector>

namespace device_sim {

namespace {

// Values, each read strictly: the whole text or nothing.

std::optional<unsigned long> number_in(const std::string& text, unsigned long lowest,
                                       unsigned long highest) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(text);
    if (value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

std::string range(unsigned long lowest, unsigned long highest) {
    return "in " + std::to_string(lowest) + ".." + std::to_string(highest);
}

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

// "30 31 32", "30,31,32" or "303132"; at least one byte.
std::optional<std::string> hex_bytes(const std::string& text) {
    std::string bytes;
    int high = -1;
    for (const char c : text) {
        if ((c == ' ' || c == ',') && high < 0) {
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<bool> on_off(const std::string& text) {
    if (text == "on" || text == "off") {
        return text == "on";
    }
    return std::nullopt;
}

constexpr unsigned long most_bytes = 1 << 20;

std::optional<std::vector<std::size_t>> sizes(const std::string& text) {
    std::vector<std::size_t> list;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto size = number_in(text.substr(start, comma - start), 1, most_bytes);
        if (!size) {
            return std::nullopt;
        }
        list.push_back(*size);
        start = comma + 1;
    }
    return list;
}

// "8N1": data bits 5 to 8, parity N, E, O, M or S, stop bits 1 or 2.
std::optional<LineSettings> framing(const std::string& text, unsigned long baud) {
    if (text.size() != 3 || text[0] < '5' || text[0] > '8' ||
        std::string("NEOMS").find(text[1]) == std::string::npos ||
        (text[2] != '1' && text[2] != '2')) {
        return std::nullopt;
    }
    return LineSettings{baud, text[0] - '0', text[1], text[2] - '0'};
}

// Each option: its name, the value it takes (nullptr for none), its help
// with the default, and how it applies a value to the scenario. `apply`
// returns an empty string when it took the value, and otherwise what is
// allowed. Rows without a name are headings of the help.
struct OptionRow {
    const char* name;
    const char* value;
    const char* help;
    std::string (*apply)(Scenario&, const std::string&);
};

std::string taken() {
    return {};
}

// The line's switches, "on" or "off".
template <std::optional<bool> InitialLine::*setting>
std::string set_switch(Scenario& s, const std::string& v) {
    s.line.*setting = on_off(v);
    return s.line.*setting ? taken() : "on or off";
}

// The line's control values, a byte each (VMIN, VTIME).
template <std::optional<cc_t> InitialLine::*setting>
std::string set_control_value(Scenario& s, const std::string& v) {
    const auto n = number_in(v, 0, 255);
    s.line.*setting = static_cast<cc_t>(n.value_or(0));
    return n ? taken() : range(0, 255);
}

const OptionRow option_rows[] = {
    {nullptr, nullptr, "the device:", nullptr},
    {"folder", "DIR", "publish the port in DIR (required)",
     [](Scenario& s, const std::string& v) {
         s.folder = v;
         return v.empty() ? std::string("a folder") : taken();
     }},
    {"name", "NAME", "publish it as DIR/NAME (default ttyS3)",
     [](Scenario& s, const std::string& v) {
         s.name = v;
         return v.empty() || v.find('/') != std::string::npos ? std::string("a name without /")
                                                              : taken();
     }},
    {"reply", "HEX",
     "reply bytes in hex, \"30 31 32\" or \"303132\"\n"
     "(default HELLO!, 48 45 4c 4c 4f 21)",
     [](Scenario& s, const std::string& v) {
         const auto bytes = hex_bytes(v);
         s.reply = bytes.value_or("");
         return bytes ? taken() : "bytes in hex, such as \"30 31 32\"";
     }},
    {"reply-text", "TEXT", "the reply bytes as text",
     [](Scenario& s, const std::string& v) {
         s.reply = v;
         return v.empty() ? std::string("one byte or more") : taken();
     }},
    {"silent", nullptr, "answer nothing",
     [](Scenario& s, const std::string&) {
         s.reply.clear();
         return taken();
     }},
    {"pieces", "N,N,...",
     "send the reply in pieces of these sizes, the rest\n"
     "last (default: all at once)",
     [](Scenario& s, const std::string& v) {
         const auto list = sizes(v);
         s.pieces = list.value_or(std::vector<std::size_t>{});
         return list ? taken() : "sizes " + range(1, most_bytes) + ", such as 2,4";
     }},
    {"pause", "MS", "wait MS milliseconds before each piece (default 0)",
     [](Scenario& s, const std::string& v) {
         const auto ms = number_in(v, 0, 600000);
         s.pause_ms = static_cast<int>(ms.value_or(0));
         return ms ? taken() : range(0, 600000);
     }},
    {"hang-up-after", "K", "hang up the line after K reply bytes (default never)",
     [](Scenario& s, const std::string& v) {
         const auto count = number_in(v, 0, most_bytes);
         s.hang_up_after = count;
         return count ? taken() : range(0, most_bytes);
     }},
    {"stale", "HEX",
     "bytes waiting in the port before the program opens\n"
     "it (default none)",
     [](Scenario& s, const std::string& v) {
         const auto bytes = hex_bytes(v);
         s.stale = bytes.value_or("");
         return bytes ? taken() : "bytes in hex, such as \"41 42\"";
     }},
    {"keep-running", nullptr, "answer every query (default: the first only)",
     [](Scenario& s, const std::string&) {
         s.keep_running = true;
         return taken();
     }},
    {"give-up-after", "S",
     "end on its own after S seconds, 0 for never\n"
     "(default 300)",
     [](Scenario& s, const std::string& v) {
         const auto seconds = number_in(v, 0, 86400);
         s.give_up_seconds = static_cast<unsigned>(seconds.value_or(0));
         return seconds ? taken() : range(0, 86400);
     }},
    {nullptr, nullptr, "the device's own line, fixed like a real device's:", nullptr},
    {"device-speed", "BAUD", "its speed (default 9600)",
     [](Scenario& s, const std::string& v) {
         const auto baud = number_in(v, 0, 4000000);
         if (!baud || !speed_code(*baud)) {
             return "one of " + rates_offered();
         }
         s.device_line.baud = *baud;
         return taken();
     }},
    {"device-framing", "DPS",
     "its data bits, parity and stop bits (default 8N1);\n"
     "a port at other settings than the device's hears\n"
     "what a UART would: garbled bytes, or nothing",
     [](Scenario& s, const std::string& v) {
         const auto line = framing(v, s.device_line.baud);
         if (!line) {
             return std::string("5-8 data bits, parity N, E, O, M or S and 1 or 2 stop bits, "
                                "such as 8N1 or 7E2");
         }
         s.device_line = *line;
         return taken();
     }},
    {"line-rate", nullptr,
     "take the time the line needs for every byte, as\n"
     "a real line does (10 bit times for 8N1: 1.04 ms\n"
     "at 9600; default: no time)",
     [](Scenario& s, const std::string&) {
         s.line_rate = true;
         return taken();
     }},
    {nullptr, nullptr,
     "the line as the program finds it (default raw, 38400 8N1, min 1, time 0,\n"
     "no flow control, as a fresh pseudo-terminal made raw):",
     nullptr},
    {"cooked", nullptr, "the usual terminal defaults instead of raw (echo,\nline editing, ...)",
     [](Scenario& s, const std::string&) {
         s.line.cooked = true;
         return taken();
     }},
    {"vmin", "N", "read time-out: bytes (0..255)", set_control_value<&InitialLine::vmin>},
    {"vtime", "N", "read time-out: tenths of a second (0..255)",
     set_control_value<&InitialLine::vtime>},
    {"ixon", "on|off", "XON/XOFF flow control of output", set_switch<&InitialLine::ixon>},
    {"ixoff", "on|off", "XON/XOFF flow control of input", set_switch<&InitialLine::ixoff>},
    {"crtscts", "on|off", "RTS/CTS flow control", set_switch<&InitialLine::crtscts>},
    {"xon", "HEX", "the XON character (default 11)",
     [](Scenario& s, const std::string& v) {
         const auto byte = hex_bytes(v);
         if (!byte || byte->size() != 1) {
             return std::string("one byte in hex, such as 11");
         }
         s.line.xon_char = static_cast<cc_t>((*byte)[0]);
         return taken();
     }},
    {"xoff", "HEX", "the XOFF character (default 13)",
     [](Scenario& s, const std::string& v) {
         const auto byte = hex_bytes(v);
         if (!byte || byte->size() != 1) {
             return std::string("one byte in hex, such as 13");
         }
         s.line.xoff_char = static_cast<cc_t>((*byte)[0]);
         return taken();
     }},
    {"speed", "BAUD", "the port's speed",
     [](Scenario& s, const std::string& v) {
         const auto baud = number_in(v, 0, 4000000);
         const auto code = baud ? speed_code(*baud) : std::nullopt;
         if (!code) {
             return "one of " + rates_offered();
         }
         s.line.speed = code;
         return taken();
     }},
    {"stop-bits", "1|2", "the port's stop bits",
     [](Scenario& s, const std::string& v) {
         const auto bits = number_in(v, 1, 2);
         s.line.stop_bits = bits ? std::optional<int>(static_cast<int>(*bits)) : std::nullopt;
         return bits ? taken() : "1 or 2";
     }},
    {nullptr, nullptr, "reporting:", nullptr},
    {"record", "FILE",
     "at the end, write there what was received, what\n"
     "the device heard and answered, and the line\n"
     "settings the program left",
     [](Scenario& s, const std::string& v) {
         s.record = v;
         return v.empty() ? std::string("a file name") : taken();
     }},
    {"verbose", nullptr, "report each byte received and sent on standard error",
     [](Scenario& s, const std::string&) {
         s.verbose = true;
         return taken();
     }},
    {"help", nullptr, "print this help and exit", nullptr},
    {"version", nullptr, "print the version and exit", nullptr},
};

// getopt_long() hands back first_option plus the row's index, clear of the
// characters it returns for mistakes.
constexpr int first_option = 256;

const OptionRow* row_of(int found) {
    const int index = found - first_option;
    if (index < 0 || index >= static_cast<int>(std::size(option_rows))) {
        return nullptr;
    }
    return &option_rows[index];
}

std::string dashed(const char* name) {
    return std::string("--") + name;
}

// Why getopt_long() refused argv[at]: an unknown option, or an abbreviation
// that fits several.
std::string refused(const std::string& given) {
    const std::string name = given.substr(0, given.find('='));
    std::string fits;
    int count = 0;
    if (name.rfind("--", 0) == 0 && name.size() > 2) {
        for (const OptionRow& row : option_rows) {
            if (row.name != nullptr && dashed(row.name).rfind(name, 0) == 0) {
                fits += (count++ == 0 ? "" : ", ") + dashed(row.name);
            }
        }
    }
    if (count > 1) {
        return name + " is ambiguous: " + fits;
    }
    return "unknown option " + name;
}

CommandLine mistake(std::string what) {
    CommandLine line;
    line.action = CommandLine::Action::mistake;
    line.mistake = std::move(what);
    return line;
}

} // namespace

CommandLine read_command_line(int argc, char* const* argv) {
    std::vector<option> options;
    for (const OptionRow& row : option_rows) {
        const int val = first_option + static_cast<int>(&row - option_rows);
        if (row.name != nullptr) {
            options.push_back(
                {row.name, row.value != nullptr ? required_argument : no_argument, nullptr, val});
        }
    }
    options.push_back({nullptr, 0, nullptr, 0});

    CommandLine line;
    Scenario& s = line.scenario;
    bool reply_chosen = false;
    bool silent = false;
    optind = 0; // from the start, as if never called
    int found = 0;
    // The leading ':' keeps getopt_long() quiet, every message being ours,
    // and tells a missing value (':') from an unknown option ('?').
    while ((found = getopt_long(argc, argv, ":", options.data(), nullptr)) != -1) {
        const std::string given = argv[optind - 1];
        if (found == ':') {
            // What an option allows is what it says of an empty value.
            const OptionRow* row = row_of(optopt);
            Scenario scratch;
            return mistake(dashed(row->name) + " needs a value (" + row->apply(scratch, "") + ")");
        }
        if (found == '?') {
            const OptionRow* row = row_of(optopt);
            return mistake(row != nullptr
                               ? dashed(row->name) + " takes no value"
                               : refused(optopt != 0 && given.rfind("--", 0) != 0
                                             ? std::string("-") + static_cast<char>(optopt)
                                             : given));
        }
        const OptionRow* row = row_of(found);
        const std::string name = row->name;
        if (name == "help") {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (name == "version") {
            line.action = CommandLine::Action::version;
            return line;
        }
        const std::string value = optarg != nullptr ? optarg : "";
        const std::string allowed = row->apply(s, value);
        if (!allowed.empty()) {
            return mistake(dashed(row->name) + ": " + (value.empty() ? "''" : value) + " is not " +
                           allowed);
        }
        reply_chosen = reply_chosen || name == "reply" || name == "reply-text";
        silent = silent || name == "silent";
    }
    if (optind != argc) {
        return mistake(std::string("unexpected argument: ") + argv[optind]);
    }
    if (s.folder.empty()) {
        return mistake("--folder is required");
    }
    if (silent && reply_chosen) {
        return mistake("--silent cannot be combined with --reply or --reply-text");
    }
    if (!s.stale.empty() && s.line.cooked) {
        // The echo of the stale bytes would come back mixed with what the
        // program sends.
        return mistake("--stale cannot be combined with --cooked");
    }
    return line;
}

std::string usage() {
    std::string text = "usage: serial-device-sim --folder DIR [options]\n"
                       "\n"
                       "Plays a serial device on a pseudo-terminal published as DIR/ttyS3. It\n"
                       "answers each query byte 0x3F it hears (only the first, unless\n"
                       "--keep-running) with a reply, and records what happened. It prints\n"
                       "\"ready PATH\" on standard output once the port is there, and ends on\n"
                       "SIGTERM or SIGINT, or on its own after --give-up-after, removing the link\n"
                       "and writing the record.\n";
    constexpr std::size_t help_column = 26;
    for (const OptionRow& row : option_rows) {
        if (row.name == nullptr) {
            text += std::string("\n") + row.help + "\n";
            continue;
        }
        std::string left = "  " + dashed(row.name);
        if (row.value != nullptr) {
            left += std::string(" ") + row.value;
        }
        left.resize(std::max(left.size() + 1, help_column), ' ');
        text += left;
        for (const char* c = row.help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') {
                text += std::string(help_column, ' ');
            }
        }
        text += "\n";
    }
    return text;
}

} // namespace device_sim
