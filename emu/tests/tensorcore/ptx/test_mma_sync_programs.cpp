// mma.sync on the engine: for every supported shape and type combination, lanes load
// registers built from the ISA's fragment figures (transcribed below, independently of the
// emulator), and every lane's every result register is checked against a host product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"
#include "warp_mma_ptx.h"

namespace {

using emu::FaultKind;

// Where element i of a lane's fragment sits (g = lane / 4, t = lane % 4), in the ISA's terms:
// elements are numbered across the whole fragment and packed into registers low bits first.
using Coord = std::function<void(int g, int t, int i, int* row, int* col)>;

// TF32 is kept apart from F32 although both fill a 32-bit register, because decode drops its low
// mantissa bits.
enum class Ty { F16, BF16, TF32, F32, F64, S8, U8, S32, E4M3, E5M2 };
// Width of one element as it lies in a register. Types not named here fall through to 32, so a new
// narrow type must be added or pack and module_text will count its registers wrongly.
int bits_of(Ty t) {
  return t == Ty::F16 || t == Ty::BF16 ? 16 : t == Ty::S8 || t == Ty::U8 || t == Ty::E4M3 || t == Ty::E5M2 ? 8 : t == Ty::F64 ? 64 : 32;
}

// ISA figures for mma.sync.
const Coord kA16x16_16bit = [](int g, int t, int i, int* r, int* c) {
  *r = (i < 2 || (i >= 4 && i < 6)) ? g : g + 8;
  *c = t * 2 + (i & 1) + (i >= 4 ? 8 : 0);
};
// Lane 5 has g = 1 and t = 1, so its four elements are (1,2), (1,3), (9,2) and (9,3): two K
// neighbours share a register, and the second register sits eight rows lower.
const Coord kA16x8_16bit = [](int g, int t, int i, int* r, int* c) { *r = i < 2 ? g : g + 8, *c = t * 2 + (i & 1); };
// For B the row is the K index and the column the N index, so a register again holds K neighbours.
// Lane 5 gets rows 2, 3, 10 and 11 of column 1.
const Coord kB16x8_16bit = [](int g, int t, int i, int* r, int* c) { *r = t * 2 + (i & 1) + (i >= 2 ? 8 : 0), *c = g; };
const Coord kB8x8_16bit = [](int g, int t, int i, int* r, int* c) { *r = t * 2 + i, *c = g; };
const Coord kC16x8 = [](int g, int t, int i, int* r, int* c) { *r = i < 2 ? g : g + 8, *c = t * 2 + (i & 1); };
// With one element per register the order differs from the 16-bit figure: the row alternates
// first, then K advances by 4. Lane 5 gets (1,1), (9,1), (1,5) and (9,5).
const Coord kA16x8_tf32 = [](int g, int t, int i, int* r, int* c) { *r = i % 2 == 0 ? g : g + 8, *c = i < 2 ? t : t + 4; };
const Coord kA16x4_tf32 = [](int g, int t, int i, int* r, int* c) { *r = i == 0 ? g : g + 8, *c = t; };
const Coord kB4x8_tf32 = [](int g, int t, int, int* r, int* c) { *r = t, *c = g; };
const Coord kB8x8_tf32 = [](int g, int t, int i, int* r, int* c) { *r = i == 0 ? t : t + 4, *c = g; };
// Four K neighbours fill one register, so i & 3 selects the byte and i < 4 tells the first
// register from the second.
const Coord kA16x16_8bit = [](int g, int t, int i, int* r, int* c) { *r = i < 4 ? g : g + 8, *c = t * 4 + (i & 3); };
const Coord kB16x8_8bit = [](int g, int t, int i, int* r, int* c) { *r = t * 4 + i, *c = g; };
const Coord kA16x32_8bit = [](int g, int t, int i, int* r, int* c) {
  *r = (i < 4 || (i >= 8 && i < 12)) ? g : g + 8;
  *c = t * 4 + (i & 3) + (i >= 8 ? 16 : 0);
};
// Lane 5 gets rows 4 to 7 of column 1 in its first register and rows 20 to 23 in its second.
const Coord kB32x8_8bit = [](int g, int t, int i, int* r, int* c) { *r = t * 4 + (i & 3) + (i >= 4 ? 16 : 0), *c = g; };
// f64 m16n8k16: the tf32 pattern continued over K (a0..a7, b0..b3).
const Coord kA16x16_f64 = [](int g, int t, int i, int* r, int* c) { *r = i % 2 == 0 ? g : g + 8, *c = t + 4 * (i / 2); };
const Coord kB16x8_f64 = [](int g, int t, int i, int* r, int* c) { *r = t + 4 * i, *c = g; };
// With M = 8, g alone covers the rows, and 8 x 4 elements over 32 lanes leave one per lane, so the
// element index is unused.
const Coord kA8x4_f64 = [](int g, int t, int, int* r, int* c) { *r = g, *c = t; };
const Coord kB4x8_f64 = [](int g, int t, int, int* r, int* c) { *r = t, *c = g; };
const Coord kC8x8_f64 = [](int g, int t, int i, int* r, int* c) { *r = g, *c = t * 2 + i; };

// The types stand in the order A, B, C, D, while the instruction suffix names D, A, B, C:
// f32.f16.f16.f16 is written F16, F16, F16, F32 in the table.
struct MmaCase {
  const char* inst;
  int m, n, k;
  Ty a, b, c, d;
  Coord ca, cb, cc;  // D uses the C layout
  bool satfinite = false;
};

// bits is what the lanes load and value is the same element decoded for the host product, so the
// two must change together. The expected D carries bits only, since pack does not read value.
struct Operand {
  int rows, cols;
  Ty type;
  std::vector<uint64_t> bits;  // raw element bits, row-major
  std::vector<double> value;
};

// A double holds the finite values of all these formats exactly, so decoding adds no rounding to
// the host product.
double decode(uint64_t bits, Ty t) {
  switch (t) {
    case Ty::F16: return isa::f16_value(uint16_t(bits));
    // bfloat16 is the upper half of a binary32, so the shift yields the float without rounding.
    case Ty::BF16: return std::bit_cast<float>(uint32_t(bits) << 16);
    case Ty::TF32: return std::bit_cast<float>(uint32_t(bits) & 0xFFFFE000u);  // low 13 bits ignored
    case Ty::F32: return std::bit_cast<float>(uint32_t(bits));
    case Ty::F64: return std::bit_cast<double>(bits);
    case Ty::S8: return int8_t(bits);
    case Ty::U8: return uint8_t(bits);
    // Narrowing to 32 bits before the signed cast recovers the sign: 0x80000005 becomes
    // -2147483643.
    case Ty::S32: return int32_t(uint32_t(bits));
    case Ty::E4M3: return isa::fp8_value(uint8_t(bits), false);
    case Ty::E5M2: return isa::fp8_value(uint8_t(bits), true);
  }
  return 0;
}

// Draws raw bits suited to the type and decodes them right away, so bits and value agree. The
// generator is shared by reference, which means that inserting a case changes the data of the
// cases after it.
Operand random_operand(int rows, int cols, Ty t, bool accumulator, std::mt19937& rng) {
  Operand o{rows, cols, t, {}, {}};
  // Small integers keep the sums exact even in f16: with K = 16 the largest is 16 * 4 * 4 + 50 =
  // 306, far below 2048, up to which f16 holds every integer.
  std::uniform_int_distribution<int> small(accumulator ? -50 : -4, accumulator ? 50 : 4);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_real_distribution<double> real(-1, 1);
  for (int i = 0; i < rows * cols; ++i) {
    uint64_t b = 0;
    switch (t) {
      case Ty::F16: b = isa::f16_bits(float(small(rng))); break;
      case Ty::BF16: b = isa::bf16_bits(float(small(rng))); break;
      // Multiples of 0.25 up to 1 have zeros in their low 13 bits, so the random bits ORed in
      // there are pure noise: decode masks them, and an engine that used them could miss the
      // expected sum.
      case Ty::TF32: b = std::bit_cast<uint32_t>(float(small(rng)) * 0.25f) | (any(rng) & 0x1FFF); break;
      case Ty::F32: b = std::bit_cast<uint32_t>(float(small(rng))); break;
      // Full-precision fractions make rounding matter, so the f64 cases also check the order and
      // the fusing of the additions.
      case Ty::F64: b = std::bit_cast<uint64_t>(real(rng)); break;
      // All 256 byte values are allowed, because integer sums stay exact whatever their size.
      case Ty::S8: case Ty::U8: b = any(rng) & 0xFF; break;
      case Ty::S32: b = any(rng); break;
      // Halves from -2 to 2 are exactly representable in both FP8 formats, so fp8_bits finds a
      // byte for each of them.
      case Ty::E4M3: case Ty::E5M2: b = isa::fp8_bits(small(rng) * 0.5, t == Ty::E5M2); break;
    }
    o.bits.push_back(b);
    o.value.push_back(decode(b, t));
  }
  return o;
}

// Packs operand elements into lane registers through the ISA layout: slot[lane * 16 + first + reg].
void pack(const Operand& o, const Coord& coord, int first, std::vector<uint64_t>* slots, int* regs) {
  // per is the number of elements in one register. A 64-bit element takes one slot, just as a
  // 32-bit one does.
  const int w = bits_of(o.type), per = w >= 32 ? 1 : 32 / w;
  // The 32 lanes share the operand evenly. A 16 x 16 f16 operand gives 256 / 32 = 8 elements per
  // lane, and at two per register that makes 4 registers.
  const int elems = o.rows * o.cols / 32;
  *regs = elems / per;
  for (int lane = 0; lane < 32; ++lane)
    for (int i = 0; i < elems; ++i) {
      int r, c;
      coord(lane / 4, lane % 4, i, &r, &c);
      // Shifting a 64-bit one by 64 is undefined, hence the separate mask for f64. Elements are
      // ORed into place, so the slots must be zero before pack runs.
      const uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
      (*slots)[lane * 16 + first + i / per] |= (o.bits[r * o.cols + c] & mask) << ((i % per) * w);
    }
}

// A case's position in this table is also its kernel's name: module_text emits mma_<index> and the
// test launches the same index. The f64 rows with M = 16 and K of 4 or 8 reuse the tf32 figures,
// as both types put one element in a register.
const std::vector<MmaCase>& cases() {
  static const std::vector<MmaCase> kCases = {
      {"mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32", 16, 8, 16, Ty::F16, Ty::F16, Ty::F32, Ty::F32, kA16x16_16bit, kB16x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16", 16, 8, 16, Ty::F16, Ty::F16, Ty::F16, Ty::F16, kA16x16_16bit, kB16x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f16", 16, 8, 16, Ty::F16, Ty::F16, Ty::F16, Ty::F32, kA16x16_16bit, kB16x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32", 16, 8, 16, Ty::BF16, Ty::BF16, Ty::F32, Ty::F32, kA16x16_16bit, kB16x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32", 16, 8, 8, Ty::F16, Ty::F16, Ty::F32, Ty::F32, kA16x8_16bit, kB8x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k8.row.col.f16.f16.f16.f32", 16, 8, 8, Ty::F16, Ty::F16, Ty::F32, Ty::F16, kA16x8_16bit, kB8x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k8.row.col.f32.bf16.bf16.f32", 16, 8, 8, Ty::BF16, Ty::BF16, Ty::F32, Ty::F32, kA16x8_16bit, kB8x8_16bit, kC16x8},
      {"mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32", 16, 8, 8, Ty::TF32, Ty::TF32, Ty::F32, Ty::F32, kA16x8_tf32, kB8x8_tf32, kC16x8},
      {"mma.sync.aligned.m16n8k4.row.col.f32.tf32.tf32.f32", 16, 8, 4, Ty::TF32, Ty::TF32, Ty::F32, Ty::F32, kA16x4_tf32, kB4x8_tf32, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32", 16, 8, 16, Ty::S8, Ty::S8, Ty::S32, Ty::S32, kA16x16_8bit, kB16x8_8bit, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.satfinite.s32.u8.s8.s32", 16, 8, 16, Ty::U8, Ty::S8, Ty::S32, Ty::S32, kA16x16_8bit, kB16x8_8bit, kC16x8, true},
      {"mma.sync.aligned.m16n8k32.row.col.s32.u8.u8.s32", 16, 8, 32, Ty::U8, Ty::U8, Ty::S32, Ty::S32, kA16x32_8bit, kB32x8_8bit, kC16x8},
      {"mma.sync.aligned.m16n8k32.row.col.s32.s8.u8.s32.satfinite", 16, 8, 32, Ty::S8, Ty::U8, Ty::S32, Ty::S32, kA16x32_8bit, kB32x8_8bit, kC16x8, true},
      {"mma.sync.aligned.m16n8k32.row.col.f32.e4m3.e5m2.f32", 16, 8, 32, Ty::E4M3, Ty::E5M2, Ty::F32, Ty::F32, kA16x32_8bit, kB32x8_8bit, kC16x8},
      {"mma.sync.aligned.m16n8k32.row.col.f16.e5m2.e4m3.f16", 16, 8, 32, Ty::E5M2, Ty::E4M3, Ty::F16, Ty::F16, kA16x32_8bit, kB32x8_8bit, kC16x8},
      {"mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64", 8, 8, 4, Ty::F64, Ty::F64, Ty::F64, Ty::F64, kA8x4_f64, kB4x8_f64, kC8x8_f64},
      {"mma.sync.aligned.m16n8k4.row.col.f64.f64.f64.f64", 16, 8, 4, Ty::F64, Ty::F64, Ty::F64, Ty::F64, kA16x4_tf32, kB4x8_tf32, kC16x8},
      {"mma.sync.aligned.m16n8k8.row.col.rn.f64.f64.f64.f64", 16, 8, 8, Ty::F64, Ty::F64, Ty::F64, Ty::F64, kA16x8_tf32, kB8x8_tf32, kC16x8},
      {"mma.sync.aligned.m16n8k16.row.col.f64.f64.f64.f64", 16, 8, 16, Ty::F64, Ty::F64, Ty::F64, Ty::F64, kA16x16_f64, kB16x8_f64, kC16x8},
  };
  return kCases;
}

// Host result of one element: the same arithmetic the ISA defines for the type family.
uint64_t expected_bits(const MmaCase& mc, const Operand& a, const Operand& b, const Operand& c, int i, int j) {
  // C is the starting value and K ascends, with one rounding per fused step. The results are
  // compared bit for bit, so reordering the loop or splitting multiply and add would change the
  // expected value.
  if (mc.a == Ty::F64) {
    double acc = c.value[i * mc.n + j];
    for (int k = 0; k < mc.k; ++k) acc = std::fma(a.value[i * mc.k + k], b.value[k * mc.n + j], acc);
    return std::bit_cast<uint64_t>(acc);
  }
  if (mc.d == Ty::S32) {
    // 64 bits leave ample room: 32 products of at most 255 * 255 add about two million to a 32-bit
    // start. The clamp can therefore act once on the full sum, not on partial ones.
    int64_t acc = int64_t(c.value[i * mc.n + j]);
    for (int k = 0; k < mc.k; ++k) acc += int64_t(a.value[i * mc.k + k]) * int64_t(b.value[k * mc.n + j]);
    if (mc.satfinite) acc = std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX);
    // Without the clamp this conversion keeps the low 32 bits, which is the wrapped result. The
    // upper half of the returned word is zero.
    return uint32_t(acc);
  }
  double acc = c.value[i * mc.n + j];  // small integers, halves and quarters: exact in every format
  for (int k = 0; k < mc.k; ++k) acc += a.value[i * mc.k + k] * b.value[k * mc.n + j];
  return mc.d == Ty::F16 ? isa::f16_bits(float(acc)) : std::bit_cast<uint32_t>(float(acc));
}

// Puts all the cases into one module, one kernel each, so that the test loads it just once.
std::string module_text() {
  std::string text = warp_ptx::header();
  for (size_t i = 0; i < cases().size(); ++i) {
    const MmaCase& c = cases()[i];
    // Must give the same register count that pack reports: an 8-bit 16 x 32 operand is 512 / 32 =
    // 16 elements per lane, or 4 registers.
    const auto regs = [&](int rows, int cols, Ty t) {
      const int w = bits_of(t);
      return rows * cols / 32 / (w >= 32 ? 1 : 32 / w);
    };
    text += warp_ptx::register_mma_kernel("mma_" + std::to_string(i), c.inst, regs(c.m, c.k, c.a), regs(c.k, c.n, c.b),
                                          regs(c.m, c.n, c.c), regs(c.m, c.n, c.d), c.a == Ty::F64);
  }
  return text;
}

// Each case goes through the same path: random operands, packing by the ISA figures, launch, then
// the host product packed by the C figure and compared register by register. A wrong lane,
// register or half-word thus shows up as well as wrong arithmetic.
TEST(MmaSync, EveryLaneAndRegisterMatchesTheIsaLayout) {
  std::string error;
  auto module = emu::load_module(module_text(), &error);
  ASSERT_NE(module, nullptr) << error;
  std::mt19937 rng(11);
  for (size_t ci = 0; ci < cases().size(); ++ci) {
    const MmaCase& mc = cases()[ci];
    SCOPED_TRACE(mc.inst);
    Operand a = random_operand(mc.m, mc.k, mc.a, false, rng);
    Operand b = random_operand(mc.k, mc.n, mc.b, false, rng);
    Operand c = random_operand(mc.m, mc.n, mc.c, true, rng);
    if (mc.satfinite) {
      // D[0][0] = large positive sum past INT32_MAX, D[1][1] = negative sum past INT32_MIN.
      const auto set = [](Operand& o, int i, uint64_t bits) { o.bits[i] = bits, o.value[i] = decode(bits, o.type); };
      // In both satfinite cases exactly one operand is signed. The negative product needs that one
      // at -128, so the signedness of A decides which side receives 0x80.
      const bool a_signed = mc.a == Ty::S8;
      const uint64_t a_max = a_signed ? 0x7F : 0xFF, b_max = mc.b == Ty::S8 ? 0x7F : 0xFF;
      // This fills rows 0 and 1 of A and columns 0 and 1 of B. For u8 by s8 with K = 16, D[0][0]
      // gains 16 * 255 * 127 = 518160 on a start 15 below INT32_MAX, and D[1][1] gains 16 * 255 *
      // -128 = -522240 on a start 5 above INT32_MIN.
      for (int k = 0; k < mc.k; ++k) {
        set(a, k, a_max);
        set(a, mc.k + k, a_signed ? 0x80 : 0xFF);
        set(b, k * mc.n, b_max);
        set(b, k * mc.n + 1, a_signed ? b_max : 0x80);
      }
      set(c, 0, 0x7FFFFFF0u);
      set(c, mc.n + 1, 0x80000005u);
    }
    // Sixteen slots per lane are just enough: f64 m16n8k16 needs 8 for A, 4 for B and 4 for C. The
    // input starts at zero because pack ORs into it, and the output pattern exposes registers the
    // kernel left unwritten.
    std::vector<uint64_t> in(32 * 16, 0), out(32 * 16, 0xdeadbeefdeadbeefull);
    // Each pack call sets the count that places the next operand, so A, B and C have to be packed
    // in this order.
    int na, nb, nc, nd;
    pack(a, mc.ca, 0, &in, &na);
    pack(b, mc.cb, na, &in, &nb);
    pack(c, mc.cc, na + nb, &in, &nc);
    const auto r = runner::launch(*module, "mma_" + std::to_string(ci), {1, 1, 1}, {32, 1, 1},
                                  {runner::address(in), runner::address(out)}, {runner::buffer(in), runner::buffer(out)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    Operand d{mc.m, mc.n, mc.d, std::vector<uint64_t>(mc.m * mc.n), {}};
    for (int i = 0; i < mc.m; ++i)
      for (int j = 0; j < mc.n; ++j) d.bits[i * mc.n + j] = expected_bits(mc, a, b, c, i, j);
    std::vector<uint64_t> want(32 * 16, 0);
    pack(d, mc.cc, 0, &want, &nd);
    // For results of 32 bits or less only the low half of each 64-bit slot is compared.
    const uint64_t mask = bits_of(mc.d) == 64 ? ~0ull : 0xFFFFFFFFull;
    for (int lane = 0; lane < 32; ++lane)
      for (int reg = 0; reg < nd; ++reg)
        ASSERT_EQ(out[lane * 16 + reg] & mask, want[lane * 16 + reg]) << "lane " << lane << " D register " << reg;
    if (mc.satfinite) {
      // The clamped sums are really at the limits (the case is not vacuous).
      bool high = false, low = false;
      for (uint64_t v : d.bits) high |= v == 0x7FFFFFFFu, low |= v == 0x80000000u;
      EXPECT_TRUE(high && low);
    }
  }
}

// Without .satfinite an s32 overflow wraps.
TEST(MmaSync, IntegerOverflowWrapsWithoutSatfinite) {
  std::string error;
  // The counts are those of the 8-bit m16n8k16 form: A has 256 / 32 / 4 = 2 registers, B has 1,
  // and C and D have 4 each.
  auto module = emu::load_module(warp_ptx::header() + warp_ptx::register_mma_kernel(
                                     "wrap", "mma.sync.aligned.m16n8k16.row.col.s32.u8.u8.s32", 2, 1, 4, 4, false),
                                 &error);
  ASSERT_NE(module, nullptr) << error;
  std::vector<uint64_t> in(32 * 16, 0), out(32 * 16, 0);
  // Slots 0 and 1 are A, 2 is B and 3 to 6 are C. With uniform operands the fragment layout plays
  // no part, so only the arithmetic is tested.
  for (int lane = 0; lane < 32; ++lane) {
    in[lane * 16 + 0] = in[lane * 16 + 1] = 0xFFFFFFFF;  // A = 255 everywhere
    in[lane * 16 + 2] = 0xFFFFFFFF;                      // B = 255 everywhere
    for (int r = 0; r < 4; ++r) in[lane * 16 + 3 + r] = 0x7FFFFFFF;
  }
  const auto r = runner::launch(*module, "wrap", {1, 1, 1}, {32, 1, 1}, {runner::address(in), runner::address(out)},
                                {runner::buffer(in), runner::buffer(out)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // The sum is formed in 64 bits to avoid signed overflow on the host, then cut to 32: 0x7FFFFFFF
  // + 0xFE010 gives 0x800FE00F, a negative s32.
  const uint32_t want = uint32_t(int64_t(0x7FFFFFFF) + 16 * 255 * 255);
  for (int lane = 0; lane < 32; ++lane)
    for (int reg = 0; reg < 4; ++reg) ASSERT_EQ(uint32_t(out[lane * 16 + reg]), want) << lane;
}

// Lanes 0 to 15 branch past the instruction, so only half of the warp reaches mma.sync.
TEST(MmaSync, DivergedWarpIsAHazard) {
  const std::string text = warp_ptx::header() + R"(
.visible .entry diverged(.param .u64 out)
{
  .reg .b32 %r<16>;
  .reg .pred %p<2>;
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, 0;
  setp.lt.u32 %p1, %r0, 16;
  @%p1 bra SKIP;
  mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32 {%r2, %r3, %r4, %r5}, {%r1, %r1}, {%r1}, {%r1, %r1, %r1, %r1};
SKIP:
  ret;
}
)";
  std::string error;
  auto module = emu::load_module(text, &error);
  ASSERT_NE(module, nullptr) << error;
  // The kernel never touches this buffer, but it declares one parameter and launch rejects an
  // argument list of another length.
  std::vector<uint32_t> out(4);
  const auto r = runner::launch(*module, "diverged", {1, 1, 1}, {32, 1, 1}, {runner::address(out)}, {runner::buffer(out)});
  EXPECT_EQ(r.fault, FaultKind::Hazard);
  EXPECT_NE(r.report.find("mma.sync"), std::string::npos) << r.report;
}

TEST(MmaSync, BadFormsFailToLoadWithTheirLine) {
  // message is a fragment that must occur in the loader's error, so rewording an error there can
  // fail this table.
  const struct {
    const char* inst;
    const char* message;
  } kCases[] = {
      {"mma.sync.aligned.m16n8k16.col.row.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", ".row.col"},
      {"mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", "A needs a vector of 4"},
      {"mma.sync.aligned.m16n8k16.row.col.f16.bf16.bf16.f16 {%r0, %r1}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1};", "type combination"},
      {"mma.sync.aligned.m16n8k32.row.col.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", "type combination"},
      {"mma.sync.aligned.m16n8k8.row.col.satfinite.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5}, {%r8}, {%r0, %r1, %r2, %r3};", "satfinite"},
      {"mma.sync.aligned.m8n8k4.row.col.f64.f64.f64.f64 {%r0, %r1}, {%r4}, {%r8}, {%r0, %r1};", "64-bit registers"},
      {"mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6, %r7}, {%r8, 1}, {%r0, %r1, %r2, %r3};", "registers"},
      {"mma.sync.aligned.m16n8k32.row.col.f16.e4m3.e4m3.f32 {%r0, %r1}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", "type combination"},
      {"mma.sync.aligned.m16n8k16.row.col.f32.e4m3.e4m3.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5}, {%r8}, {%r0, %r1, %r2, %r3};", "type combination"},
      {"mma.sync.aligned.m16n8k4.row.col.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4}, {%r8}, {%r0, %r1, %r2, %r3};", "type combination"},
      {"mma.sync.aligned.m16n8k64.row.col.s32.s4.s4.s32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", "shapes"},
      {"mma.sync.m16n8k16.row.col.f32.f16.f16.f32 {%r0, %r1, %r2, %r3}, {%r4, %r5, %r6, %r7}, {%r8, %r9}, {%r0, %r1, %r2, %r3};", ".sync.aligned"},
  };
  for (const auto& c : kCases) {
    const std::string text = warp_ptx::header() + ".visible .entry k()\n{\n  .reg .b32 %r<16>;\n  " + c.inst + "\n  ret;\n}\n";
    std::string error;
    auto module = emu::load_module(text, &error);
    // EXPECT rather than ASSERT lets the remaining forms run after one fails.
    EXPECT_EQ(module, nullptr) << c.inst;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.inst << ": " << error;
    EXPECT_NE(error.find("line 7"), std::string::npos) << error;
  }
}

}  // namespace
