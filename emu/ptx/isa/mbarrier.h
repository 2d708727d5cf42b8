// mbarrier state shared by the instructions that complete transactions on it.
#pragma once

#include <cstdint>

#include "exec/state.h"

namespace emu::ptx {

// The mbarrier initialized at shared offset off, or null.
MbarrierState* find_mbarrier(Block& b, uint32_t off);
// Completes the current phase once every arrival and transaction byte is in; lands the bulk
// copies waiting on it.
void mbarrier_maybe_complete(Block& b, uint32_t off, MbarrierState& s);

}  // namespace emu::ptx
