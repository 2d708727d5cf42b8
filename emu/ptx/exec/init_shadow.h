// Which shared-memory bytes a block has written (stores, atomics, cp.async and bulk copies
// including their zero fill, stmatrix, mbarrier.init), for reporting reads of the others.
#pragma once

#include <cstdint>
#include <vector>

namespace emu::ptx {

class InitShadow {
 public:
  void reset(uint32_t smem_bytes) { written_.assign(smem_bytes, 0); }
  void mark(uint32_t off, uint32_t n) {
    for (uint32_t i = off; i < off + n; ++i) written_[i] = 1;
  }
  // The first of n bytes at off never written, or -1 when all were.
  int64_t first_unwritten(uint32_t off, uint32_t n) const {
    for (uint32_t i = off; i < off + n; ++i)
      if (!written_[i]) return i;
    return -1;
  }

 private:
  std::vector<uint8_t> written_;
};

}  // namespace emu::ptx
