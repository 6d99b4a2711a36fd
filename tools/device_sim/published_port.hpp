// The name the device publishes its port as, and what may stand there first.
#pragma once

#include <optional>
#include <string>

namespace device_sim {

// Frees `path` for the port's link. A link into /dev/pts is what a device
// that was killed left behind, and is removed, when no other device runs in
// its folder, or when its terminal is gone, was handed out again after the
// link was made, or is held open by no process. Anything else stays, and the
// answer is one line saying what is there and what to do. From then on this
// process counts as a device running in that folder.
std::optional<std::string> make_room_for_port(const std::string& path);

} // namespace device_sim
