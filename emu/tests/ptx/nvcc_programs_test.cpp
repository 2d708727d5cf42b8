// CUDA kernels compiled by nvcc (-arch=sm_90a -ptx) at build time and run through the engine:
// device printf (formats, ordering), a shuffle/shared-memory reduction, bf16 packing, and
// determinism of output and faults across host worker counts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

const Module& programs() {
  static std::unique_ptr<Module> m = [] {
    std::ifstream f(EMU_DEVICE_PROGRAMS_PTX);
    std::stringstream ss;
    ss << f.rdbuf();
    return load_or_die(ss.str());
  }();
  return *m;
}

TEST(NvccPrograms, PrintfFormatsMatchTheDeviceRuntime) {
  ASSERT_NE(&programs(), nullptr);
  Launch l(programs(), "printf_formats");
  const char s[] = "str";
  l.buffer(sizeof s, s);
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(r.printf_output,
            "-42|    7|3   |ff|FF|10|A|str|3.142|1.234500e+03|0.0001|0x1000|-5|1099511627776|6|"
            "18446744073709551615|%|00003.50|+9\n");
}

TEST(NvccPrograms, PrintfOrderIsBlockThenThreadThenProgramOrder) {
  Launch l(programs(), "printf_order");
  std::string expect;
  for (int b = 0; b < 3; ++b)
    for (int t = 0; t < 64; t += 16) {
      expect += "b" + std::to_string(b) + " t" + std::to_string(t) + " first\n";
      expect += "b" + std::to_string(b) + " t" + std::to_string(t) + " second\n";
    }
  for (int workers : {1, 3}) {
    LaunchResult r = l.run({3, 1, 1}, {64, 1, 1}, 0, workers);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    EXPECT_EQ(r.printf_output, expect) << "workers " << workers;
  }
}

TEST(NvccPrograms, BlockSumWithShufflesAndSharedMemory) {
  const int n = 1000, threads = 256, blocks = (n + threads - 1) / threads;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 17);
  Launch l(programs(), "block_sum");
  l.buffer_of(in);
  float* out = reinterpret_cast<float*>(l.buffer(blocks * sizeof(float)));
  l.scalar(n);
  LaunchResult r = l.run({blocks, 1, 1}, {threads, 1, 1}, 0, 2);
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int b = 0; b < blocks; ++b) {
    float want = 0;  // small integers: every partial sum is exact
    for (int i = b * threads; i < std::min(n, (b + 1) * threads); ++i) want += in[i];
    EXPECT_EQ(out[b], want) << "block " << b;
  }
}

TEST(NvccPrograms, PackBf16RoundsToNearestEven) {
  // 1 + 2^-8 is a tie (rounds down to 1.0), 1 + 3*2^-8 a tie that rounds up to 1 + 2^-6.
  std::vector<float> in = {1.00390625f, 1.01171875f, -2.0f, 65536.0f};
  Launch l(programs(), "pack_bf16");
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(8));
  l.scalar(2);
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(out[0], 0x3F823F80u);  // .x = low half
  EXPECT_EQ(out[1], 0x4780C000u);
}

TEST(NvccPrograms, FaultAndOutputAreDeterministicAcrossWorkers) {
  std::string first_report;
  Launch l(programs(), "fault_in_two_blocks");
  l.buffer(16 * 32 * 4);
  l.buffer(64);
  for (int workers : {1, 2, 5, 16}) {
    LaunchResult r = l.run({16, 1, 1}, {32, 1, 1}, 0, workers);
    ASSERT_EQ(fault_name(r.fault), std::string("IllegalAddress")) << r.report;
    EXPECT_NE(r.report.find("block (5,0,0), thread (3,0,0)"), std::string::npos) << r.report;
    std::string want;
    for (int b = 0; b < 5; ++b) want += "block " + std::to_string(b) + " done\n";
    EXPECT_EQ(r.printf_output, want) << "workers " << workers;
    if (first_report.empty()) first_report = r.report;
    EXPECT_EQ(r.report, first_report);
  }
}

}  // namespace
}  // namespace emu::test
