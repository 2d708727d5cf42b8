// wmma on the engine: load A, B and C from memory (row- or column-major, padded strides;
// global, generic or shared addresses), multiply-accumulate, store D, and compare with a host
// product; the documented fragment mapping; and the misuse the engine must report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"
#include "warp_mma_ptx.h"

namespace {

using emu::FaultKind;

// Runs wmma loads, multiply-accumulates and stores on the emulator for one warp of 32 lanes. For
// each table row the main test fills A, B and C, has kernel_text write a kernel for that shape,
// layout and address space, launches it, and compares D with expected(). A Matrix keeps the raw
// bits in padded memory for the kernel and a double per element for the host product, so set()
// takes both. The other tests check which element each fragment register receives, which fault a
// misused load raises, and which malformed instructions the loader rejects.
enum class Ty { F16, BF16, TF32, F32, F64, S8, U8, S32 };
// Generic leaves the space off the instruction but gets the same global addresses as Global.
// Shared makes the kernel copy the operands into a shared array and D back out.
enum class Mem { Global, Generic, Shared };

const char* name_of(Ty t) {
  static const char* const kNames[] = {"f16", "bf16", "tf32", "f32", "f64", "s8", "u8", "s32"};
  return kNames[int(t)];
}
int size_of(Ty t) { return t == Ty::F16 || t == Ty::BF16 ? 2 : t == Ty::S8 || t == Ty::U8 ? 1 : t == Ty::F64 ? 8 : 4; }
// Registers of a fragment as PTX declares them (f16 A/B: always 8).
int regs_of(int elems, Ty t, bool ab) {
  if (ab && t == Ty::F16) return 8;
  // The bytes of the matrix, shared out over 32 lanes in 4-byte registers: 16 x 16 gives 8
  // registers for f32, 4 for bf16 and 2 for s8. An f64 element takes one 64-bit register, so 8 x 8
  // gives 2.
  return t == Ty::F64 ? elems / 32 : elems * size_of(t) / 4 / 32;
}

// in is the type of both A and B, c that of the accumulator read and d that of the result; c and d
// differ in some f16 cases. pad widens the stride of all four matrices.
struct WmmaCase {
  int m, n, k;
  Ty in, c, d;
  bool row_a, row_b, row_c, row_d;
  Mem mem;
  bool satfinite = false;
  int pad = 0;  // extra stride, in 16-byte units
};

std::string shape(const WmmaCase& c) {
  return "m" + std::to_string(c.m) + "n" + std::to_string(c.n) + "k" + std::to_string(c.k);
}

std::string describe(const WmmaCase& c) {
  return shape(c) + "." + name_of(c.in) + "->" + name_of(c.d) + " c." + name_of(c.c) + " " + (c.row_a ? "row" : "col") + "." +
         (c.row_b ? "row" : "col") + " mem " + std::to_string(int(c.mem));
}

// One matrix in memory: rows x cols elements, row- or column-major with a padded stride.
struct Matrix {
  int rows, cols;
  Ty type;
  bool row_major;
  int stride;  // elements
  std::vector<uint8_t> storage;
  // Points into storage at a 64-byte boundary. A copied Matrix would still point into the
  // original's storage, so matrices are passed by reference.
  uint8_t* base;
  // Indexed i * cols + j whatever the memory layout. It stays zero for D, whose result is read
  // from storage.
  std::vector<double> value;

  Matrix(int r, int c, Ty t, bool row, int pad_units) : rows(r), cols(c), type(t), row_major(row) {
    // Padding in 16-byte units keeps the stride in bytes a multiple of 16, which the load
    // requires: 16 f16 columns with one unit make 16 + 8 = 24 elements, or 48 bytes.
    stride = (row ? c : r) + pad_units * 16 / size_of(t);
    // The 64 extra bytes leave room to move base up to the boundary; 0xA5 marks memory that
    // nothing has written.
    storage.assign(size_t((row ? r : c) * stride * size_of(t)) + 64, 0xA5);
    // An address 16 past a boundary moves up by 48; the outer % 64 keeps an aligned one in place
    // instead of moving it by 64.
    base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
    value.assign(size_t(r * c), 0);
  }
  uint8_t* at(int i, int j) { return base + size_t(row_major ? i * stride + j : j * stride + i) * size_of(type); }
  // The element lands in the low bytes of a zeroed word, which relies on a little-endian host, as
  // set() does.
  uint64_t bits(int i, int j) {
    uint64_t v = 0;
    std::memcpy(&v, at(i, j), size_t(size_of(type)));
    return v;
  }
  void set(int i, int j, uint64_t b, double v) {
    std::memcpy(at(i, j), &b, size_t(size_of(type)));
    value[i * cols + j] = v;
  }
  size_t bytes() const { return storage.size(); }
};

// Small whole numbers (halves for tf32) keep the f16 and f32 sums exact: A and B within 3 and C
// within 40 give at most 16 * 9 + 40 = 184. The results can then be compared with ==, whatever the
// order of the additions.
void fill_random(Matrix& x, bool accumulator, std::mt19937& rng) {
  std::uniform_int_distribution<int> small(accumulator ? -40 : -3, accumulator ? 40 : 3);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_real_distribution<double> real(-1, 1);
  for (int i = 0; i < x.rows; ++i)
    for (int j = 0; j < x.cols; ++j) {
      const float s = float(small(rng));
      switch (x.type) {
        case Ty::F16: x.set(i, j, isa::f16_bits(s), s); break;
        case Ty::BF16: x.set(i, j, isa::bf16_bits(s), s); break;
        // tf32 ignores the low 13 bits of its 32-bit container, so they get random noise that the
        // host value leaves out; using them would shift the sum.
        case Ty::TF32: x.set(i, j, std::bit_cast<uint32_t>(s * 0.5f) | (any(rng) & 0x1FFF), s * 0.5f); break;
        case Ty::F32: x.set(i, j, std::bit_cast<uint32_t>(s), s); break;
        case Ty::F64: { const double v = real(rng); x.set(i, j, std::bit_cast<uint64_t>(v), v); break; }
        case Ty::S8: { const uint32_t b = any(rng) & 0xFF; x.set(i, j, b, int8_t(b)); break; }
        case Ty::U8: { const uint32_t b = any(rng) & 0xFF; x.set(i, j, b, b); break; }
        // The accumulator stays within 40 * 1000003 = 40000120, far from the s32 limits, so only a
        // sum pushed there on purpose saturates.
        case Ty::S32: { const uint32_t b = accumulator ? uint32_t(small(rng)) * 1000003u : any(rng); x.set(i, j, b, int32_t(b)); break; }
      }
    }
}

// Copies `bytes` (a multiple of 4) between global %rd{g} and shared %rd{s}, 4 bytes per lane per step.
std::string copy_loop(const std::string& label, int g, int s, size_t bytes, bool to_shared) {
  const std::string gs = "%rd" + std::to_string(g), ss = "%rd" + std::to_string(s);
  // Lane t starts at byte 4 t and steps by 128, which is 32 lanes times 4 bytes. The loop needs
  // the lane number in %r63 and overwrites %r62, %rd20-%rd24 and %p1. The label must be unique, as
  // one kernel can hold four of these loops.
  std::string t = "  mov.u64 %rd20, 0;\n  cvt.u64.u32 %rd21, %r63;\n  shl.b64 %rd21, %rd21, 2;\n";
  t += label + ":\n  add.s64 %rd22, %rd21, %rd20;\n  setp.ge.u64 %p1, %rd22, " + std::to_string(bytes) + ";\n";
  t += "  @%p1 bra " + label + "_DONE;\n  add.s64 %rd23, " + gs + ", %rd22;\n  add.s64 %rd24, " + ss + ", %rd22;\n";
  t += to_shared ? "  ld.global.b32 %r62, [%rd23];\n  st.shared.b32 [%rd24], %r62;\n"
                 : "  ld.shared.b32 %r62, [%rd24];\n  st.global.b32 [%rd23], %r62;\n";
  t += "  add.s64 %rd20, %rd20, 128;\n  bra.uni " + label + ";\n" + label + "_DONE:\n  bar.sync 0;\n";
  return t;
}

// Each operand has a window of 8 registers: A from 0, B from 8, C from 16, D from 24, in %fd for
// f64 and %r otherwise. No case in the table needs more. The strides sit above the windows, in
// %r40-%r43.
std::string kernel_text(const std::string& name, const WmmaCase& c, const size_t bytes[4]) {
  const bool wide = c.in == Ty::F64;
  const char* r = wide ? "%fd" : "%r";
  const int na = regs_of(c.m * c.k, c.in, true), nb = regs_of(c.k * c.n, c.in, true);
  const int nc = regs_of(c.m * c.n, c.c, false), nd = regs_of(c.m * c.n, c.d, false);
  const std::string sp = c.mem == Mem::Global ? ".global" : c.mem == Mem::Shared ? ".shared" : "";
  std::string s = ".visible .entry " + name +
                  "(.param .u64 pa, .param .u64 pb, .param .u64 pc, .param .u64 pd, .param .u32 sa, .param .u32 sb, "
                  ".param .u32 sc, .param .u32 sd)\n{\n";
  s += "  .reg .b32 %r<64>;\n  .reg .f64 %fd<64>;\n  .reg .b64 %rd<32>;\n  .reg .pred %p<2>;\n";
  if (c.mem == Mem::Shared) s += "  .shared .align 64 .b8 smem[16384];\n";
  s += "  mov.u32 %r63, %tid.x;\n";
  for (int i = 0; i < 4; ++i) {
    s += "  ld.param.u64 %rd" + std::to_string(1 + i) + ", [p" + "abcd"[i] + "];\n";
    s += "  ld.param.u32 %r" + std::to_string(40 + i) + ", [s" + "abcd"[i] + "];\n";
  }
  if (c.mem == Mem::Shared) {
    // Operands at 4 KiB steps of the shared array.
    s += "  mov.u64 %rd10, smem;\n";
    // The largest matrix of the shared cases takes 1536 bytes (32 rows of 12 f32, padding
    // included) and fits its 4096-byte slot; one above 4096 would run into the next.
    for (int i = 0; i < 4; ++i) s += "  add.s64 %rd" + std::to_string(11 + i) + ", %rd10, " + std::to_string(4096 * i) + ";\n";
    for (int i = 0; i < 3; ++i) s += copy_loop(name + "_IN" + std::to_string(i), 1 + i, 11 + i, bytes[i], true);
  }
  const auto addr = [&](int i) { return "%rd" + std::to_string((c.mem == Mem::Shared ? 11 : 1) + i); };
  const auto lay = [](bool row) { return row ? std::string("row") : std::string("col"); };
  const std::string sh = shape(c);
  s += "  wmma.load.a.sync.aligned." + lay(c.row_a) + "." + sh + sp + "." + name_of(c.in) + " " + warp_ptx::vec(r, 0, na) + ", [" + addr(0) + "], %r40;\n";
  s += "  wmma.load.b.sync.aligned." + lay(c.row_b) + "." + sh + sp + "." + name_of(c.in) + " " + warp_ptx::vec(r, 8, nb) + ", [" + addr(1) + "], %r41;\n";
  s += "  wmma.load.c.sync.aligned." + lay(c.row_c) + "." + sh + sp + "." + name_of(c.c) + " " + warp_ptx::vec(r, 16, nc) + ", [" + addr(2) + "], %r42;\n";
  // wmma names D first and C last. The f16 form leaves the operand types out, as in .f32.f16,
  // while the others spell all four, as in .s32.s8.s8.s32.
  std::string types = c.in == Ty::F16 ? std::string(".") + name_of(c.d) + "." + name_of(c.c)
                                      : std::string(".") + name_of(c.d) + "." + name_of(c.in) + "." + name_of(c.in) + "." + name_of(c.c);
  if (c.satfinite) types += ".satfinite";
  if (wide) types += ".rn";
  // The mma repeats the row or col of the A and B loads, because that layout belongs to the
  // fragments it receives; C and D carry none here.
  s += "  wmma.mma.sync.aligned." + lay(c.row_a) + "." + lay(c.row_b) + "." + sh + types + " " + warp_ptx::vec(r, 24, nd) + ", " +
       warp_ptx::vec(r, 0, na) + ", " + warp_ptx::vec(r, 8, nb) + ", " + warp_ptx::vec(r, 16, nc) + ";\n";
  s += "  wmma.store.d.sync.aligned." + lay(c.row_d) + "." + sh + sp + "." + name_of(c.d) + " [" + addr(3) + "], " + warp_ptx::vec(r, 24, nd) + ", %r43;\n";
  // A lane copies out words that other lanes stored, so all of them have to finish the store
  // first.
  if (c.mem == Mem::Shared) s += "  bar.sync 0;\n" + copy_loop(name + "_OUT", 4, 14, bytes[3], false);
  return s + "  ret;\n}\n";
}

const std::vector<WmmaCase>& cases() {
  static const std::vector<WmmaCase> kCases = {
      {16, 16, 16, Ty::F16, Ty::F32, Ty::F32, true, false, true, true, Mem::Global},
      {16, 16, 16, Ty::F16, Ty::F16, Ty::F16, false, true, false, false, Mem::Generic, false, 1},
      {32, 8, 16, Ty::F16, Ty::F16, Ty::F32, true, true, true, false, Mem::Shared},
      {8, 32, 16, Ty::F16, Ty::F32, Ty::F16, false, false, false, true, Mem::Global, false, 2},
      {16, 16, 16, Ty::BF16, Ty::F32, Ty::F32, true, false, true, true, Mem::Generic},
      {32, 8, 16, Ty::BF16, Ty::F32, Ty::F32, false, true, true, false, Mem::Shared, false, 1},
      {8, 32, 16, Ty::BF16, Ty::F32, Ty::F32, true, true, false, true, Mem::Global},
      {16, 16, 8, Ty::TF32, Ty::F32, Ty::F32, true, false, true, true, Mem::Global, false, 1},
      {16, 16, 8, Ty::TF32, Ty::F32, Ty::F32, false, true, false, false, Mem::Shared},
      {16, 16, 16, Ty::S8, Ty::S32, Ty::S32, true, false, true, true, Mem::Global},
      {16, 16, 16, Ty::U8, Ty::S32, Ty::S32, false, true, true, false, Mem::Generic, true, 1},
      {32, 8, 16, Ty::U8, Ty::S32, Ty::S32, true, false, false, true, Mem::Global},
      {8, 32, 16, Ty::S8, Ty::S32, Ty::S32, true, false, true, true, Mem::Shared, true},
      {8, 8, 4, Ty::F64, Ty::F64, Ty::F64, true, false, true, true, Mem::Global},
      {8, 8, 4, Ty::F64, Ty::F64, Ty::F64, false, true, false, false, Mem::Shared, false, 1},
  };
  return kCases;
}

double expected(const WmmaCase& c, const Matrix& a, const Matrix& b, const Matrix& cm, int i, int j) {
  // f64 inputs are arbitrary reals, so their sums round. One fma per k, starting from C, fixes the
  // order and number of roundings the engine has to match exactly.
  if (c.in == Ty::F64) {
    double acc = cm.value[i * c.n + j];
    for (int k = 0; k < c.k; ++k) acc = std::fma(a.value[i * c.k + k], b.value[k * c.n + j], acc);
    return acc;
  }
  double acc = cm.value[i * c.n + j];
  for (int k = 0; k < c.k; ++k) acc += a.value[i * c.k + k] * b.value[k * c.n + j];
  if (c.d == Ty::S32) {
    // 64 bits hold what exceeds s32; the sum is then clamped, or wrapped by the cast through
    // uint32_t.
    const int64_t v = int64_t(acc);
    return c.satfinite ? double(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)) : double(int32_t(uint32_t(v)));
  }
  return acc;
}

double stored_value(Matrix& d, int i, int j) {
  const uint64_t b = d.bits(i, j);
  switch (d.type) {
    case Ty::F16: return isa::f16_value(uint16_t(b));
    case Ty::F32: return std::bit_cast<float>(uint32_t(b));
    case Ty::F64: return std::bit_cast<double>(b);
    default: return int32_t(uint32_t(b));
  }
}

TEST(Wmma, LoadMmaStoreMatchesTheHostProduct) {
  std::mt19937 rng(17);
  for (size_t ci = 0; ci < cases().size(); ++ci) {
    const WmmaCase& c = cases()[ci];
    SCOPED_TRACE(describe(c));
    Matrix a(c.m, c.k, c.in, c.row_a, c.pad), b(c.k, c.n, c.in, c.row_b, c.pad);
    Matrix cm(c.m, c.n, c.c, c.row_c, c.pad), d(c.m, c.n, c.d, c.row_d, c.pad);
    fill_random(a, false, rng);
    fill_random(b, false, rng);
    fill_random(cm, true, rng);
    if (c.satfinite) {  // one sum past INT32_MAX
      // For u8 the sum passes the limit by 16 * 255 * 255 = 1040400, for s8 by 16 * 127 * 127 =
      // 258064. This has to follow fill_random, which would overwrite it.
      cm.set(0, 0, 0x7FFFFFFFu, double(INT32_MAX));
      for (int k = 0; k < c.k; ++k) {
        a.set(0, k, c.in == Ty::U8 ? 0xFF : 0x7F, c.in == Ty::U8 ? 255 : 127);
        b.set(k, 0, c.in == Ty::U8 ? 0xFF : 0x7F, c.in == Ty::U8 ? 255 : 127);
      }
    }
    // These sizes drop the 64 alignment bytes, so a shared copy that starts at base ends inside
    // storage.
    const size_t bytes[4] = {a.bytes() - 64, b.bytes() - 64, cm.bytes() - 64, d.bytes() - 64};
    std::string error;
    auto module = emu::load_module(warp_ptx::header() + kernel_text("wmma_case", c, bytes), &error);
    ASSERT_NE(module, nullptr) << error;
    const auto addr = [](const Matrix& x) { return uint64_t(uintptr_t(x.base)); };
    const auto buf = [](const Matrix& x) { return runner::Buffer{x.storage.data(), x.storage.size()}; };
    // The strides are element counts, not bytes, and the arguments follow the kernel's parameter
    // order. Each buffer spans the whole storage, so base lies inside it.
    const auto r = runner::launch(*module, "wmma_case", {1, 1, 1}, {32, 1, 1},
                                  {addr(a), addr(b), addr(cm), addr(d), uint64_t(a.stride), uint64_t(b.stride),
                                   uint64_t(cm.stride), uint64_t(d.stride)},
                                  {buf(a), buf(b), buf(cm), buf(d)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j) ASSERT_EQ(stored_value(d, i, j), expected(c, a, b, cm, i, j)) << "D row " << i << " col " << j;
    // The padding between rows (columns) is left alone (the shared variant copies it out).
    if (c.pad && c.mem != Mem::Shared) EXPECT_EQ(*(d.at(0, 0) + (c.row_d ? c.n : c.m) * size_of(c.d)), 0xA5);
    if (c.satfinite) EXPECT_EQ(stored_value(d, 0, 0), double(INT32_MAX));
  }
}

// The mapping the emulator documents: an f16 A fragment of m16n16k16 holds the mma.sync
// m16n8k16 A layout in registers 0-3 (row g + 8*(r%2), col 8*(r/2) + 2q + half) and repeats
// it in registers 4-7; an f32 accumulator holds two 16x8 tiles (columns 0-7, then 8-15).
TEST(Wmma, FragmentMappingIsTheDocumentedOne) {
  // Each lane stores 16 words: its eight A registers, then its eight C registers. A is loaded
  // without a stride operand, which fits because its rows are packed.
  const std::string text = warp_ptx::header() + R"(
.visible .entry frag(.param .u64 a, .param .u64 c, .param .u64 out)
{
  .reg .b32 %r<32>;
  .reg .f32 %f<16>;
  .reg .b64 %rd<8>;
  ld.param.u64 %rd1, [a];
  ld.param.u64 %rd2, [c];
  ld.param.u64 %rd3, [out];
  mov.u32 %r31, %tid.x;
  mul.wide.u32 %rd4, %r31, 64;
  add.s64 %rd3, %rd3, %rd4;
  wmma.load.a.sync.aligned.row.m16n16k16.global.f16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, [%rd1];
  wmma.load.c.sync.aligned.col.m16n16k16.global.f32 {%f0, %f1, %f2, %f3, %f4, %f5, %f6, %f7}, [%rd2], 16;
  st.global.v4.b32 [%rd3], {%r0, %r1, %r2, %r3};
  st.global.v4.b32 [%rd3+16], {%r4, %r5, %r6, %r7};
  st.global.v4.f32 [%rd3+32], {%f0, %f1, %f2, %f3};
  st.global.v4.f32 [%rd3+48], {%f4, %f5, %f6, %f7};
  ret;
}
)";
  std::string error;
  auto module = emu::load_module(text, &error);
  ASSERT_NE(module, nullptr) << error;
  Matrix a(16, 16, Ty::F16, true, 0), c(16, 16, Ty::F32, false, 0);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      // Each element holds its own index, so a register tells which one it received; C starts at
      // 1000 to differ from A. The host values are 0 because this test never reads them.
      a.set(i, j, isa::f16_bits(float(i * 16 + j)), 0);  // A[i][k] = 16 i + k
      c.set(i, j, std::bit_cast<uint32_t>(float(1000 + i * 16 + j)), 0);
    }
  std::vector<uint32_t> out(32 * 16, 0);
  const auto r = runner::launch(*module, "frag", {1, 1, 1}, {32, 1, 1},
                                {uint64_t(uintptr_t(a.base)), uint64_t(uintptr_t(c.base)), runner::address(out)},
                                {{a.storage.data(), a.bytes()}, {c.storage.data(), c.bytes()}, runner::buffer(out)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4, q = lane % 4;
    for (int reg = 0; reg < 8; ++reg) {
      // Lane 13 has g = 3 and q = 1. Its register 6 repeats register 2: row 3, columns 10 and 11,
      // so the low half holds 58 and the high half 59.
      const int rr = reg % 4, row = g + 8 * (rr % 2), col = 8 * (rr / 2) + 2 * q;
      const uint32_t want = uint32_t(isa::f16_bits(float(row * 16 + col))) | uint32_t(isa::f16_bits(float(row * 16 + col + 1))) << 16;
      ASSERT_EQ(out[lane * 16 + reg], want) << "lane " << lane << " A register " << reg;
    }
    for (int reg = 0; reg < 8; ++reg) {
      // In C, rr / 2 picks the row and rr % 2 the column, unlike A. Lane 13, register 7: tile 1,
      // row 3 + 8 = 11, column 8 + 2 + 1 = 11, value 1187.
      const int tile = reg / 4, rr = reg % 4, row = g + 8 * (rr / 2), col = 8 * tile + 2 * q + rr % 2;
      ASSERT_EQ(std::bit_cast<float>(out[lane * 16 + 8 + reg]), float(1000 + row * 16 + col)) << "lane " << lane << " C register " << reg;
    }
  }
}

TEST(Wmma, MisuseIsReported) {
  // Offset, stride and split are parameters, so one module serves all cases. Lanes below split
  // jump over the load, which leaves the warp partly active at an .aligned instruction.
  const std::string body = R"(
.visible .entry misuse(.param .u64 p, .param .u32 off, .param .u32 stride, .param .u32 split)
{
  .reg .b32 %r<32>;
  .reg .b64 %rd<8>;
  .reg .pred %p<2>;
  ld.param.u64 %rd1, [p];
  ld.param.u32 %r20, [off];
  ld.param.u32 %r21, [stride];
  ld.param.u32 %r22, [split];
  mov.u32 %r23, %tid.x;
  cvt.u64.u32 %rd2, %r20;
  add.s64 %rd1, %rd1, %rd2;
  setp.lt.u32 %p1, %r23, %r22;
  @%p1 bra DONE;
  wmma.load.a.sync.aligned.row.m16n16k16.global.f16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, [%rd1], %r21;
DONE:
  ret;
}
)";
  std::string error;
  auto module = emu::load_module(warp_ptx::header() + body, &error);
  ASSERT_NE(module, nullptr) << error;
  std::vector<uint8_t> storage(16 * 64 + 128);  // rows of 32 bytes at stride 16 elements
  // With base 64-byte aligned, off alone decides the address alignment: 16 passes, 8 does not.
  // Strides of 12 and 4 f16 elements are 24 and 8 bytes, not multiples of 16. At stride 64 the
  // rows are 128 bytes apart, and row 9 starts 1152 bytes after base, past the end.
  const uint64_t base = (uint64_t(uintptr_t(storage.data())) + 63) / 64 * 64;
  const struct {
    uint32_t off, stride, split;
    FaultKind fault;
    const char* message;
  } kCases[] = {
      {0, 16, 0, FaultKind::None, ""},
      {16, 16, 0, FaultKind::None, ""},
      {8, 16, 0, FaultKind::MisalignedAddress, "16-byte"},
      {0, 12, 0, FaultKind::MisalignedAddress, "stride"},
      {0, 4, 0, FaultKind::MisalignedAddress, "stride"},
      {0, 64, 0, FaultKind::IllegalAddress, ""},                     // rows run past the buffer
      {0, 16, 4, FaultKind::Hazard, ".aligned"},                     // lanes 0-3 skip it
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.off) + " " + std::to_string(c.stride) + " " + std::to_string(c.split));
    const auto r = runner::launch(*module, "misuse", {1, 1, 1}, {32, 1, 1}, {base, c.off, c.stride, c.split},
                                  {runner::buffer(storage)});
    EXPECT_EQ(r.fault, c.fault) << r.report;
    EXPECT_NE(r.report.find(c.message), std::string::npos) << r.report;
  }
}

TEST(Wmma, BadFormsFailToLoad) {
  const struct {
    const char* inst;
    const char* message;
  } kCases[] = {
      {"wmma.load.a.sync.aligned.row.m16n16k16.f16 {%r0, %r1, %r2, %r3}, [%rd0];", "vector of 8"},
      {"wmma.load.a.sync.aligned.row.m16n16k16.bf16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, [%rd0];", "vector of 4"},
      {"wmma.load.c.sync.aligned.row.m16n16k8.f16 {%r0, %r1, %r2, %r3}, [%rd0];", "element type"},
      {"wmma.load.a.sync.aligned.m16n16k16.f16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, [%rd0];", ".row or .col"},
      {"wmma.load.a.sync.aligned.row.m16n16k16.local.f16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, [%rd0];", "generic, global or shared"},
      {"wmma.mma.sync.aligned.row.col.m16n16k16.f32.bf16.bf16.f16 {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, {%r0, %r1, %r2, %r3}, {%r0, %r1, %r2, %r3}, {%r0, %r1, %r2, %r3};", "type combination"},
      {"wmma.mma.sync.aligned.row.col.m16n16k16.f32.f32.satfinite {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7}, {%r0, %r1, %r2, %r3, %r4, %r5, %r6, %r7};", "satfinite"},
      {"wmma.mma.sync.aligned.row.col.m8n8k32.s32.s4.s4.s32 {%r0, %r1}, {%r0}, {%r0}, {%r0, %r1};", "shapes"},
  };
  for (const auto& c : kCases) {
    const std::string text = warp_ptx::header() + ".visible .entry k()\n{\n  .reg .b32 %r<16>;\n  .reg .b64 %rd<2>;\n  " + c.inst + "\n  ret;\n}\n";
    std::string error;
    EXPECT_EQ(emu::load_module(text, &error), nullptr) << c.inst;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.inst << ": " << error;
    // The instruction is the fifth line of the kernel text, after three lines of header, so a line
    // added to either changes this number.
    EXPECT_NE(error.find("line 8"), std::string::npos) << error;
  }
}

}  // namespace
