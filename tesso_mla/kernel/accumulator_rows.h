// Row bookkeeping of an m64 warpgroup MMA accumulator fragment. Thread t of the warpgroup
// holds rows 16 * (t / 32) + (t % 32) / 4 and that row + 8; accumulator value i belongs to the
// first row when bit 1 of i is clear (values come in column pairs, alternating row halves).
#pragma once

#include <cute/config.hpp>

namespace tesso {

constexpr int kAccRowSlots = 2;

CUTE_HOST_DEVICE constexpr int acc_row_slot(int value_index) { return (value_index >> 1) & 1; }

// Tile row of row slot `slot` for thread `wg_thread` (0..127) of a warpgroup.
CUTE_HOST_DEVICE constexpr int acc_row(int wg_thread, int slot) {
  return 16 * (wg_thread / 32) + (wg_thread % 32) / 4 + 8 * slot;
}

}  // namespace tesso
