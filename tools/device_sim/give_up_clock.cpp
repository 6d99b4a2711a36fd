#include "give_up_clock.hpp"

namespace device_sim {

const std::chrono::microseconds give_up_second = std::chrono::seconds(1);

} // namespace device_sim
