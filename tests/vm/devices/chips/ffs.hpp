// A FunctionFS function: its descriptors and strings written to ep0, its
// endpoint files opened in the order of the descriptors.
#pragma once
#include "chip.hpp"

namespace chips {

// Writes the chip's interface at full and high speed, then its one string;
// returns false (errno set) where ep0 refused them.
bool write_descriptors(int ep0, const Chip& chip);

} // namespace chips
