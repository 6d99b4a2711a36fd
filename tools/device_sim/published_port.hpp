// The name the device publishes its port as, and what may stand there first.
#pragma once

#include <optional>
#include <string>

namespace device_sim {

// Frees `path` for the port's link. A link into /dev/pts whose terminal is
// gone, was handed out again after the link was made, or is held open by no
// process, is what a device that was killed left behind: it is removed. Anything else stays, and
// the answer is one line saying what is there and what to do.
std::optional<std::string> make_room_for_port(const std::string& path);

} // namespace device_sim
