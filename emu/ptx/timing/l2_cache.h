// The device's L2 as seen by the timing model: 128-byte lines of four 32-byte sectors,
// 16-way set associative with FIFO replacement. Shared by all blocks of all launches on a
// device and touched from several host threads at once: each way is one atomic word, hits are
// lock-free, and a miss installs its line under a lock of the set, so a line missed by two
// threads at once is read from DRAM once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace emu::ptx::timing {

class L2Cache {
 public:
  explicit L2Cache(uint64_t bytes);
  // Looks up the sectors (bit i: sector i) of the line holding addr and fills those that
  // miss. Returns the sectors that hit.
  uint8_t access_line(uint64_t addr, uint8_t sectors);
  // Starts fetching the host memory of addr's set (lookups of a warp's lines then overlap).
  void prefetch(uint64_t addr) const { __builtin_prefetch(&ways_[set_of(addr / 128) * kWays]); }
  // Takes every sector of [addr, addr + bytes), as a copy, fill or prefetch through the L2 does;
  // appends to *missed (when given) the line number (address / 128) of each line with a miss.
  struct RangeAccess {
    uint64_t sectors = 0, hits = 0;
  };
  RangeAccess access_range(uint64_t addr, uint64_t bytes, std::vector<uint64_t>* missed = nullptr);
  // Whether addr's line sits in the far half of the L2 (by line address hash).
  static bool far_half(uint64_t addr);
  void clear();

  // The L2 of device ordinal (created on first use).
  static L2Cache& of_device(int ordinal);

 private:
  static constexpr int kWays = 16;
  static uint64_t hash(uint64_t line);
  uint64_t set_of(uint64_t line) const { return hash(line) % sets_; }
  // The way of set w holding tag, or -1.
  static int find_way(const std::atomic<uint32_t>* w, uint32_t tag);
  uint64_t sets_ = 0;
  // Per way: a 28-bit line hash (never 0) << 4 | sector mask; 0: empty. One 64-byte host cache
  // line per set; two lines of a set colliding on all 28 bits is negligible.
  std::unique_ptr<std::atomic<uint32_t>[]> storage_;
  std::atomic<uint32_t>* ways_ = nullptr;  // storage_ aligned to 64 bytes
  std::unique_ptr<std::atomic<uint8_t>[]> victim_;  // next way to replace, per set
  static constexpr uint64_t kLockStripes = 4096;
  std::atomic_flag locks_[kLockStripes];  // a miss's install, per set stripe (cleared at construction)
};

}  // namespace emu::ptx::timing
