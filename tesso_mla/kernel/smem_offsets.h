// Byte offsets inside the shared-memory tiles, shared by the copies and the matrix loads and
// stores (the MMA descriptors come from the CuTe layouts in kernel_traits.h; the tests check
// that both agree).
#pragma once

#include <cstdint>

#include <cute/config.hpp>

namespace tesso {

// 16-byte chunk `chunk` of row `row` in a 64 x kHeadDim K-major tile made of 128-byte-swizzled
// 8 x 64 atoms, atoms ordered rows first (SmemLayoutQ / SmemLayoutK): inside its 128-byte row
// the chunk index is XORed with row % 8. The tile must be 1024-byte aligned.
CUTE_HOST_DEVICE constexpr uint32_t swizzled_chunk_offset(int row, int chunk) {
  return static_cast<uint32_t>((row / 8) * 1024 + (row % 8) * 128 + (chunk / 8) * 8192 +
                               (((chunk % 8) ^ (row % 8)) * 16));
}

// 16-byte chunk `chunk` (0..7) of row `row` of the 64 x 64 16-bit P tile: k-block major (the
// 16 columns of k-block chunk / 2 fill one 2048-byte region, 32 bytes per row), the half-row
// index XORed with bit 2 of the row so that the eight rows of an 8 x 8 matrix access hit
// distinct banks. A lane's row address then differs between k-blocks only by a constant.
CUTE_HOST_DEVICE constexpr uint32_t probs_chunk_offset(int row, int chunk) {
  return static_cast<uint32_t>((chunk / 2) * 2048 + row * 32 + (((chunk % 2) ^ ((row / 4) % 2)) * 16));
}

// Row of P whose address lane `lane` supplies in the x4 matrix access of k-block kb (16
// columns) by warp `warp` of a warpgroup: matrix m = lane / 8 covers rows 16 warp + 8 (m % 2)
// .. +7 and columns 16 kb + 8 (m / 2) .. +7, which are the A-fragment registers 4 kb + m.
CUTE_HOST_DEVICE constexpr uint32_t probs_lane_offset(int warp, int lane, int kb) {
  return probs_chunk_offset(16 * warp + 8 * ((lane / 8) % 2) + lane % 8, 2 * kb + lane / 16);
}

// Offset, in the 16-byte units of a GMMA descriptor's start address, of k-step k (16 columns)
// in a K-major tile of 8 x 64 128-byte-swizzle atoms stacked rows first over kTileRows rows
// (SmemLayoutQ, SmemLayoutK): k-step k % 4 starts 32 (k % 4) bytes into the atom's rows, column
// block k / 4 starts kTileRows * 128 bytes further.
template <int kTileRows>
CUTE_HOST_DEVICE constexpr uint64_t kstep_desc_offset(int k) {
  return static_cast<uint64_t>((k / 4) * kTileRows * 128 + (k % 4) * 32) / 16;
}

}  // namespace tesso
