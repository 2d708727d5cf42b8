// wgmma.mma_async m64nNk32 with 8-bit operands on the engine: E4M3/E5M2 (f32 and f16
// accumulators, imm-scale, mixed formats) and S8/U8 (s32 accumulator, wrapping or .satfinite);
// shared A (swizzled or not) or A in registers; against a host product. Operand bytes and
// register fragments are placed by test-side ISA layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"
#include "warp_mma_ptx.h"
#include "wgmma_harness.h"

namespace {

using emu::FaultKind;
using emu::tc::MmaType;

using isa::fp8_bits;
using isa::fp8_value;

// Runs one wgmma multiply-accumulate per table row on the emulator and checks each of the 64 x n
// results against a product computed here in double. kernel_text turns a row into a PTX kernel.
// The host builds an image of shared memory and packed registers; the kernel copies the image in,
// runs the instruction and stores D, and unpack_acc puts D back into rows and columns. Packing and
// kernel must agree on the registers per thread, so both ask d_regs. A second test checks the
// messages for malformed instructions.
enum class In { E4M3, E5M2, S8, U8 };
const char* name_of(In t) {
  static const char* const kNames[] = {".e4m3", ".e5m2", ".s8", ".u8"};
  return kNames[int(t)];
}
bool is_int(In t) { return t == In::S8 || t == In::U8; }
double value_of(uint8_t b, In t) {
  switch (t) {
    case In::E4M3: return fp8_value(b, false);
    case In::E5M2: return fp8_value(b, true);
    case In::S8: return int8_t(b);
    case In::U8: return b;
  }
  return 0;
}

// With rs set, A comes from registers and a stays empty; the image then holds no A. Integer forms
// take no scales, but their rows keep both at 1 because the host product multiplies by them for
// every type.
struct Case8 {
  int n;
  In a_type, b_type;
  MmaType acc;  // F32, F16 or S32
  bool rs;
  int scale_a, scale_b;  // float forms only
  isa::Placement a, b;
  bool satfinite = false;
};

// Each of the 128 threads holds n / 2 of the 64 x n elements. A 32-bit element fills a register
// and f16 packs two: n = 64 needs 32 registers, or 16 with f16.
int d_regs(const Case8& c) { return c.acc == MmaType::F16 ? c.n / 4 : c.n / 2; }

std::string kernel_text(const Case8& c) {
  const int nd = d_regs(c);
  const bool integer = c.acc == MmaType::S32;
  const std::string shape = "m64n" + std::to_string(c.n) + "k32";
  const std::string types = std::string(c.acc == MmaType::F16 ? ".f16" : integer ? ".s32" : ".f32") + name_of(c.a_type) +
                            name_of(c.b_type) + (c.satfinite ? ".satfinite" : "");
  const std::string scales = integer ? "" : ", " + std::to_string(c.scale_a) + ", " + std::to_string(c.scale_b);
  std::string s = ".visible .entry k8(.param .u64 image, .param .u32 image_bytes, .param .u64 desc_a, .param .u64 desc_b, "
                  ".param .u64 a_regs, .param .u64 d_in, .param .u64 d_out)\n.reqntid 128, 1, 1\n{\n";
  s += "  .reg .pred %p<2>;\n  .reg .b32 %r<16>;\n  .reg .b64 %rd<16>;\n  .reg .b32 %d<128>;\n  .reg .b32 %a<4>;\n";
  s += "  .shared .align 1024 .b8 smem[16384];\n";
  s += "  mov.u32 %r1, %tid.x;\n  ld.param.u64 %rd1, [image];\n  ld.param.u32 %r2, [image_bytes];\n  mov.u32 %r3, smem;\n";
  // Thread t copies 16 bytes at offset 16 t, then steps by 2048, which is 128 threads times 16
  // bytes, so 16384 bytes take 8 rounds without overlap. image_bytes has to be a multiple of 16
  // and no larger than smem.
  s += "  shl.b32 %r4, %r1, 4;\nIN:\n  setp.ge.u32 %p1, %r4, %r2;\n  @%p1 bra IN_DONE;\n  cvt.u64.u32 %rd2, %r4;\n";
  s += "  add.s64 %rd3, %rd1, %rd2;\n  ld.global.v4.u32 {%r5, %r6, %r7, %r8}, [%rd3];\n  add.s32 %r9, %r3, %r4;\n";
  // The barrier holds every thread until the whole image is in place; otherwise the wgmma could
  // read bytes another thread has not copied yet.
  s += "  st.shared.v4.u32 [%r9], {%r5, %r6, %r7, %r8};\n  add.s32 %r4, %r4, 2048;\n  bra.uni IN;\nIN_DONE:\n  bar.sync 0;\n";
  // Descriptors: the start field is relative to the shared array.
  s += "  shr.u32 %r10, %r3, 4;\n  cvt.u64.u32 %rd9, %r10;\n";
  // %rd9 is the address of smem in 16-byte units, the unit of the descriptor's start field, so a
  // plain 64-bit add moves the operand. The 1024-byte alignment means the shift drops nothing.
  s += "  ld.param.u64 %rd10, [desc_a];\n  add.s64 %rd10, %rd10, %rd9;\n  ld.param.u64 %rd11, [desc_b];\n  add.s64 %rd11, %rd11, %rd9;\n";
  s += "  ld.param.u64 %rd4, [d_in];\n  mul.wide.u32 %rd5, %r1, " + std::to_string(4 * nd) + ";\n  add.s64 %rd4, %rd4, %rd5;\n";
  for (int i = 0; i < nd; ++i) s += "  ld.global.b32 %d" + std::to_string(i) + ", [%rd4+" + std::to_string(4 * i) + "];\n";
  s += "  ld.param.u64 %rd6, [a_regs];\n  mul.wide.u32 %rd7, %r1, 16;\n  add.s64 %rd6, %rd6, %rd7;\n";
  s += "  ld.global.v4.b32 {%a0, %a1, %a2, %a3}, [%rd6];\n";
  // The literal 1 after the B descriptor keeps the old contents of D in the sum, which is why the
  // host product starts from d0.
  s += "  wgmma.fence.sync.aligned;\n  wgmma.mma_async.sync.aligned." + shape + types + " " + warp_ptx::vec("%d", 0, nd) + ", " +
       (c.rs ? std::string("{%a0, %a1, %a2, %a3}") : std::string("%rd10")) + ", %rd11, 1" + scales + ";\n";
  // wgmma is asynchronous: the commit closes the group and the wait leaves 0 groups pending. D may
  // not be read before that.
  s += "  wgmma.commit_group.sync.aligned;\n  wgmma.wait_group.sync.aligned 0;\n";
  s += "  ld.param.u64 %rd12, [d_out];\n  add.s64 %rd12, %rd12, %rd5;\n";
  for (int i = 0; i < nd; ++i) s += "  st.global.b32 [%rd12+" + std::to_string(4 * i) + "], %d" + std::to_string(i) + ";\n";
  return s + "  ret;\n}\n";
}

// A K-major operand of 8-bit elements: byte k of row mn is byte k % 2 of the 16-bit element
// (mn, k / 2) of the same placement.
void fill_fp8_operand(std::vector<uint8_t>& image, const isa::Placement& p, int mn, const std::vector<uint8_t>& bytes) {
  // For B, row i is column i of the product. Placements count 16-bit elements, so k = 5 goes to
  // element 2, byte 1. Integer operands come through here too, since only the byte matters.
  for (int i = 0; i < mn; ++i)
    for (int k = 0; k < 32; ++k) image[isa::element_address(p, uint32_t(i), uint32_t(k / 2)) + k % 2] = bytes[i * 32 + k];
}

// Accumulator register e of thread t holds D[row][col] (isa::fragment); raw 32-bit values.
std::vector<uint32_t> pack_acc(const Case8& c, const std::vector<uint32_t>& d) {
  const int nd = d_regs(c);
  // The registers start at zero because f16 halves are ORed in: element 3 lands in bits 16-31 of
  // register 1.
  std::vector<uint32_t> regs(128 * nd, 0);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < c.n / 2; ++e) {
      int row, col;
      isa::fragment(t, e, &row, &col);
      if (c.acc == MmaType::F16) regs[t * nd + e / 2] |= (d[row * c.n + col] & 0xFFFF) << (16 * (e % 2));
      else regs[t * nd + e] = d[row * c.n + col];
    }
  return regs;
}

std::vector<uint32_t> unpack_acc(const Case8& c, const std::vector<uint32_t>& regs) {
  const int nd = d_regs(c);
  std::vector<uint32_t> d(64 * c.n);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < c.n / 2; ++e) {
      int row, col;
      isa::fragment(t, e, &row, &col);
      d[row * c.n + col] = c.acc == MmaType::F16 ? (regs[t * nd + e / 2] >> (16 * (e % 2))) & 0xFFFF : regs[t * nd + e];
    }
  return d;
}

TEST(Wgmma8Bit, MatchesTheHostProduct) {
  const Case8 cases[] = {
      {64, In::E4M3, In::E4M3, MmaType::F32, false, 1, 1, {0, 16, 1024, 128, false}, {8192, 16, 1024, 128, false}},
      {32, In::E5M2, In::E4M3, MmaType::F16, false, -1, 1, {0, 128, 256, 0, false}, {4096, 128, 256, 0, false}},
      {128, In::E4M3, In::E5M2, MmaType::F32, true, 1, 1, {}, {0, 16, 1024, 128, false}},
      {16, In::E5M2, In::E5M2, MmaType::F32, false, 1, -1, {0, 16, 512, 64, false}, {4096, 128, 256, 0, false}},
      {64, In::E4M3, In::E4M3, MmaType::F16, true, -1, -1, {}, {0, 16, 512, 32, false}},
      {64, In::S8, In::S8, MmaType::S32, false, 1, 1, {0, 16, 1024, 128, false}, {8192, 16, 1024, 128, false}},
      {32, In::U8, In::S8, MmaType::S32, true, 1, 1, {}, {0, 128, 256, 0, false}, true},
      {64, In::S8, In::U8, MmaType::S32, false, 1, 1, {0, 16, 512, 64, false}, {4096, 16, 512, 64, false}, true},
      {8, In::U8, In::U8, MmaType::S32, true, 1, 1, {}, {0, 16, 256, 32, false}},
  };
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> small(-8, 8), init(-40, 40), byte(0, 255);
  for (const auto& c : cases) {
    SCOPED_TRACE("n" + std::to_string(c.n) + (c.rs ? " rs" : " ss") + name_of(c.a_type) + name_of(c.b_type) +
                 (c.satfinite ? ".satfinite" : ""));
    std::string error;
    auto module = emu::load_module(warp_ptx::header() + kernel_text(c), &error);
    ASSERT_NE(module, nullptr) << error;
    // Floats: halves from -4 to 4, exact in both formats, products and sums exact in f16 and
    // f32. Integers: any byte.
    const auto random_byte = [&](In t) { return is_int(t) ? uint8_t(byte(rng)) : fp8_bits(small(rng) * 0.5, t == In::E5M2); };
    std::vector<uint8_t> a(64 * 32), b(size_t(c.n) * 32);  // a[m * 32 + k], b[j * 32 + k]
    for (auto& v : a) v = random_byte(c.a_type);
    for (auto& v : b) v = random_byte(c.b_type);
    std::vector<uint32_t> d0(size_t(64) * c.n);
    std::vector<double> d0_value(d0.size());
    for (size_t i = 0; i < d0.size(); ++i) {
      const int v = init(rng);
      // The unsigned multiply wraps modulo 2^32 and spreads the small draws over the s32 range: v
      // = 1 gives 2654435761, which reads as -1640531535. d0_value feeds the host product, d0 the
      // registers.
      d0_value[i] = c.acc == MmaType::S32 ? double(int32_t(uint32_t(v) * 2654435761u)) : v;
      d0[i] = c.acc == MmaType::S32 ? uint32_t(int32_t(d0_value[i]))
              : c.acc == MmaType::F16 ? isa::f16_bits(float(v)) : std::bit_cast<uint32_t>(float(v));
    }
    if (c.acc == MmaType::S32) {
      // D[0][0] = INT32_MAX - 5 plus a large positive sum, D[1][1] = INT32_MIN + 5 plus a
      // large negative one (when an operand is signed): they clamp, or wrap without .satfinite.
      const bool a_signed = c.a_type == In::S8;
      // Rows 0 and 1 of A and columns 0 and 1 of B become constant. For s8 x s8 the sums gain 32 *
      // 127 * 127 = 516128 and 32 * -128 * 127 = -520192.
      for (int k = 0; k < 32; ++k) {
        a[k] = a_signed ? 0x7F : 0xFF;
        a[32 + k] = a_signed ? 0x80 : 0xFF;
        b[k] = c.b_type == In::S8 ? 0x7F : 0xFF;
        // The negative sum needs exactly one negative factor. A signed A already gives -128 in row
        // 1, so B stays positive; with an unsigned A, B supplies 0x80, which is -128 as s8 but 128
        // as u8.
        b[32 + k] = a_signed ? (c.b_type == In::S8 ? 0x7F : 0xFF) : 0x80;
      }
      d0_value[0] = INT32_MAX - 5, d0[0] = uint32_t(INT32_MAX - 5);
      d0_value[c.n + 1] = INT32_MIN + 5, d0[c.n + 1] = uint32_t(INT32_MIN + 5);
    }
    std::vector<uint8_t> image(16384, 0);
    if (!c.rs) fill_fp8_operand(image, c.a, 64, a);
    fill_fp8_operand(image, c.b, c.n, b);
    // Register A: thread t (warp w, lane 4g + q), register r, byte j holds
    // A[16w + g + 8 (r % 2)][16 (r / 2) + 4q + j].
    std::vector<uint32_t> a_regs(128 * 4, 0);
    for (int t = 0; t < 128; ++t)
      for (int r = 0; r < 4; ++r)
        for (int j = 0; j < 4; ++j) {
          // For example t = 37, r = 3, j = 2 gives w = 1, g = 1, q = 1, so row 16 + 1 + 8 = 25 and
          // column 16 + 4 + 2 = 22; the byte goes to bits 16-23.
          const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * (r % 2), col = 16 * (r / 2) + 4 * (t % 4) + j;
          a_regs[t * 4 + r] |= uint32_t(a[row * 32 + col]) << (8 * j);
        }
    const auto d_in = pack_acc(c, d0);
    std::vector<uint32_t> d_out(d_in.size(), 0xdeadbeefu);
    const auto r = runner::launch(*module, "k8", {1, 1, 1}, {128, 1, 1},
                                  {runner::address(image), image.size(), isa::encode_descriptor(c.a),
                                   isa::encode_descriptor(c.b), runner::address(a_regs), runner::address(d_in),
                                   runner::address(d_out)},
                                  {runner::buffer(image), runner::buffer(a_regs), runner::buffer(d_in), runner::buffer(d_out)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    const auto d = unpack_acc(c, d_out);
    bool clamped_high = false, clamped_low = false;
    for (int m = 0; m < 64; ++m)
      for (int j = 0; j < c.n; ++j) {
        // Double is exact for the integer cases: the products add at most 32 * 255 * 255 = 2080800
        // to an s32 start value, far below 2^53.
        double expected = d0_value[m * c.n + j];
        for (int k = 0; k < 32; ++k)
          expected += c.scale_a * value_of(a[m * 32 + k], c.a_type) * c.scale_b * value_of(b[j * 32 + k], c.b_type);
        const uint32_t got = d[m * c.n + j];
        if (c.acc == MmaType::S32) {
          // 64 bits let the sum pass the s32 limits first. Without .satfinite the cast to uint32_t
          // wraps: 2147483642 + 516128 = 2147999770 has the bits of -2146967526.
          int64_t want = int64_t(expected);
          if (c.satfinite) {
            clamped_high |= want > INT32_MAX;
            clamped_low |= want < INT32_MIN;
            want = std::clamp<int64_t>(want, INT32_MIN, INT32_MAX);
          }
          ASSERT_EQ(got, uint32_t(want)) << "row " << m << " col " << j;
        } else if (c.acc == MmaType::F16) {
          // Floats are compared as values, not bits, so +0 and -0 count as equal.
          ASSERT_EQ(isa::f16_value(uint16_t(got)), float(expected)) << "row " << m << " col " << j;
        } else {
          ASSERT_EQ(std::bit_cast<float>(got), float(expected)) << "row " << m << " col " << j;
        }
      }
    // Checks the test data: if the sums stayed in range, the case would pass without exercising
    // the clamp.
    if (c.satfinite) EXPECT_TRUE(clamped_high && clamped_low) << "the sums did not leave the s32 range both ways";
  }
}

TEST(Wgmma8Bit, BadFormsFailToLoad) {
  // message is a piece of the expected error. The fp8 form counts six operands (D, A, B, the 1 and
  // two scales) and the first row passes eight; the s8/u8 form counts four and is given six.
  const struct {
    const char* inst;
    const char* message;
  } kCases[] = {
      {"wgmma.mma_async.sync.aligned.m64n8k32.f32.e4m3.e4m3 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1, 0, 0;", "expects 6 operands"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.f32.e4m3.bf16 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1;", ".e4m3/.e5m2"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.f32.bf16.bf16 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1;", ".s32 with .s8/.u8"},
      {"wgmma.mma_async.sync.aligned.m64n8k16.f32.e4m3.e4m3 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1, 0, 0;", "supported types"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.bf16.e4m3.e4m3 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1;", ".f32 or .f16"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.s32.s8.s8 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1, 1, 1;", "expects 4 operands"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.f32.s8.s8 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1;", ".s32 with .s8/.u8"},
      {"wgmma.mma_async.sync.aligned.m64n8k32.s32.s8.e4m3 {%f0, %f1, %f2, %f3}, %rd0, %rd1, 1;", "accumulate into .f32 or .f16"},
  };
  for (const auto& c : kCases) {
    const std::string text = warp_ptx::header() + ".visible .entry k()\n{\n  .reg .f32 %f<8>;\n  .reg .b64 %rd<2>;\n  " + c.inst + "\n  ret;\n}\n";
    std::string error;
    EXPECT_EQ(emu::load_module(text, &error), nullptr) << c.inst;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.inst << ": " << error;
  }
}

}  // namespace
