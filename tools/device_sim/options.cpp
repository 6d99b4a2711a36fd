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
// with the default, what a value may be (for messages), and how it applies
// a value to the scenario, false when the value is not allowed. Rows
// without a name are headings of the help.
struct OptionRow {
    const char* name{};
    const char* value{};
    const char* help{};
    std::string allows;
    bool (*apply)(Scenario&, const std::string&) = nullptr;
};

// The line's switches, "on" or "off".
template <std::optional<bool> InitialLine::* setting>
bool set_switch(Scenario& s, const std::string& v) {
    s.line.*setting = on_off(v);
    return (s.line.*setting).has_value();
}

// The line's control values, a byte each (VMIN, VTIME).
template <std::optional<cc_t> InitialLine::* setting>
bool set_control_value(Scenario& s, const std::string& v) {
    const auto n = number_in(v, 0, 255);
    s.line.*setting = static_cast<cc_t>(n.value_or(0));
    return n.has_value();
}

// The line's flow control characters, one byte in hex each (XON, XOFF).
template <std::optional<cc_t> InitialLine::* setting>
bool set_character(Scenario& s, const std::string& v) {
    const auto byte = hex_bytes(v);
    if (!byte || byte->size() != 1) {
        return false;
    }
    s.line.*setting = static_cast<cc_t>((*byte)[0]);
    return true;
}

// Options without a value, each turning one thing on.
template <bool Scenario::* setting>
bool turn_on(Scenario& s, const std::string&) {
    s.*setting = true;
    return true;
}

// Built on first use: some rows' allowed values come from other tables.
const std::vector<OptionRow>& option_rows() {
    static const std::vector<OptionRow> rows = {
        {nullptr, nullptr, "the device:", "", nullptr},
        {"folder", "DIR", "publish the port in DIR (required)", "a folder",
         [](Scenario& s, const std::string& v) {
             s.folder = v;
             return !v.empty();
         }},
        {"name", "NAME", "publish it as DIR/NAME (default ttyS3)", "a name without /",
         [](Scenario& s, const std::string& v) {
             s.name = v;
             return !v.empty() && v.find('/') == std::string::npos;
         }},
        {"reply", "HEX",
         "reply bytes in hex, \"30 31 32\" or \"303132\"\n"
         "(default HELLO!, 48 45 4c 4c 4f 21)",
         "bytes in hex, such as \"30 31 32\"",
         [](Scenario& s, const std::string& v) {
             const auto bytes = hex_bytes(v);
             s.reply = bytes.value_or("");
             return bytes.has_value();
         }},
        {"reply-text", "TEXT", "the reply bytes as text", "one byte or more",
         [](Scenario& s, const std::string& v) {
             s.reply = v;
             return !v.empty();
         }},
        {"silent", nullptr, "answer nothing", "",
         [](Scenario& s, const std::string&) {
             s.reply.clear();
             return true;
         }},
        {"pieces", "N,N,...",
         "send the reply in pieces of these sizes, the rest\n"
         "last (default: all at once)",
         "sizes " + range(1, most_bytes) + ", such as 2,4",
         [](Scenario& s, const std::string& v) {
             const auto list = sizes(v);
             s.pieces = list.value_or(std::vector<std::size_t>{});
             return list.has_value();
         }},
        {"pause", "MS", "wait MS milliseconds before each piece (default 0)", range(0, 600000),
         [](Scenario& s, const std::string& v) {
             const auto ms = number_in(v, 0, 600000);
             s.pause_ms = static_cast<int>(ms.value_or(0));
             return ms.has_value();
         }},
        {"hang-up-after", "K", "hang up the line after K reply bytes (default never)",
         range(0, most_bytes),
         [](Scenario& s, const std::string& v) {
             s.hang_up_after = number_in(v, 0, most_bytes);
             return s.hang_up_after.has_value();
         }},
        {"stale", "HEX",
         "bytes waiting in the port before the program opens\n"
         "it (default none)",
         "bytes in hex, such as \"41 42\"",
         [](Scenario& s, const std::string& v) {
             const auto bytes = hex_bytes(v);
             s.stale = bytes.value_or("");
             return bytes.has_value();
         }},
        {"answer-once", nullptr,
         "answer the first query only, then just listen\n"
         "(default: answer every query until stopped)",
         "", turn_on<&Scenario::answer_once>},
        {"give-up-after", "S",
         "end on its own after S seconds (default 0:\n"
         "never, it runs until stopped)",
         range(0, 86400),
         [](Scenario& s, const std::string& v) {
             const auto seconds = number_in(v, 0, 86400);
             s.give_up_seconds = static_cast<unsigned>(seconds.value_or(0));
             return seconds.has_value();
         }},
        {nullptr, nullptr, "the device's own line, fixed like a real device's:", "", nullptr},
        {"device-speed", "BAUD", "its speed (default 9600)", "one of " + rates_offered(),
         [](Scenario& s, const std::string& v) {
             const auto baud = number_in(v, 0, 4000000);
             if (!baud || !speed_code(*baud)) {
                 return false;
             }
             s.device_line.baud = *baud;
             return true;
         }},
        {"device-framing", "DPS",
         "its data bits, parity and stop bits (default 8N1);\n"
         "a port at other settings than the device's hears\n"
         "what a UART would: garbled bytes, or nothing",
         "5-8 data bits, parity N, E, O, M or S and 1 or 2 stop bits, such as 8N1 or 7E2",
         [](Scenario& s, const std::string& v) {
             const auto line = framing(v, s.device_line.baud);
             if (!line) {
                 return false;
             }
             s.device_line = *line;
             return true;
         }},
        {"line-rate", nullptr,
         "take the time the line needs for every byte, as\n"
         "a real line does (10 bit times for 8N1: 1.04 ms\n"
         "at 9600; default: no time)",
         "", turn_on<&Scenario::line_rate>},
        {nullptr, nullptr,
         "the port, as the program finds it (default raw, 38400 8N1, min 1, time 0,\n"
         "no flow control, as a fresh pseudo-terminal made raw):",
         "", nullptr},
        {"port-cooked", nullptr,
         "the usual terminal defaults instead of raw (echo,\n"
         "line editing, ...)",
         "",
         [](Scenario& s, const std::string&) {
             s.line.cooked = true;
             return true;
         }},
        {"port-vmin", "N", "read time-out: bytes (0..255)", range(0, 255),
         set_control_value<&InitialLine::vmin>},
        {"port-vtime", "N", "read time-out: tenths of a second (0..255)", range(0, 255),
         set_control_value<&InitialLine::vtime>},
        {"port-ixon", "on|off", "XON/XOFF flow control of output", "on or off",
         set_switch<&InitialLine::ixon>},
        {"port-ixoff", "on|off", "XON/XOFF flow control of input", "on or off",
         set_switch<&InitialLine::ixoff>},
        {"port-crtscts", "on|off", "RTS/CTS flow control", "on or off",
         set_switch<&InitialLine::crtscts>},
        {"port-xon", "HEX", "the XON character (default 11)", "one byte in hex, such as 11",
         set_character<&InitialLine::xon_char>},
        {"port-xoff", "HEX", "the XOFF character (default 13)", "one byte in hex, such as 13",
         set_character<&InitialLine::xoff_char>},
        {"port-speed", "BAUD", "its speed", "one of " + rates_offered(),
         [](Scenario& s, const std::string& v) {
             const auto baud = number_in(v, 0, 4000000);
             s.line.speed = baud ? speed_code(*baud) : std::nullopt;
             return s.line.speed.has_value();
         }},
        {"port-stop-bits", "1|2", "its stop bits", "1 or 2",
         [](Scenario& s, const std::string& v) {
             const auto bits = number_in(v, 1, 2);
             s.line.stop_bits = bits ? std::optional<int>(static_cast<int>(*bits)) : std::nullopt;
             return bits.has_value();
         }},
        {nullptr, nullptr, "reporting:", "", nullptr},
        {"record", "FILE",
         "write there, at the end, what was received, what\n"
         "the device heard and answered, and the line\n"
         "settings the program left (opened at the start)",
         "a file name",
         [](Scenario& s, const std::string& v) {
             s.record = v;
             return !v.empty();
         }},
        {"verbose", nullptr, "report each byte received and sent on standard error", "",
         turn_on<&Scenario::verbose>},
        {"help", nullptr, "print this help and exit (also -h)", "", nullptr},
        {"version", nullptr, "print the version and exit (also -V)", "", nullptr},
    };
    return rows;
}

// Options given under an earlier name, each with what to give instead.
struct Renamed {
    const char* name;
    const char* now; // "is now --NEW-NAME", or what replaced the option
};

const Renamed renamed[] = {
    {"keep-running", "is the default now (see --answer-once)"},
    {"cooked", "is now --port-cooked"},
    {"vmin", "is now --port-vmin"},
    {"vtime", "is now --port-vtime"},
    {"ixon", "is now --port-ixon"},
    {"ixoff", "is now --port-ixoff"},
    {"crtscts", "is now --port-crtscts"},
    {"xon", "is now --port-xon"},
    {"xoff", "is now --port-xoff"},
    {"speed", "is now --port-speed"},
    {"stop-bits", "is now --port-stop-bits"},
};

// Options that contradict each other, refused together.
struct Conflict {
    const char* first;
    const char* second;
};

const Conflict conflicts[] = {
    {"silent", "reply"},
    {"silent", "reply-text"},
    {"reply", "reply-text"},
    // The echo of the stale bytes would come back mixed with what the
    // program sends.
    {"stale", "port-cooked"},
};

// getopt_long() hands back first_option plus the row's index, clear of the
// characters it returns for short options and mistakes.
constexpr int first_option = 256;

const OptionRow* row_of(int found) {
    const int index = found - first_option;
    if (index < 0 || index >= static_cast<int>(option_rows().size())) {
        return nullptr;
    }
    return &option_rows()[static_cast<std::size_t>(index)];
}

std::string dashed(const char* name) {
    return std::string("--") + name;
}

// Why getopt_long() refused argv[at]: an option under its earlier name, an
// unknown option, or an abbreviation that fits several.
std::string refused(const std::string& given) {
    const std::string name = given.substr(0, given.find('='));
    for (const Renamed& old : renamed) {
        if (name == dashed(old.name)) {
            return name + " " + old.now;
        }
    }
    std::string fits;
    int count = 0;
    if (name.rfind("--", 0) == 0 && name.size() > 2) {
        for (const OptionRow& row : option_rows()) {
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

CommandLine chosen(CommandLine::Action action) {
    CommandLine line;
    line.action = action;
    return line;
}

} // namespace

CommandLine read_command_line(int argc, char* const* argv) {
    const auto& rows = option_rows();
    std::vector<option> options;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name != nullptr) {
            options.push_back({rows[i].name,
                               rows[i].value != nullptr ? required_argument : no_argument, nullptr,
                               first_option + static_cast<int>(i)});
        }
    }
    options.push_back({nullptr, 0, nullptr, 0});

    CommandLine line;
    Scenario& s = line.scenario;
    std::vector<std::string> given_options;
    optind = 0; // from the start, as if never called
    int found = 0;
    // The leading ':' keeps getopt_long() quiet, every message being ours,
    // and tells a missing value (':') from an unknown option ('?').
    while ((found = getopt_long(argc, argv, ":hV", options.data(), nullptr)) != -1) {
        const std::string given = argv[optind - 1];
        if (found == 'h') {
            return chosen(CommandLine::Action::help);
        }
        if (found == 'V') {
            return chosen(CommandLine::Action::version);
        }
        if (found == ':') {
            const OptionRow* row = row_of(optopt);
            return mistake(dashed(row->name) + " needs a value (" + row->allows + ")");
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
            return chosen(CommandLine::Action::help);
        }
        if (name == "version") {
            return chosen(CommandLine::Action::version);
        }
        const std::string value = optarg != nullptr ? optarg : "";
        if (!row->apply(s, value)) {
            return mistake(dashed(row->name) + ": " + (value.empty() ? "''" : value) + " is not " +
                           row->allows);
        }
        given_options.push_back(name);
    }
    if (optind != argc) {
        return mistake(std::string("unexpected argument: ") + argv[optind]);
    }
    if (s.folder.empty()) {
        return mistake("--folder is required");
    }
    const auto was_given = [&](const char* name) {
        return std::find(given_options.begin(), given_options.end(), name) != given_options.end();
    };
    for (const Conflict& conflict : conflicts) {
        if (was_given(conflict.first) && was_given(conflict.second)) {
            return mistake(dashed(conflict.first) + " cannot be combined with " +
                           dashed(conflict.second));
        }
    }
    return line;
}

std::string usage() {
    std::string text = "usage: serial-device-sim --folder DIR [options]\n"
                       "\n"
                       "Plays a serial device on a pseudo-terminal published as DIR/ttyS3. It\n"
                       "answers each query byte 0x3F it hears with a reply, and records what\n"
                       "happened. It prints \"ready PATH\" on standard output once the port is\n"
                       "there, and runs until it is stopped by SIGTERM or SIGINT (or, with\n"
                       "--give-up-after, until that bound), then removes the link and writes\n"
                       "the record. A link a killed device left at DIR/NAME is replaced;\n"
                       "anything else there is refused.\n";
    constexpr std::size_t help_column = 26;
    const auto add_row = [&](std::string left, const char* help) {
        left.resize(std::max(left.size() + 1, help_column), ' ');
        text += left;
        for (const char* c = help; *c != '\0'; ++c) {
            text += *c;
            if (*c == '\n') {
                text += std::string(help_column, ' ');
            }
        }
        text += "\n";
    };
    for (const OptionRow& row : option_rows()) {
        if (row.name == nullptr) {
            text += std::string("\n") + row.help + "\n";
        } else {
            add_row("  " + dashed(row.name) +
                        (row.value != nullptr ? std::string(" ") + row.value : std::string()),
                    row.help);
        }
    }
    text += "\nEarlier names of options (--speed, --vmin, ...) are refused with the new one.\n";
    return text;
}

} // namespace device_sim
