// The tests' simulator: each second of its bound lasts a millisecond.
#include "give_up_clock.hpp"

namespace device_sim {

const std::chrono::microseconds give_up_second = std::chrono::milliseconds(1);

} // namespace device_sim
