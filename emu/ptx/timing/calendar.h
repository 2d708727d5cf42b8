// Reservation table of one pipelined resource over modeled cycles: requests may arrive out of
// time order (warps run functionally in turns), each takes the first capacity at or after its
// ready cycle. Capacity is kept per 32-cycle bin, in double precision: a bin's capacity need
// not be a whole number (bytes in flight per cycle), and a full bin must compare as full.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace emu::ptx::timing {

class Calendar {
 public:
  void reset(double units_per_cycle) {
    rate_ = units_per_cycle;
    used_.clear();
    total_ = 0;
  }
  // Reserves amount units no earlier than cycle t; returns the cycle the reservation starts
  // and, in end, the cycle its last unit is taken.
  uint64_t reserve(uint64_t t, double amount, uint64_t* end = nullptr) {
    const double cap = rate_ * kBin;
    size_t b = static_cast<size_t>(t >> kShift);
    grow(b);
    while (used_[b] >= cap - 1e-3) grow(++b);
    const double start = std::max(static_cast<double>(t), static_cast<double>(b << kShift) + used_[b] / rate_);
    total_ += amount;
    size_t c = b;
    for (;; ++c) {
      grow(c);
      const double take = std::min(cap - used_[c], amount);
      used_[c] += take;
      amount -= take;
      if (amount <= 0) break;
    }
    if (end) *end = std::max(static_cast<uint64_t>(start), static_cast<uint64_t>(static_cast<double>(c << kShift) + used_[c] / rate_));
    return static_cast<uint64_t>(start);
  }
  // Cycles of full use that the reservations add up to.
  double busy_cycles() const { return total_ / rate_; }

 private:
  static constexpr int kShift = 5;
  static constexpr int kBin = 1 << kShift;
  void grow(size_t b) {
    if (b >= used_.size()) used_.resize(std::max<size_t>(b + 1, used_.size() * 2), 0.0);
  }
  double rate_ = 1;
  double total_ = 0;
  std::vector<double> used_;
};

}  // namespace emu::ptx::timing
