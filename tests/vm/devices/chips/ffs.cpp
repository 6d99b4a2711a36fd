#include "ffs.hpp"

#include <cstring>
#include <endian.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

namespace chips {
namespace {

// Bytes in the order USB sends them.
struct Writer {
    std::uint8_t bytes[256]{};
    std::size_t size = 0;
    void u8(std::uint8_t v) { bytes[size++] = v; }
    void u16(std::uint16_t v) {
        u8(v & 0xff);
        u8(v >> 8);
    }
    void u32(std::uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    }
    void patch_u32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = (v >> (8 * i)) & 0xff;
        }
    }
};

// One speed's descriptors: the vendor-specific interface, then its
// endpoints numbered 1, 2, ... in order, which FunctionFS's ep1, ep2, ...
// follow.
std::uint32_t interface_at(Writer& out, const Chip& chip, bool high_speed) {
    out.u8(9);
    out.u8(4); // interface
    out.u8(0);
    out.u8(0);
    out.u8(static_cast<std::uint8_t>(chip.endpoints.size()));
    out.u8(0xff); // vendor specific, as the chips are
    out.u8(0);
    out.u8(0);
    out.u8(1); // the interface's string
    std::uint8_t number = 1;
    for (const Endpoint& endpoint : chip.endpoints) {
        out.u8(7);
        out.u8(5); // endpoint
        out.u8(static_cast<std::uint8_t>(number++ | (endpoint.in ? 0x80 : 0)));
        out.u8(static_cast<std::uint8_t>(endpoint.transfer));
        bool bulk = endpoint.transfer == Transfer::bulk;
        out.u16(bulk ? (high_speed ? 512 : 64) : 16);
        // High speed counts an interrupt endpoint's interval in 2^(n-1)
        // microframes.
        out.u8(bulk ? 0 : (high_speed ? 4 : endpoint.interval));
    }
    return 1 + static_cast<std::uint32_t>(chip.endpoints.size());
}

bool write_all(int fd, const Writer& out) {
    return write(fd, out.bytes, out.size) == static_cast<ssize_t>(out.size);
}

} // namespace

bool write_descriptors(int ep0, const Chip& chip) {
    Writer descriptors;
    descriptors.u32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    descriptors.u32(0); // the length, once known
    // The chips' vendor requests go to the device, not the interface: all
    // of them reach this program.
    descriptors.u32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    std::size_t counts = descriptors.size;
    descriptors.u32(0);
    descriptors.u32(0);
    std::uint32_t full = interface_at(descriptors, chip, false);
    std::uint32_t high = interface_at(descriptors, chip, true);
    descriptors.patch_u32(4, static_cast<std::uint32_t>(descriptors.size));
    descriptors.patch_u32(counts, full);
    descriptors.patch_u32(counts + 4, high);
    if (!write_all(ep0, descriptors)) {
        return false;
    }

    Writer strings;
    strings.u32(FUNCTIONFS_STRINGS_MAGIC);
    strings.u32(0);
    strings.u32(1); // strings
    strings.u32(1); // languages
    strings.u16(0x0409);
    std::size_t length = std::strlen(chip.interface_name) + 1;
    std::memcpy(strings.bytes + strings.size, chip.interface_name, length);
    strings.size += length;
    strings.patch_u32(4, static_cast<std::uint32_t>(strings.size));
    return write_all(ep0, strings);
}

} // namespace chips
