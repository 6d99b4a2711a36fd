// How long one second of --give-up-after lasts.
#pragma once

#include <chrono>

namespace device_sim {

// A second; in the tests' own build of the simulator a millisecond, so that
// a test sees a device run past any bound without waiting for it.
extern const std::chrono::microseconds give_up_second;

} // namespace device_sim
