#include "probe/run.hpp"

#include "probe/reply_buffer.hpp"
#include "probe/report.hpp"

#include <cstdint>

namespace probe {

namespace {

constexpr unsigned char query = 0x3F;

int fail(std::FILE* out, const char* message) {
    std::fprintf(out, "%s", message);
    return -1;
}

} // namespace

int run(serial::SerialPort& port, std::FILE* out) {
    if (!port.open()) {
        return fail(out, "CreateFile() failed\n");
    }
    if (!port.read_line_settings()) {
        return fail(out, "GetCommState() failed\n");
    }
    if (!port.apply_line_settings()) {
        return fail(out, "SetCommState() failed\n");
    }

    std::uint32_t written = 0;
    if (!port.write(&query, 1, written)) {
        return fail(out, "WriteFile() failed\n");
    }
    if (written == 0) {
        return fail(out, "WriteFile() timed out\n");
    }

    ReplyBuffer reply{};
    while (reply.received < reply_length) {
        std::uint32_t count = 0;
        const auto missing = static_cast<std::uint32_t>(reply_length - reply.received);
        if (!port.read(reply.bytes + reply.received, missing, count)) {
            return fail(out, "ReadFile() failed\n");
        }
        if (count == 0) {
            return fail(out, "ReadFile() timed out\n");
        }
        reply.received += static_cast<std::int32_t>(count);
    }

    report(reply, out);
    if (!port.close()) {
        return fail(out, "CloseHandle() failed\n");
    }
    return 0;
}

} // namespace probe
