// Seeded schedules: the order in which a block's warps take turns and how long each turn is,
// and the order in which blocks are started. The same seed gives the same schedule for a
// block whichever host thread runs it.
#pragma once

#include <cstdint>
#include <vector>

namespace emu::ptx {

class WarpSchedule {
 public:
  void begin_block(uint64_t seed, uint64_t block_linear);
  // A permutation of 0..n-1 in order (resized to n).
  void shuffle(std::vector<uint32_t>* order, uint32_t n);
  // Instructions of the next turn: mostly a few, sometimes up to a few hundred.
  int turn_length();

 private:
  uint64_t next();
  uint64_t state_ = 0;
};

// Whether a cp.async copy lands at issue rather than at its wait (half of them); advances state.
inline bool land_at_issue(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return (*state >> 63) != 0;
}

// The order in which the blocks 0..n-1 of a grid start under seed.
std::vector<uint64_t> block_start_order(uint64_t seed, uint64_t n);

}  // namespace emu::ptx
