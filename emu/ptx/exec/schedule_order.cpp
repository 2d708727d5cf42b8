#include "exec/schedule_order.h"

#include <numeric>

namespace emu::ptx {
namespace {

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t WarpSchedule::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  return mix(state_);
}

void WarpSchedule::begin_block(uint64_t seed, uint64_t block_linear) { state_ = mix(seed) ^ mix(block_linear + 1); }

void WarpSchedule::shuffle(std::vector<uint32_t>* order, uint32_t n) {
  order->resize(n);
  std::iota(order->begin(), order->end(), 0u);
  for (uint32_t i = n; i > 1; --i) std::swap((*order)[i - 1], (*order)[next() % i]);
}

int WarpSchedule::turn_length() {
  uint64_t r = next();
  return 1 + static_cast<int>((r >> 8) % (1u << (r % 9)));  // 1 .. 256, short turns most often
}

std::vector<uint64_t> block_start_order(uint64_t seed, uint64_t n) {
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  uint64_t s = mix(seed ^ 0x5EEDull);
  for (uint64_t i = n; i > 1; --i) {
    s = mix(s);
    std::swap(order[i - 1], order[s % i]);
  }
  return order;
}

}  // namespace emu::ptx
