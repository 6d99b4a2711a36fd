// A Prolific PL2303 of type TA (bcdDevice 0x0300, the gadget's), as its
// driver was seen to use it: vendor reads (0xc0 0x01) and writes (0x40
// 0x01) of the chip's registers, and the CDC-like class requests to the
// interface for the line (0x20 set, 0x21 get: rate, stop bits, parity,
// data bits) and the modem lines (0x22: DTR 1, RTS 2).
#include "answer_util.hpp"

namespace chips {
namespace {

constexpr Endpoint endpoints[] = {
    {true, Transfer::interrupt, 1}, {false, Transfer::bulk, 0}, {true, Transfer::bulk, 0}};

// What a vendor read gives back: the last byte written at that address.
std::uint8_t registers[0x10000] = {};
std::uint8_t line_coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};

constexpr char parity_letters[] = "NOEMS";

Answer answer(const Setup& setup, std::span<const std::uint8_t> out, Line& line, char* said,
              std::size_t said_size) {
    Answer reply = zeros(setup);
    if (setup.type == 0xc0 && setup.request == 0x01) {
        put_le(reply, 0, registers[setup.value], 1);
        std::snprintf(said, said_size, "vendor read %04x", setup.value);
    } else if (setup.type == 0x40 && setup.request == 0x01) {
        registers[setup.value] = setup.index & 0xff;
        // Register 0's top three bits are the flow control, as the driver
        // was seen to write them: 0x60 with crtscts, 0xc0 without.
        if (setup.value == 0) {
            line.flow = (setup.index & 0xe0) == 0x60   ? "rts/cts"
                        : (setup.index & 0xe0) == 0xc0 ? "none"
                                                       : "unknown";
        }
        std::snprintf(said, said_size, "vendor write %04x = %04x", setup.value, setup.index);
    } else if (setup.type == 0x21 && setup.request == 0x20) {
        for (std::size_t i = 0; i < out.size() && i < sizeof line_coding; ++i) {
            line_coding[i] = out[i];
        }
        line.baud = get_le(out, 0, 4);
        int stop = line_coding[4];
        int parity = line_coding[5];
        line.stop_halves = stop == 0 ? 2 : stop == 1 ? 3 : stop == 2 ? 4 : 0;
        line.parity = parity < 5 ? parity_letters[parity] : '?';
        line.data_bits = line_coding[6];
        std::snprintf(said, said_size, "SET_LINE_REQUEST %u, stop bits %s, parity %c, data bits %d",
                      line.baud, stop_bits_text(line.stop_halves), line.parity, line.data_bits);
    } else if (setup.type == 0xa1 && setup.request == 0x21) {
        for (std::size_t i = 0; i < sizeof line_coding; ++i) {
            put_le(reply, i, line_coding[i], 1);
        }
        std::snprintf(said, said_size, "GET_LINE_REQUEST");
    } else if (setup.type == 0x21 && setup.request == 0x22) {
        line.dtr = setup.value & 1;
        line.rts = setup.value & 2;
        std::snprintf(said, said_size, "SET_CONTROL_REQUEST DTR %s, RTS %s",
                      line.dtr ? "on" : "off", line.rts ? "on" : "off");
    } else if (setup.type == 0x21 && setup.request == 0x23) {
        std::snprintf(said, said_size, "BREAK_REQUEST %s", setup.value ? "on" : "off");
    } else {
        std::snprintf(said, said_size, "unknown");
    }
    return reply;
}

constexpr Chip chip{"pl2303", "USB-Serial Controller", endpoints, answer};

} // namespace

const Chip& pl2303() {
    return chip;
}

} // namespace chips
