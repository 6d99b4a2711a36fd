// A Silicon Labs CP2102, as its interface requests are documented (AN571):
// vendor requests to the interface, 0x41 out and 0xc1 in.
#include "answer_util.hpp"

namespace chips {
namespace {

constexpr Endpoint endpoints[] = {{true, Transfer::bulk, 0}, {false, Transfer::bulk, 0}};

// The chip's state that its GET requests read back.
struct State {
    std::uint16_t line_control = 0x0800;
    std::uint8_t flow[16] = {};
    std::uint8_t chars[6] = {};
    std::uint16_t event_mask = 0;
    bool enabled = false;
} state;

const char* const parities[] = {"none", "odd", "even", "mark", "space"};
constexpr char parity_letters[] = "NOEMS";

Answer answer(const Setup& setup, std::span<const std::uint8_t> out, Line& line, char* said,
              std::size_t said_size) {
    Answer reply = zeros(setup);
    switch (setup.request) {
    case 0x00:
        state.enabled = setup.value & 1;
        std::snprintf(said, said_size, "IFC_ENABLE %s", state.enabled ? "on" : "off");
        break;
    case 0x01:
        // The divisor of a 3.6864 MHz clock.
        if (setup.value != 0) {
            line.baud = 3686400 / setup.value;
        }
        std::snprintf(said, said_size, "SET_BAUDDIV %u", setup.value);
        break;
    case 0x02:
        put_le(reply, 0, line.baud ? 3686400 / line.baud : 0, 2);
        std::snprintf(said, said_size, "GET_BAUDDIV");
        break;
    case 0x03: {
        state.line_control = setup.value;
        int stop = setup.value & 0x0f;
        int parity = (setup.value >> 4) & 0x0f;
        int bits = setup.value >> 8;
        line.data_bits = bits;
        line.parity = parity < 5 ? parity_letters[parity] : '?';
        line.stop_halves = stop == 0 ? 2 : stop == 1 ? 3 : stop == 2 ? 4 : 0;
        std::snprintf(said, said_size, "SET_LINE_CTL data bits %d, parity %s, stop bits %s", bits,
                      parity < 5 ? parities[parity] : "?", stop_bits_text(line.stop_halves));
        break;
    }
    case 0x04:
        put_le(reply, 0, state.line_control, 2);
        std::snprintf(said, said_size, "GET_LINE_CTL");
        break;
    case 0x05: std::snprintf(said, said_size, "SET_BREAK %s", setup.value ? "on" : "off"); break;
    case 0x07:
        // Each line's state in bits 0 and 1, changed only where its mask
        // bit (8, 9) is set.
        if (setup.value & 0x100) {
            line.dtr = setup.value & 1;
        }
        if (setup.value & 0x200) {
            line.rts = setup.value & 2;
        }
        std::snprintf(said, said_size, "SET_MHS%s%s%s%s", setup.value & 0x100 ? " DTR " : "",
                      setup.value & 0x100 ? (setup.value & 1 ? "on" : "off") : "",
                      setup.value & 0x200 ? " RTS " : "",
                      setup.value & 0x200 ? (setup.value & 2 ? "on" : "off") : "");
        break;
    case 0x08:
        // DTR, RTS, and from the device CTS, DSR and carrier, as a device
        // wired to all its lines gives them.
        put_le(reply, 0, (line.dtr ? 1 : 0) | (line.rts ? 2 : 0) | 0x10 | 0x20 | 0x80, 1);
        std::snprintf(said, said_size, "GET_MDMSTS");
        break;
    case 0x0b:
        state.event_mask = setup.value;
        std::snprintf(said, said_size, "SET_EVENTMASK %04x", setup.value);
        break;
    case 0x0c:
        put_le(reply, 0, state.event_mask, 2);
        std::snprintf(said, said_size, "GET_EVENTMASK");
        break;
    case 0x0e:
        for (std::size_t i = 0; i < sizeof state.chars; ++i) {
            put_le(reply, i, state.chars[i], 1);
        }
        std::snprintf(said, said_size, "GET_CHARS");
        break;
    case 0x10:
        // ulErrors, ulHoldReasons, ulAmountInInQueue, ulAmountInOutQueue,
        // bEofReceived, bWaitForImmediate, bReserved: all clear, nothing
        // queued.
        reply.size = std::min<std::size_t>(setup.length, 19);
        std::snprintf(said, said_size, "GET_COMM_STATUS");
        break;
    case 0x12: std::snprintf(said, said_size, "PURGE %04x", setup.value); break;
    case 0x13: {
        for (std::size_t i = 0; i < out.size() && i < sizeof state.flow; ++i) {
            state.flow[i] = out[i];
        }
        std::uint32_t handshake = get_le(out, 0, 4);
        std::uint32_t replace = get_le(out, 4, 4);
        // CTS handshake is bit 3 of ulControlHandshake; RTS flow control is
        // 2 in bits 6 and 7 of ulFlowReplace; XON/XOFF its bits 0 and 1.
        bool cts = handshake & 0x08;
        bool rts_flow = ((replace >> 6) & 3) == 2;
        bool xon = replace & 3;
        line.flow = cts && rts_flow   ? "rts/cts"
                    : xon             ? "xon/xoff"
                    : cts || rts_flow ? "partial"
                                      : "none";
        std::snprintf(said, said_size, "SET_FLOW handshake %08x replace %08x xon %u xoff %u",
                      handshake, replace, get_le(out, 8, 4), get_le(out, 12, 4));
        break;
    }
    case 0x14:
        for (std::size_t i = 0; i < sizeof state.flow; ++i) {
            put_le(reply, i, state.flow[i], 1);
        }
        std::snprintf(said, said_size, "GET_FLOW");
        break;
    case 0x19:
        for (std::size_t i = 0; i < out.size() && i < sizeof state.chars; ++i) {
            state.chars[i] = out[i];
        }
        std::snprintf(said, said_size, "SET_CHARS");
        break;
    case 0x1d:
        put_le(reply, 0, line.baud, 4);
        std::snprintf(said, said_size, "GET_BAUDRATE");
        break;
    case 0x1e:
        line.baud = get_le(out, 0, 4);
        std::snprintf(said, said_size, "SET_BAUDRATE %u", line.baud);
        break;
    case 0xff:
        if (setup.value == 0x370b) {
            // A CP2102, which has no GPIO of its own to set up.
            put_le(reply, 0, 0x02, 1);
            std::snprintf(said, said_size, "VENDOR_SPECIFIC GET_PARTNUM: CP2102");
        } else {
            std::snprintf(said, said_size, "VENDOR_SPECIFIC %04x: unknown", setup.value);
        }
        break;
    default: std::snprintf(said, said_size, "unknown"); break;
    }
    return reply;
}

constexpr Chip chip{"cp210x", "CP2102 USB to UART Bridge Controller", endpoints, answer};

} // namespace

const Chip& cp210x() {
    return chip;
}

} // namespace chips
