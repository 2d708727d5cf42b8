// Measures wgmma_execute on one core: multiply-adds per second for the attention kernel's two
// shapes (64x64x16 SS and 64x256x16 RS, bf16 -> f32) and for the 128-bit product loop.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tensorcore.h"

namespace {

uint64_t sw128_k_desc(uint32_t start) {
  return uint64_t(start >> 4) | (uint64_t(1) << 16) | (uint64_t(1024 >> 4) << 32) | (uint64_t(1) << 62);
}

void bench(const char* name, emu::tc::WgmmaForm form) {
  std::vector<uint8_t> smem(64 * 1024);
  for (size_t i = 0; i < smem.size(); i += 2) smem[i + 1] = uint8_t(0x3f + (i / 2) % 3);  // bf16 ~1..4
  const int regs = emu::tc::wgmma_d_regs_per_thread(form);
  std::vector<uint32_t> d(128 * regs, 0), a(128 * 4, 0x3f803f80u);
  const emu::tc::SharedMemory view{smem.data(), uint32_t(smem.size())};
  std::string error;
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    for (int i = 0; i < 200; ++i) {
      if (!emu::tc::wgmma_execute(form, view, sw128_k_desc(0), sw128_k_desc(16384), a.data(), d.data(),
                                  true, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return;
      }
    }
    calls += 200;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 1.0);
  const double macs = double(calls) * 64 * form.n * 16;
  std::printf("%-28s %8.2f us/call  %6.2f GMAC/s\n", name, seconds / calls * 1e6, macs / seconds / 1e9);
}

}  // namespace

int main() {
  emu::tc::WgmmaForm ss64;
  ss64.n = 64;
  bench("m64n64k16 bf16 SS", ss64);
  emu::tc::WgmmaForm rs256;
  rs256.n = 256;
  rs256.a_from_registers = true;
  bench("m64n256k16 bf16 RS", rs256);
  emu::tc::WgmmaForm ss256;
  ss256.n = 256;
  bench("m64n256k16 bf16 SS", ss256);
  // N % 16 != 0 takes the 128-bit product loop, the one CPUs without AVX2 always use.
  emu::tc::WgmmaForm ss248;
  ss248.n = 248;
  bench("m64n248k16 bf16 SS (128-bit)", ss248);
  return 0;
}
