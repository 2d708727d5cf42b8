// Where the elements of a wgmma shared-memory operand live, given its matrix descriptor.
//
// An operand is an MN x 16 tile of 16-bit elements (MN = 64 for A, N for B), either K-major
// (the 16 K values of one row are contiguous, up to the swizzle) or MN-major. Its canonical
// layout, in bytes, is built from 16-byte units of 8 consecutive elements:
//
//   K-major, no swizzle:  (i%8)*16 + (i/8)*SBO + (k/8)*LBO + (k%8)*2
//   K-major, W-byte swizzle (W = 32, 64, 128):  (i%8)*W + (i/8)*SBO + k*2
//   MN-major, no swizzle: (i%8)*2 + (i/8)*SBO + (k%8)*16 + (k/8)*LBO
//   MN-major, W-byte swizzle, E = W/2 elements per swizzle row:
//                         (i%E)*2 + (i/E)*LBO + (k%8)*W + (k/8)*SBO
//
// added to the start address. A swizzled address then has its 16-byte chunk index (bits 4..)
// XORed with its 128-byte row index within the repeating pattern (bits 7..), both taken over
// log2(W/16) bits; the row index is counted from the pattern start, i.e. the absolute address
// bits 7.. minus the descriptor's base offset.
#pragma once

#include <cstdint>
#include <string>

#include "tensorcore.h"

namespace emu::tc {

// Checks a form against the instruction's rules; on failure sets *error and returns false.
bool validate_form(const WgmmaForm& form, std::string* error);

// The W-byte swizzle (W = 32, 64 or 128; 0: none) of a shared-memory byte address: its 16-byte
// chunk index XORed with its 128-byte row index counted from row_base, over log2(W/16) bits.
// TMA copies and wgmma operands use the same pattern.
inline uint32_t swizzle_address(uint32_t address, uint32_t w, uint32_t row_base = 0) {
  if (w == 0) return address;
  const uint32_t mask = w / 16 - 1;  // 1, 3 or 7
  const uint32_t row = ((address >> 7) - row_base) & mask;
  return address ^ (row << 4);
}

// Unswizzled byte address of element (mn, k) of an operand, then the swizzle applied.
inline uint32_t operand_element_address(const MatrixDescriptor& d, bool mn_major, uint32_t mn,
                                        uint32_t k) {
  const uint32_t w = uint32_t(d.swizzle_bytes);
  uint32_t offset;
  if (!mn_major) {
    offset = w == 0 ? (mn % 8) * 16 + (mn / 8) * d.stride_byte_offset +
                          (k / 8) * d.leading_byte_offset + (k % 8) * 2
                    : (mn % 8) * w + (mn / 8) * d.stride_byte_offset + k * 2;
  } else if (w == 0) {
    offset = (mn % 8) * 2 + (mn / 8) * d.stride_byte_offset + (k % 8) * 16 +
             (k / 8) * d.leading_byte_offset;
  } else {
    const uint32_t per_row = w / 2;
    offset = (mn % per_row) * 2 + (mn / per_row) * d.leading_byte_offset + (k % 8) * w +
             (k / 8) * d.stride_byte_offset;
  }
  return swizzle_address(d.start_address + offset, w, d.base_offset);
}

}  // namespace emu::tc
