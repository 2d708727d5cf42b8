// The attention kernel's shared-memory and register layouts, checked on the host against
// CuTe's MMA layouts and against the PTX definition of the 8x8 matrix stores/loads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cute/tensor.hpp>

#include "tesso_mla/kernel/accumulator_rows.h"
#include "tesso_mla/kernel/kernel_traits.h"
#include "tesso_mla/kernel/smem_offsets.h"

namespace {

using namespace cute;

template <typename Element>
using Traits = Tesso_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

template <typename T>
class KernelLayoutTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(KernelLayoutTest, ElementTypes);

// A 1024-byte-aligned stand-in for a shared tile, so CuTe's pointer swizzle sees the same
// address bits as on the device.
template <typename Element, int kElems>
struct alignas(1024) TileBuffer {
  Element data[kElems];
};

TYPED_TEST(KernelLayoutTest, SharedStorageFillsTheRequestedBytesWithAlignedTiles) {
  using S = tesso::SharedStorageMLA<Traits<TypeParam>>;
  EXPECT_EQ(sizeof(S), 230400u);
  EXPECT_EQ(offsetof(S, smem_q), 0u);
  EXPECT_EQ(offsetof(S, smem_k), 73728u);
  EXPECT_EQ(offsetof(S, smem_p), 73728u + 147456u);
  EXPECT_EQ(offsetof(S, smem_stats), 73728u + 147456u + 8192u);
  EXPECT_EQ(sizeof(S::smem_stats), 1024u);
}

// The cp.async destinations (smem_offsets.h) must be where the MMA layout puts each element.
TYPED_TEST(KernelLayoutTest, CopyOffsetsMatchTheMmaTileLayout) {
  using T = Traits<TypeParam>;
  static TileBuffer<TypeParam, 64 * 576> buf;
  auto check = [&](auto layout, const char* name) {
    Tensor s = make_tensor(make_smem_ptr(buf.data), layout);
    const char* base = reinterpret_cast<const char*>(buf.data);
    int mismatches = 0;
    for (int row = 0; row < 64; ++row) {
      for (int chunk = 0; chunk < 72; ++chunk) {
        for (int e = 0; e < 8; ++e) {
          const auto got = reinterpret_cast<const char*>(&s(row, chunk * 8 + e)) - base;
          const auto want = static_cast<std::ptrdiff_t>(tesso::swizzled_chunk_offset(row, chunk)) + 2 * e;
          if (got != want && mismatches++ < 5) {
            ADD_FAILURE() << name << " row " << row << " chunk " << chunk << " elem " << e << ": layout at "
                          << got << ", copy writes " << want;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << name;
  };
  check(typename T::SmemLayoutQ{}, "Q tile");
  check(typename T::SmemLayoutK{}, "key tile");
}

// The copy offsets are the 128-byte swizzle of the PTX matrix-descriptor modes: byte address
// bits [4,7) XOR bits [7,10) of the unswizzled canonical K-major offset.
TEST(SwizzledChunkOffset, IsThe128ByteSwizzleOfTheCanonicalOffset) {
  for (int row = 0; row < 64; ++row) {
    for (int chunk = 0; chunk < 72; ++chunk) {
      const uint32_t plain = (row / 8) * 1024 + (row % 8) * 128 + (chunk / 8) * 8192 + (chunk % 8) * 16;
      const uint32_t swizzled = plain ^ (((plain >> 7) & 7u) << 4);
      ASSERT_EQ(tesso::swizzled_chunk_offset(row, chunk), swizzled) << "row " << row << " chunk " << chunk;
    }
  }
}

// V(c, j) must be key row j, column c, for the 512 value columns.
TYPED_TEST(KernelLayoutTest, ValueViewAliasesTheLeadingKeyColumns) {
  using T = Traits<TypeParam>;
  static TileBuffer<TypeParam, 64 * 576> buf;
  Tensor sK = make_tensor(make_smem_ptr(buf.data), typename T::SmemLayoutK{});
  Tensor sV = make_tensor(make_smem_ptr(buf.data), typename T::SmemLayoutV{});
  ASSERT_EQ(int(size<0>(sV)), 512);
  ASSERT_EQ(int(size<1>(sV)), 64);
  int mismatches = 0;
  for (int c = 0; c < 512; ++c)
    for (int j = 0; j < 64; ++j) mismatches += &sV(c, j) != &sK(j, c);
  EXPECT_EQ(mismatches, 0);
}

// Both halves of V must start on a swizzle atom so that the descriptors of the second half
// are those of the first, shifted.
TYPED_TEST(KernelLayoutTest, ValueHalvesStartOnSwizzleAtoms) {
  using T = Traits<TypeParam>;
  static TileBuffer<TypeParam, 64 * 576> buf;
  Tensor sV = make_tensor(make_smem_ptr(buf.data), typename T::SmemLayoutV{});
  for (int half = 0; half < 2; ++half) {
    Tensor h = local_tile(sV, Shape<Int<256>, Int<64>>{}, make_coord(half, 0));
    const auto off = reinterpret_cast<const char*>(&h(0, 0)) - reinterpret_cast<const char*>(buf.data);
    EXPECT_EQ(off % 1024, 0) << "half " << half;
    EXPECT_EQ(&h(5, 7), &sV(256 * half + 5, 7));
  }
}

// The score MMAs advance their descriptors by kstep_desc_offset per k-step; that must be where
// CuTe's partition puts each k-step, for Q and for both half pages of a key tile.
TYPED_TEST(KernelLayoutTest, ScoreDescriptorsAdvanceByTheKStepOffsets) {
  using T = Traits<TypeParam>;
  static TileBuffer<TypeParam, 64 * 576> q_buf, k_buf;
  typename T::TiledMmaS mma_s;
  auto thr = mma_s.get_thread_slice(0);
  Tensor tSrQ = thr.partition_fragment_A(make_tensor(make_smem_ptr(q_buf.data), typename T::SmemLayoutQ{}));
  Tensor sK = make_tensor(make_smem_ptr(k_buf.data), typename T::SmemLayoutK{});
  ASSERT_EQ(int(size<2>(tSrQ)), 36);
  auto check = [](const auto& frag, const char* name) {
    const uint64_t base = frag(0, 0, 0);
    for (int k = 0; k < int(size<2>(frag)); ++k) {
      ASSERT_EQ(uint64_t(frag(0, 0, k)) - base, tesso::kstep_desc_offset<64>(k)) << name << " k-step " << k;
    }
  };
  check(tSrQ, "Q");
  for (int half = 0; half < 2; ++half) {
    Tensor tSrK = thr.partition_fragment_B(local_tile(sK, Shape<_32, Int<576>>{}, make_coord(half, 0)));
    check(tSrK, half ? "keys 32..63" : "keys 0..31");
  }
  // The second half page starts four atoms (32 rows of 128 bytes) in, on an atom boundary, so
  // its descriptors (made from its start pointer on the device) keep the swizzle phase.
  Tensor second = local_tile(sK, Shape<_32, Int<576>>{}, make_coord(1, 0));
  EXPECT_EQ(reinterpret_cast<const char*>(&second(0, 0)) - reinterpret_cast<const char*>(&sK(0, 0)), 4096);
}

// acc_row / acc_row_slot (used for masks, softmax rows and the statistics exchange) must
// agree with CuTe's accumulator partition for both MMAs and every thread.
TYPED_TEST(KernelLayoutTest, AccumulatorRowsMatchTheMmaPartition) {
  using T = Traits<TypeParam>;
  auto check = [](auto tiled_mma, auto shape, const char* name) {
    for (int t = 0; t < 128; ++t) {
      Tensor c = tiled_mma.get_thread_slice(t).partition_C(make_identity_tensor(shape));
      for (int i = 0; i < size(c); ++i) {
        ASSERT_EQ(int(get<0>(c(i))), tesso::acc_row(t, tesso::acc_row_slot(i)))
            << name << " thread " << t << " value " << i;
      }
    }
  };
  check(typename T::TiledMmaS{}, Shape<_64, _32>{}, "scores");
  check(typename T::TiledMmaO{}, Shape<_64, _256>{}, "output");
}

// The softmax rounds value i of the score accumulator of half page h (32 keys) into value
// 16 h + i of the P operand: both must name the same (row, key) for every thread, and the P
// register tensor must be compact.
TYPED_TEST(KernelLayoutTest, ProbabilityOperandMatchesScoreAccumulator) {
  using T = Traits<TypeParam>;
  typename T::TiledMmaS mma_s;
  typename T::TiledMmaO mma_o;
  auto p_layout = make_layout(partition_shape_A(mma_o, Shape<_64, _64>{}));
  ASSERT_EQ(int(size(p_layout)), 32);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(int(p_layout(i)), i);
  for (int t = 0; t < 128; ++t) {
    Tensor s = mma_s.get_thread_slice(t).partition_C(make_identity_tensor(Shape<_64, _32>{}));
    Tensor a = mma_o.get_thread_slice(t).partition_A(make_identity_tensor(Shape<_64, _64>{}));
    ASSERT_EQ(2 * int(size(s)), int(size(a)));
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < size(s); ++i) {
        const int j = h * int(size(s)) + i;
        ASSERT_EQ(get<0>(s(i)), get<0>(a(j))) << "thread " << t << " half " << h << " value " << i;
        ASSERT_EQ(get<1>(s(i)) + 32 * h, get<1>(a(j))) << "thread " << t << " half " << h << " value " << i;
      }
    }
  }
}

// The P hand-over: warpgroup 0 stores its A-operand registers with stmatrix.x4 per k-block,
// warpgroup 1 loads them with ldmatrix.x4 from the same lane addresses. Modelled with the
// PTX definition of the m8n8.b16 matrix fragments (thread l holds row l / 4, columns
// 2 (l % 4) and +1 of each matrix; lane 8 m + r supplies the address of row r of matrix m).
// The stored tile must be the k-block-major swizzled P tile, and the load must return every
// thread's registers unchanged.
TYPED_TEST(KernelLayoutTest, ProbabilityHandOverStoresTheRowMajorTileAndLoadsItBack) {
  using T = Traits<TypeParam>;
  typename T::TiledMmaO mma_o;
  // regs[t][j]: 32-bit register j (elements 2j, 2j+1 of the P fragment) of thread t, holding
  // the element codes row * 64 + col.
  std::vector<std::vector<uint32_t>> regs(128, std::vector<uint32_t>(16));
  for (int t = 0; t < 128; ++t) {
    Tensor a = mma_o.get_thread_slice(t).partition_A(make_identity_tensor(Shape<_64, _64>{}));
    for (int j = 0; j < 16; ++j) {
      const uint32_t lo = get<0>(a(2 * j)) * 64 + get<1>(a(2 * j));
      const uint32_t hi = get<0>(a(2 * j + 1)) * 64 + get<1>(a(2 * j + 1));
      regs[t][j] = lo | (hi << 16);
    }
  }
  std::vector<uint8_t> smem(8192, 0xff);
  for (int warp = 0; warp < 4; ++warp) {
    for (int kb = 0; kb < 4; ++kb) {
      for (int m = 0; m < 4; ++m) {
        for (int lane = 0; lane < 32; ++lane) {
          const uint32_t row_addr = tesso::probs_lane_offset(warp, 8 * m + lane / 4, kb);
          std::memcpy(&smem[row_addr + 4 * (lane % 4)], &regs[32 * warp + lane][4 * kb + m], 4);
        }
      }
    }
  }
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 64; ++col) {
      uint16_t v;
      std::memcpy(&v, &smem[tesso::probs_chunk_offset(row, col / 8) + 2 * (col % 8)], 2);
      ASSERT_EQ(v, row * 64 + col) << "P(" << row << ", " << col << ")";
    }
  }
  for (int warp = 0; warp < 4; ++warp) {
    for (int kb = 0; kb < 4; ++kb) {
      for (int m = 0; m < 4; ++m) {
        for (int lane = 0; lane < 32; ++lane) {
          uint32_t loaded;
          const uint32_t row_addr = tesso::probs_lane_offset(warp, 8 * m + lane / 4, kb);
          std::memcpy(&loaded, &smem[row_addr + 4 * (lane % 4)], 4);
          ASSERT_EQ(loaded, regs[32 * warp + lane][4 * kb + m]) << "warp " << warp << " lane " << lane;
        }
      }
    }
  }
  // Eight rows of one matrix access fall into distinct 16-byte bank groups.
  for (int kb = 0; kb < 4; ++kb) {
    for (int m = 0; m < 4; ++m) {
      uint32_t seen = 0;
      for (int r = 0; r < 8; ++r) seen |= 1u << ((tesso::probs_lane_offset(0, 8 * m + r, kb) / 16) % 8);
      EXPECT_EQ(seen, 0xffu) << "k-block " << kb << " matrix " << m;
    }
  }
}

// store_probs / load_probs take register j of the P fragment as elements 2j and 2j+1.
TYPED_TEST(KernelLayoutTest, PackedProbabilityRegistersPairConsecutiveValues) {
  using T = Traits<TypeParam>;
  typename T::TiledMmaO mma_o;
  Tensor p = make_tensor<TypeParam>(partition_shape_A(mma_o, Shape<_64, _64>{}));
  Tensor r = recast<uint32_t>(p);
  ASSERT_EQ(int(size(r)), 16);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(reinterpret_cast<const void*>(&r(j)), reinterpret_cast<const void*>(&p(2 * j))) << j;
  }
}

}  // namespace
