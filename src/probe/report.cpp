#include "probe/report.hpp"

namespace probe {

void report(const ReplyBuffer& reply, std::FILE* out) {
    std::fprintf(out, "%s\n", reinterpret_cast<const char*>(reply.bytes));
    for (std::int32_t i = 0; i < reply.received; ++i) {
        std::fprintf(out, "%.2x ", static_cast<unsigned>(reply.bytes[i]));
    }
    std::fprintf(out, "\n");
}

} // namespace probe
