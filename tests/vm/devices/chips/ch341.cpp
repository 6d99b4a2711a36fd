// A WCH CH340 (USB ID 1a86:7523), as its driver was seen to use it: vendor
// requests to the device reading the chip's version (0x5f), reading and
// writing its registers two at a time (0x95, 0x9a: each of wValue's bytes
// names a register, wIndex's bytes their values), starting the UART (0xa1)
// and setting the modem lines (0xa4). The driver wants an interrupt
// endpoint for the modem status, and writes the line control only to a
// chip of version 0x30 or later.
#include "answer_util.hpp"

#include <cstdlib>

namespace chips {
namespace {

constexpr Endpoint endpoints[] = {
    {true, Transfer::bulk, 0}, {false, Transfer::bulk, 0}, {true, Transfer::interrupt, 1}};

constexpr std::uint8_t version = 0x31;
// The registers: the prescaler and divisor of the baud rate (0x12, 0x13),
// the line control (0x18) and its partner (0x25), the modem status (0x06,
// 0x07: CTS 0x01, DSR 0x02, RI 0x04, carrier 0x08, each low when active).
std::uint8_t registers[256] = {};
bool status_set = false;

constexpr std::uint32_t standard_rates[] = {50,    75,     110,    134,    150,   300,   600,
                                            1200,  1800,   2400,   4800,   9600,  19200, 38400,
                                            57600, 115200, 230400, 460800, 921600};

// The rate the prescaler and divisor make of the 48 MHz clock: a divider
// of 2^(12 - 3 * prescaler - the factor bit), then 256 - divisor. Named
// by the standard rate within 2 % of it, as a UART's receiver takes it.
std::uint32_t rate_of(std::uint8_t prescaler, std::uint8_t divisor, std::uint32_t& exact) {
    int shift = 12 - 3 * (prescaler & 3) - ((prescaler >> 2) & 1);
    std::uint32_t divide = (1u << (shift < 0 ? 0 : shift)) * (256u - divisor);
    exact = divide ? 48000000 / divide : 0;
    for (std::uint32_t rate : standard_rates) {
        if (std::abs(static_cast<long>(exact) - static_cast<long>(rate)) * 50 <=
            static_cast<long>(rate)) {
            return rate;
        }
    }
    return exact;
}

void line_from_registers(Line& line) {
    std::uint32_t exact;
    line.baud = rate_of(registers[0x12], registers[0x13], exact);
    std::uint8_t control = registers[0x18];
    line.data_bits = 5 + (control & 3);
    line.stop_halves = control & 0x04 ? 4 : 2;
    // Parity on (0x08), then even (0x10) and mark or space (0x20).
    constexpr char kinds[] = "OEMS";
    line.parity = control & 0x08 ? kinds[(control >> 4) & 3] : 'N';
}

Answer answer(const Setup& setup, std::span<const std::uint8_t>, Line& line, char* said,
              std::size_t said_size) {
    Answer reply = zeros(setup);
    std::uint8_t first = setup.value & 0xff;
    std::uint8_t second = setup.value >> 8;
    switch (setup.request) {
    case 0x5f:
        put_le(reply, 0, version, 1);
        put_le(reply, 1, 0, 1);
        std::snprintf(said, said_size, "READ_VERSION: %02x", version);
        break;
    case 0x95:
        // CTS, DSR and carrier active, as from a device wired to them.
        if (!status_set) {
            registers[0x06] = 0xff & ~(0x01 | 0x02 | 0x08);
            registers[0x07] = 0xff;
            status_set = true;
        }
        put_le(reply, 0, registers[first], 1);
        put_le(reply, 1, registers[second], 1);
        std::snprintf(said, said_size, "READ_REG %02x %02x", first, second);
        break;
    case 0x9a: {
        registers[first] = setup.index & 0xff;
        registers[second] = setup.index >> 8;
        line_from_registers(line);
        std::uint32_t exact;
        std::uint32_t rate = rate_of(registers[0x12], registers[0x13], exact);
        std::snprintf(said, said_size,
                      "WRITE_REG %02x=%02x %02x=%02x: rate %u (%u), line control %02x", first,
                      setup.index & 0xff, second, setup.index >> 8, rate, exact, registers[0x18]);
        break;
    }
    case 0xa1: std::snprintf(said, said_size, "SERIAL_INIT"); break;
    case 0xa4:
        // The lines' bits inverted: DTR 0x20, RTS 0x40.
        line.dtr = !(setup.value & 0x20);
        line.rts = !(setup.value & 0x40);
        std::snprintf(said, said_size, "MODEM_CTRL DTR %s, RTS %s", line.dtr ? "on" : "off",
                      line.rts ? "on" : "off");
        break;
    default: std::snprintf(said, said_size, "unknown"); break;
    }
    return reply;
}

constexpr Chip chip{"ch341", "USB2.0-Serial", endpoints, answer};

} // namespace

const Chip& ch341() {
    return chip;
}

} // namespace chips
