// cp.async.bulk.tensor through tensor maps: the shared image of boxes of 1 to 5 dimensions
// for each swizzle mode and for boxes that leave the tensor, stores and reductions back to
// global memory, and the faults and hazards of misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/tensor_map.h"
#include "ptx_harness.h"

namespace emu::test {
namespace {

constexpr uint32_t kBoxBytes = 8192;  // size of the shared box buffer of the kernels

// Element value of the u32 test tensors: its coordinates, 6 bits each, and bit 31 set so that
// no element is zero.
uint32_t coord_value(const uint64_t* g) {
  return 0x80000000u | uint32_t(g[0]) | uint32_t(g[1]) << 6 | uint32_t(g[2]) << 12 | uint32_t(g[3]) << 18 |
         uint32_t(g[4]) << 24;
}

// The hardware's swizzle of a shared byte address for a W-byte span, written out for the test.
uint32_t swizzled(uint32_t a, uint32_t w) {
  if (w == 0) return a;
  uint32_t rows = w / 16 - 1;
  return a ^ (((a >> 7) & rows) << 4);
}

struct Tensor {
  tmap::TensorMap map;
  std::vector<uint8_t> bytes;
};

// A u32 (or f32) tensor whose elements hold coord_value, with row pitches padded by
// pad_bytes per dimension.
Tensor make_tensor(int rank, std::vector<uint64_t> dims, std::vector<uint32_t> box, uint32_t pad_bytes = 0,
                   uint8_t swizzle = 0, std::vector<uint32_t> es = {}, uint8_t dtype = 2) {
  Tensor t;
  tmap::TensorMap& m = t.map;
  m.dtype = dtype;
  m.rank = static_cast<uint8_t>(rank);
  m.elem_bytes = 4;
  m.swizzle = swizzle;
  uint64_t pitch = 4;
  for (int i = 0; i < rank; ++i) {
    m.dim[i] = dims[i];
    m.stride[i] = pitch;
    pitch = pitch * dims[i] + (i == 0 ? pad_bytes : 0);
    if (i == 0) pitch = (pitch + 15) / 16 * 16;
    m.box[i] = box[i];
    m.elem_stride[i] = es.empty() ? 1 : es[i];
  }
  t.bytes.assign(pitch, 0);
  uint64_t g[5] = {};
  uint64_t count = 1;
  for (int i = 0; i < rank; ++i) count *= dims[i];
  for (uint64_t e = 0; e < count; ++e) {
    uint64_t r = e, off = 0;
    for (int i = 0; i < rank; ++i) {
      g[i] = r % dims[i];
      r /= dims[i];
      off += g[i] * m.stride[i];
    }
    uint32_t v = coord_value(g);
    std::memcpy(t.bytes.data() + off, &v, 4);
  }
  return t;
}

std::string load_kernel(int rank, const std::string& map_operand = "tmap", const std::string& before_wait = "",
                        const std::string& copy_flags = "") {
  // With code to run before the wait, the copy is issued first and the thread arrives after
  // that code, so the phase is still incomplete while it runs.
  const std::string arrive = "  mbarrier.arrive.expect_tx.shared::cta.b64 %rd1, [%r7], %r5;\n";
  std::string coords;
  for (int i = 0; i < rank; ++i) coords += (i ? ", %r" : "%r") + std::to_string(i);
  return ptx_module(R"(
.visible .entry tload(.param .align 64 .b8 tmap[128], .param .u64 out, .param .s32 c0, .param .s32 c1,
                      .param .s32 c2, .param .s32 c3, .param .s32 c4, .param .u32 nbytes, .param .u32 boxoff)
{
  .shared .align 1024 .b8 box[8192];
  .shared .align 8 .b8 bar[8];
  .reg .b32 %r<16>;
  .reg .b64 %rd<8>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [out];
  ld.param.s32 %r0, [c0];
  ld.param.s32 %r1, [c1];
  ld.param.s32 %r2, [c2];
  ld.param.s32 %r3, [c3];
  ld.param.s32 %r4, [c4];
  ld.param.u32 %r5, [nbytes];
  ld.param.u32 %r11, [boxoff];
  mov.u64 %rd4, tmap;
  cvta.param.u64 %rd5, %rd4;
  mov.u32 %r6, box;
  add.u32 %r12, %r6, %r11;
  mov.u32 %r7, bar;
  mbarrier.init.shared::cta.b64 [%r7], 1;
)" + (before_wait.empty() ? arrive : "") +
                    "  cp.async.bulk.tensor." + std::to_string(rank) +
                    "d.shared::cluster.global.tile.mbarrier::complete_tx::bytes" + copy_flags + " [%r12], [" +
                    map_operand + ", {" + coords + "}], [%r7]" +
                    (copy_flags.find("multicast") != std::string::npos ? ", %rs0" : "") + ";\n" + before_wait +
                    "\n" + (before_wait.empty() ? "" : arrive) + R"(
WAIT:
  mbarrier.try_wait.parity.shared::cta.b64 %p0, [%r7], 0;
  @!%p0 bra WAIT;
  mov.u32 %r8, 0;
COPY:
  add.u32 %r9, %r6, %r8;
  ld.shared.u32 %r10, [%r9];
  cvt.u64.u32 %rd2, %r8;
  add.s64 %rd3, %rd0, %rd2;
  st.global.u32 [%rd3], %r10;
  add.u32 %r8, %r8, 4;
  setp.lt.u32 %p1, %r8, 8192;
  @%p1 bra COPY;
  ret;
}
)");
}

struct LoadRun {
  LaunchResult result;
  std::vector<uint8_t> shared;  // the box buffer after the copy landed
};

LoadRun run_load(const Tensor& t, std::vector<int32_t> start, uint32_t nbytes, const std::string& ptx,
             uint32_t box_offset = 0, const uint8_t* map_bytes = nullptr) {
  LoadRun run;
  auto m = load_or_die(ptx);
  if (!m) return run;
  tmap::TensorMap map = t.map;
  std::vector<uint8_t> tensor = t.bytes;
  std::vector<uint8_t> tail(256);  // keeps a box past the end of the tensor inside an allocation
  tensor.insert(tensor.end(), tail.begin(), tail.end());
  Launch l(*m, "tload");
  alignas(64) uint8_t enc[128];
  // The tensor is a buffer of the launch; it is appended after the map, so encode later.
  l.append(enc, 128, 64);
  uint8_t* out = l.buffer(kBoxBytes);
  start.resize(5, 0);
  for (int32_t c : start) l.scalar(c);
  l.scalar(nbytes);
  l.scalar(box_offset);
  uint8_t* tp = l.buffer(tensor.size(), tensor.data());
  map.address = reinterpret_cast<uint64_t>(tp);
  tmap::encode(map, enc);
  if (map_bytes) std::memcpy(enc, map_bytes, 128);
  l.patch(0, enc, 128);
  run.result = l.run({1, 1, 1}, {1, 1, 1});
  run.shared.assign(out, out + kBoxBytes);
  return run;
}

uint32_t box_bytes(const tmap::TensorMap& m) {
  uint32_t n = 4;
  for (int i = 0; i < m.rank; ++i) n *= (m.box[i] + (i ? m.elem_stride[i] : 1) - 1) / (i ? m.elem_stride[i] : 1);
  return n;
}

// The expected shared image: dense box, dimension 0 innermost, each element at its swizzled
// address; elements outside the tensor are fill.
std::vector<uint8_t> expected_image(const tmap::TensorMap& m, const std::vector<int32_t>& start, uint32_t fill) {
  std::vector<uint8_t> img(kBoxBytes, 0);
  uint32_t n[5] = {1, 1, 1, 1, 1};
  for (int i = 0; i < m.rank; ++i) n[i] = (m.box[i] + (i ? m.elem_stride[i] : 1) - 1) / (i ? m.elem_stride[i] : 1);
  uint32_t dense = 0;
  for (uint32_t k4 = 0; k4 < n[4]; ++k4)
    for (uint32_t k3 = 0; k3 < n[3]; ++k3)
      for (uint32_t k2 = 0; k2 < n[2]; ++k2)
        for (uint32_t k1 = 0; k1 < n[1]; ++k1)
          for (uint32_t k0 = 0; k0 < n[0]; ++k0, dense += 4) {
            uint32_t k[5] = {k0, k1, k2, k3, k4};
            uint64_t g[5] = {};
            bool inside = true;
            for (int i = 0; i < m.rank; ++i) {
              int64_t c = int64_t(start[i]) + int64_t(k[i]) * (i ? m.elem_stride[i] : 1);
              inside = inside && c >= 0 && c < int64_t(m.dim[i]);
              g[i] = c < 0 ? 0 : uint64_t(c);
            }
            uint32_t v = inside ? coord_value(g) : fill;
            std::memcpy(img.data() + swizzled(dense, tmap::swizzle_bytes(m.swizzle)), &v, 4);
          }
  return img;
}

uint32_t word_at(const std::vector<uint8_t>& img, uint32_t byte) {
  uint32_t v;
  std::memcpy(&v, img.data() + byte, 4);
  return v;
}

struct LayoutCase {
  const char* what;
  int rank;
  std::vector<uint64_t> dims;
  std::vector<uint32_t> box;
  std::vector<int32_t> start;
  uint8_t swizzle;
  uint32_t pad;
  std::vector<uint32_t> es;
  uint8_t dtype;
  uint8_t oob_fill;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class TensorLoadLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TensorLoadLayout, SharedImageIsTheDenseSwizzledBoxWithFilledOutOfBoundsElements) {
  const LayoutCase& c = GetParam();
  Tensor t = make_tensor(c.rank, c.dims, c.box, c.pad, c.swizzle, c.es, c.dtype);
  t.map.oob_fill = c.oob_fill;
  uint32_t nbytes = box_bytes(t.map);
  LoadRun r = run_load(t, c.start, nbytes, load_kernel(c.rank));
  ASSERT_EQ(r.result.fault, FaultKind::None) << c.what << "\n" << r.result.report;
  uint32_t fill = c.oob_fill && tmap::is_float_type(c.dtype) ? 0x7FFFFFFFu : 0u;
  std::vector<uint8_t> want = expected_image(t.map, c.start, fill);
  for (uint32_t b = 0; b < kBoxBytes; b += 4)
    ASSERT_EQ(word_at(r.shared, b), word_at(want, b)) << c.what << ": shared byte " << b;
}

const LayoutCase kLayouts[] = {
    {"1d, box runs past the end", 1, {40}, {16}, {30}, 0, 0, {}, 2, 0},
    {"1d, box starts before the tensor", 1, {40}, {8}, {-5}, 0, 0, {}, 2, 0},
    {"2d, 32B swizzle", 2, {24, 10}, {8, 16}, {4, 2}, 1, 0, {}, 2, 0},
    {"2d, 64B swizzle, out of bounds on both sides", 2, {64, 20}, {16, 12}, {-4, 15}, 2, 0, {}, 2, 0},
    {"2d, 128B swizzle", 2, {32, 16}, {32, 8}, {0, 0}, 3, 0, {}, 2, 0},
    {"2d, 128B swizzle, 16 rows", 2, {40, 30}, {32, 16}, {8, 3}, 3, 0, {}, 2, 0},
    {"3d, padded rows", 3, {8, 5, 6}, {4, 3, 2}, {6, 4, 5}, 0, 48, {}, 2, 0},
    {"4d, element stride 2 in dimension 2", 4, {8, 3, 7, 2}, {4, 2, 6, 2}, {2, 1, 1, 0}, 0, 0, {1, 1, 2, 1}, 2, 0},
    {"5d, 64B swizzle", 5, {16, 3, 2, 3, 2}, {16, 2, 2, 2, 2}, {0, 2, 1, 2, 1}, 2, 0, {}, 2, 0},
    {"5d, element strides ignored in dimension 0", 5, {8, 4, 3, 2, 4}, {4, 4, 3, 2, 3}, {1, -1, 0, 1, 2}, 0, 0,
     {4, 3, 1, 1, 2}, 2, 0},
    {"f32 with NaN fill", 2, {12, 6}, {8, 4}, {8, 4}, 0, 0, {}, 7, 1},
    {"u32 ignores NaN fill", 2, {12, 6}, {8, 4}, {8, 4}, 0, 0, {}, 2, 1},
};
INSTANTIATE_TEST_SUITE_P(Tma, TensorLoadLayout, ::testing::ValuesIn(kLayouts));

// Literal positions (worked out by hand) for the 128B-swizzled 32 x 8 box of u32: element
// (x, y) lies at dense byte 128y + 4x, whose 16-byte chunk index x/4 is XORed with y.
TEST(TensorLoad, Swizzle128PlacesElementsWhereTheHardwareDoes) {
  Tensor t = make_tensor(2, {32, 8}, {32, 8}, 0, 3);
  LoadRun r = run_load(t, {0, 0}, 1024, load_kernel(2));
  ASSERT_EQ(r.result.fault, FaultKind::None) << r.result.report;
  struct Spot {
    uint32_t byte, x, y;
  } spots[] = {{0, 0, 0}, {16, 4, 0}, {128, 4, 1}, {144, 0, 1}, {432, 0, 3}, {384, 12, 3}, {1020, 3, 7}, {912, 24, 7}, {1008, 0, 7}};
  for (const Spot& s : spots) {
    uint64_t g[5] = {s.x, s.y, 0, 0, 0};
    EXPECT_EQ(word_at(r.shared, s.byte), coord_value(g)) << "byte " << s.byte;
  }
}

TEST(TensorLoad, MapReachedThroughAGenericPointerAndMulticastToTheOnlyCta) {
  Tensor t = make_tensor(2, {16, 4}, {16, 4}, 0, 2);
  std::string ptx = load_kernel(2, "%rd5", "", ".multicast::cluster");
  ptx.replace(ptx.find("  .reg .pred"), 0, "  .reg .b16 %rs<2>;\n");
  ptx.replace(ptx.find("  mov.u32 %r7, bar;"), 0, "  mov.u16 %rs0, 1;\n");
  LoadRun r = run_load(t, {0, 0}, 256, ptx);
  ASSERT_EQ(r.result.fault, FaultKind::None) << r.result.report;
  std::vector<uint8_t> want = expected_image(t.map, {0, 0}, 0);
  EXPECT_EQ(r.shared, want);

  std::string bad = ptx;
  bad.replace(bad.find("mov.u16 %rs0, 1;"), 16, "mov.u16 %rs0, 3;");
  r = run_load(t, {0, 0}, 256, bad);
  EXPECT_EQ(r.result.fault, FaultKind::IllegalInstruction);
  EXPECT_NE(r.result.report.find("ctaMask 0x3"), std::string::npos) << r.result.report;
}

struct FaultCase {
  const char* what;
  std::string ptx;
  uint32_t box_offset;
  int corrupt_byte;  // -1: keep the encoded map
  uint32_t nbytes;
  FaultKind fault;
  const char* report_has;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class TensorLoadFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TensorLoadFaults, MisuseIsReported) {
  const FaultCase& c = GetParam();
  Tensor t = make_tensor(2, {32, 8}, {32, 8}, 0, 3);
  std::vector<uint8_t> enc(128);
  tmap::TensorMap m = t.map;
  m.address = 0x1000;  // overwritten unless corrupted
  const uint8_t* map_bytes = nullptr;
  if (c.corrupt_byte >= 0) {
    tmap::encode(m, enc.data());
    enc[static_cast<size_t>(c.corrupt_byte)] ^= 1;
    map_bytes = enc.data();
  }
  LoadRun r = run_load(t, {0, 0}, c.nbytes, c.ptx, c.box_offset, map_bytes);
  EXPECT_EQ(fault_name(r.result.fault), std::string(fault_name(c.fault))) << c.what << "\n" << r.result.report;
  EXPECT_NE(r.result.report.find(c.report_has), std::string::npos) << c.what << "\n" << r.result.report;
}

const FaultCase kFaults[] = {
    {"reading the box before the phase completes", load_kernel(2, "tmap", "  ld.shared.u32 %r13, [%r6+64];"), 0, -1,
     1024, FaultKind::Hazard, "bulk copy hazard: shared read"},
    {"writing the box before the phase completes", load_kernel(2, "tmap", "  st.shared.u32 [%r6+1020], %r0;"), 0, -1,
     1024, FaultKind::Hazard, "mbarrier at shared offset"},
    {"arriving after the copy was issued", load_kernel(2, "tmap", "  // no access"), 0, -1, 1024, FaultKind::None, ""},
    {"too few expected bytes leave the phase incomplete", load_kernel(2), 0, -1, 1040, FaultKind::Hazard, "mbarrier"},
    {"swizzled box not 128-byte aligned", load_kernel(2), 64, -1, 1024, FaultKind::MisalignedAddress,
     "for a swizzled tensor copy"},
    {"map bytes modified", load_kernel(2), 0, 20, 1024, FaultKind::IllegalInstruction, "does not decode"},
    {"map without the signature", load_kernel(2), 0, 0, 1024, FaultKind::IllegalInstruction, "no tensor map signature"},
    {"rank differs from the instruction", load_kernel(3), 0, -1, 1024, FaultKind::IllegalInstruction,
     "different rank"},
};
INSTANTIATE_TEST_SUITE_P(Tma, TensorLoadFaults, ::testing::ValuesIn(kFaults));

// Stores and reductions: thread 0 fills the box buffer from `in` (8192 bytes), copies the
// box at coordinates (c0, c1) to the tensor, then (after `after`) waits for its group.
std::string store_kernel(const std::string& op, const std::string& after, const std::string& wait) {
  return ptx_module(R"(
.visible .entry tstore(.param .align 64 .b8 tmap[128], .param .u64 in, .param .s32 c0, .param .s32 c1)
{
  .shared .align 1024 .b8 box[8192];
  .reg .b32 %r<16>;
  .reg .b64 %rd<8>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [in];
  ld.param.s32 %r0, [c0];
  ld.param.s32 %r1, [c1];
  mov.u32 %r6, box;
  mov.u32 %r8, 0;
FILL:
  cvt.u64.u32 %rd2, %r8;
  add.s64 %rd3, %rd0, %rd2;
  ld.global.u32 %r10, [%rd3];
  add.u32 %r9, %r6, %r8;
  st.shared.u32 [%r9], %r10;
  add.u32 %r8, %r8, 4;
  setp.lt.u32 %p1, %r8, 8192;
  @%p1 bra FILL;
  fence.proxy.async.shared::cta;
  )" + op + R"( [tmap, {%r0, %r1}], [%r6];
  cp.async.bulk.commit_group;
)" + after + "\n  " + wait + R"(
  st.shared.u32 [%r6], %r0;
  ret;
}
)");
}

struct StoreRun {
  LaunchResult result;
  std::vector<uint8_t> tensor;
};

StoreRun run_store(const std::string& ptx, tmap::TensorMap m, std::vector<uint8_t> tensor,
                   const std::vector<uint8_t>& image, int32_t c0, int32_t c1) {
  StoreRun s;
  auto mod = load_or_die(ptx);
  if (!mod) return s;
  Launch l(*mod, "tstore");
  alignas(64) uint8_t enc[128] = {};
  l.append(enc, 128, 64);
  l.buffer(image.size(), image.data());
  l.scalar(c0);
  l.scalar(c1);
  uint8_t* tp = l.buffer(tensor.size(), tensor.data());
  m.address = reinterpret_cast<uint64_t>(tp);
  tmap::encode(m, enc);
  l.patch(0, enc, 128);
  s.result = l.run({1, 1, 1}, {1, 1, 1});
  s.tensor.assign(tp, tp + tensor.size());
  return s;
}

const char* kStore = "cp.async.bulk.tensor.2d.global.shared::cta.tile.bulk_group";

TEST(TensorStore, WritesTheInBoundsPartOfTheBoxFromSwizzledSharedMemory) {
  for (uint8_t swizzle : {0, 1, 2, 3}) {
    // 16 x 12 u32 tensor, box 8 x 8 at (12, 6): columns 12..15 and rows 6..11 are inside.
    uint32_t inner = swizzle ? 16u << swizzle : 32;  // box row bytes within the span
    tmap::TensorMap m = make_tensor(2, {16, 12}, {inner / 4, 8}, 0, swizzle).map;
    std::vector<uint8_t> tensor(16 * 12 * 4, 0xEE);
    std::vector<uint8_t> image(kBoxBytes);
    for (uint32_t i = 0; i < kBoxBytes / 4; ++i) {
      uint32_t v = 0x10000u + i;
      std::memcpy(image.data() + 4 * i, &v, 4);
    }
    StoreRun s = run_store(store_kernel(kStore, "", "cp.async.bulk.wait_group.read 0;"), m, tensor, image, 12, 6);
    ASSERT_EQ(s.result.fault, FaultKind::None) << s.result.report;
    uint32_t w = tmap::swizzle_bytes(swizzle);
    for (uint32_t y = 0; y < 12; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        uint32_t got = word_at(s.tensor, (y * 16 + x) * 4);
        bool inside = x >= 12 && x < 12 + inner / 4 && y >= 6;
        uint32_t want = 0xEEEEEEEEu;
        if (inside) want = word_at(image, swizzled((y - 6) * inner + (x - 12) * 4, w));
        ASSERT_EQ(got, want) << "swizzle " << int(swizzle) << " element (" << x << ", " << y << ")";
      }
  }
}

TEST(TensorStore, ReductionsCombineWithGlobalValues) {
  struct Case {
    const char* op;
    uint8_t dtype;
    uint32_t global, shared, want;
  } cases[] = {
      {"add", 2, 40, 2, 42},
      {"min", 3, uint32_t(-5), 3, uint32_t(-5)},
      {"max", 2, 7, 9, 9},
      {"xor", 2, 0xF0F0, 0xFF00, 0x0FF0},
      {"inc", 2, 4, 4, 0},
      {"add", 7, 0x3fc00000 /* 1.5f */, 0x40100000 /* 2.25f */, 0x40700000 /* 3.75f */},
  };
  for (const Case& c : cases) {
    tmap::TensorMap m = make_tensor(2, {4, 4}, {4, 4}, 0, 0, {}, c.dtype).map;
    std::vector<uint8_t> tensor(64), image(kBoxBytes);
    for (int i = 0; i < 16; ++i) {
      std::memcpy(tensor.data() + 4 * i, &c.global, 4);
      std::memcpy(image.data() + 4 * i, &c.shared, 4);
    }
    std::string op = std::string("cp.reduce.async.bulk.tensor.2d.global.shared::cta.") + c.op + ".tile.bulk_group";
    StoreRun s = run_store(store_kernel(op, "", "cp.async.bulk.wait_group 0;"), m, tensor, image, 0, 0);
    ASSERT_EQ(s.result.fault, FaultKind::None) << c.op << "\n" << s.result.report;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(word_at(s.tensor, 4 * i), c.want) << c.op << " element " << i;
  }
  tmap::TensorMap m = make_tensor(2, {4, 4}, {4, 4}, 0, 0, {}, 7).map;
  StoreRun s = run_store(store_kernel("cp.reduce.async.bulk.tensor.2d.global.shared::cta.xor.tile.bulk_group", "",
                                      "cp.async.bulk.wait_group 0;"),
                         m, std::vector<uint8_t>(64), std::vector<uint8_t>(kBoxBytes), 0, 0);
  EXPECT_EQ(s.result.fault, FaultKind::IllegalInstruction);
  EXPECT_NE(s.result.report.find(".xor is not defined"), std::string::npos) << s.result.report;
}

TEST(TensorStore, SourceIsProtectedUntilItsGroupIsWaitedFor) {
  tmap::TensorMap m = make_tensor(2, {8, 8}, {8, 8}).map;
  std::vector<uint8_t> image(kBoxBytes, 1);
  struct Case {
    const char* what;
    const char* after;
    const char* wait;
    FaultKind fault;
  } cases[] = {
      {"write after wait_group.read 0", "", "cp.async.bulk.wait_group.read 0;", FaultKind::None},
      {"read before the wait", "  ld.shared.u32 %r11, [%r6];", "cp.async.bulk.wait_group 0;", FaultKind::None},
      {"write before any wait", "", "", FaultKind::Hazard},
      {"wait_group 1 leaves the only group pending", "", "cp.async.bulk.wait_group.read 1;", FaultKind::Hazard},
      {"wait_group 1 retires all but the newest (empty) group",
       "  cp.async.bulk.commit_group;\n  cp.async.bulk.wait_group 1;", "", FaultKind::None},
  };
  for (const Case& c : cases) {
    StoreRun s = run_store(store_kernel(kStore, c.after, c.wait), m, std::vector<uint8_t>(256), image, 0, 0);
    EXPECT_EQ(fault_name(s.result.fault), std::string(fault_name(c.fault))) << c.what << "\n" << s.result.report;
    if (c.fault == FaultKind::Hazard)
      EXPECT_NE(s.result.report.find("cp.async.bulk.wait_group.read"), std::string::npos) << s.result.report;
    else
      EXPECT_EQ(word_at(s.tensor, 60), 0x01010101u) << c.what;
  }
}

TEST(TensorPrefetch, ChecksTheMapAndCopiesNothing) {
  const char* body = R"(
.visible .entry pf(.param .align 64 .b8 tmap[128])
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<2>;
  mov.u32 %r0, 3;
  mov.u64 %rd0, tmap;
  cvta.param.u64 %rd1, %rd0;
  prefetch.tensormap [%rd1];
  prefetch.param.tensormap [tmap];
  cp.async.bulk.prefetch.tensor.2d.L2.global.tile [tmap, {%r0, %r0}];
  fence.proxy.tensormap::generic.acquire.gpu [%rd1], 128;
  ret;
}
)";
  auto mod = load_or_die(ptx_module(body));
  ASSERT_NE(mod, nullptr);
  for (bool valid : {true, false}) {
    Launch l(*mod, "pf");
    alignas(64) uint8_t enc[128] = {};
    tmap::TensorMap m = make_tensor(2, {8, 8}, {8, 8}).map;
    m.address = 0x10000;  // never touched by prefetches
    tmap::encode(m, enc);
    if (!valid) enc[40] ^= 0x80;
    l.append(enc, 128, 64);
    LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
    if (valid) {
      EXPECT_EQ(r.fault, FaultKind::None) << r.report;
    } else {
      EXPECT_EQ(r.fault, FaultKind::IllegalInstruction);
      EXPECT_NE(r.report.find("prefetch.tensormap"), std::string::npos) << r.report;
    }
  }
}

// Contiguous bulk copies share the rule: a load lands when its mbarrier phase completes (here
// the thread arrives after issuing, so `between` runs while it is pending), a store's source
// is protected until cp.async.bulk.wait_group.read retires its group.
std::string bulk_kernel(const std::string& between, const std::string& before_store_wait) {
  return ptx_module(R"(
.visible .entry bulk(.param .u64 in, .param .u64 out)
{
  .shared .align 128 .b8 buf[256];
  .shared .align 8 .b8 bar[8];
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  mov.u32 %r0, buf;
  mov.u32 %r1, bar;
  mbarrier.init.shared::cta.b64 [%r1], 1;
  cp.async.bulk.prefetch.L2.global [%rd0], 256;
  cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%r0], [%rd0], 256, [%r1];
)" + between + R"(
  mbarrier.arrive.expect_tx.shared::cta.b64 %rd2, [%r1], 256;
WAIT:
  mbarrier.try_wait.parity.shared::cta.b64 %p0, [%r1], 0;
  @!%p0 bra WAIT;
  ld.shared.u32 %r2, [%r0+8];
  add.u32 %r2, %r2, 1000;
  st.shared.u32 [%r0+8], %r2;
  fence.proxy.async.shared::cta;
  cp.async.bulk.global.shared::cta.bulk_group [%rd1], [%r0], 256;
  cp.async.bulk.commit_group;
)" + before_store_wait + R"(
  cp.async.bulk.wait_group.read 0;
  st.shared.u32 [%r0], %r2;
  cp.async.bulk.wait_group 0;
  ret;
}
)");
}

TEST(BulkCopy, LoadsLandAtPhaseCompletionAndStoresGuardTheirSource) {
  struct Case {
    const char* what;
    const char* between;
    const char* before_store_wait;
    FaultKind fault;
    const char* report_has;
  } cases[] = {
      {"wait, then copy back", "", "", FaultKind::None, ""},
      {"reading the destination while pending", "  ld.shared.u32 %r3, [%r0+128];", "", FaultKind::Hazard,
       "the bulk copy into it issued at PTX line"},
      {"writing the store's source before the wait", "", "  st.shared.u32 [%r0+64], %r2;", FaultKind::Hazard,
       "cp.async.bulk.wait_group.read"},
      {"reading the store's source before the wait", "", "  ld.shared.u32 %r4, [%r0+64];", FaultKind::None, ""},
  };
  for (const Case& c : cases) {
    auto m = load_or_die(bulk_kernel(c.between, c.before_store_wait));
    ASSERT_NE(m, nullptr);
    std::vector<uint32_t> in(64);
    for (uint32_t i = 0; i < 64; ++i) in[i] = 7 * i + 1;
    Launch l(*m, "bulk");
    l.buffer_of(in);
    uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(256));
    LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(fault_name(r.fault), std::string(fault_name(c.fault))) << c.what << "\n" << r.report;
    EXPECT_NE(r.report.find(c.report_has), std::string::npos) << c.what << "\n" << r.report;
    if (r.fault != FaultKind::None) continue;
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(out[i], in[i] + (i == 2 ? 1000 : 0)) << c.what << " word " << i;
  }
}

}  // namespace
}  // namespace emu::test
