#include "scenario.hpp"

namespace device_sim {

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
