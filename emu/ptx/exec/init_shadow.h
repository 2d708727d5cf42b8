// Which shared-memory bytes a block has written (stores, atomics, cp.async and bulk copies
// including their zero fill, stmatrix, mbarrier.init), for reporting reads of the others.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace emu::ptx {

class InitShadow {
 public:
  void reset(uint32_t smem_bytes) { written_.assign(smem_bytes, 0); }
  void mark(uint32_t off, uint32_t n) { std::memset(written_.data() + off, 1, n); }
  // The first of n bytes at off never written, or -1 when all were.
  int64_t first_unwritten(uint32_t off, uint32_t n) const {
    const void* z = std::memchr(written_.data() + off, 0, n);
    return z ? static_cast<const uint8_t*>(z) - written_.data() : -1;
  }

 private:
  std::vector<uint8_t> written_;
};

}  // namespace emu::ptx
