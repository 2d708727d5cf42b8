// cuTensorMapEncodeTiled / Im2col / ReplaceAddress: the documented argument rules, what the
// encoded map holds, and reaching the calls the way CuTe does (cudaGetDriverEntryPoint).
#include <cuda.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/tensor_map.h"
#include "test_support.h"

namespace {

// A valid 3-d bf16 tiled map; each case changes one argument.
struct TiledArgs {
  CUtensorMapDataType dtype = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  cuuint32_t rank = 3;
  uintptr_t address_offset = 0;  // added to a 256-aligned buffer
  cuuint64_t dims[5] = {64, 32, 4, 1, 1};
  // Byte strides of a packed tensor with 2-byte elements: 64 * 2 = 128, 128 * 32 = 4096, 4096 * 4
  // = 16384. The innermost stride is not passed, so strides[0] belongs to dimension 1.
  cuuint64_t strides[4] = {128, 4096, 16384, 16384};
  // The inner box is 64 * 2 = 128 bytes, exactly the span of the 128B swizzle below. Changing the
  // box, type or swizzle alone can therefore break the span rule.
  cuuint32_t box[5] = {64, 8, 2, 1, 1};
  cuuint32_t es[5] = {1, 1, 1, 1, 1};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMapL2promotion l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_128B;
  CUtensorMapFloatOOBfill fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
  bool misaligned_map = false;
};

// Offsets added to this base decide the alignment under test. Some accepted cases describe tensors
// far larger than these 65536 bytes, so the buffer supplies an address and not a full backing
// store.
alignas(256) unsigned char g_tensor[1 << 16];

CUresult encode(const TiledArgs& a, CUtensorMap* out) {
  // Storage is 64-byte aligned, so adding 32 gives a map address that is surely misaligned. The
  // 128-byte map then ends at byte 160 of 192. In that case `out` is left untouched.
  alignas(64) unsigned char storage[192];
  CUtensorMap* map = a.misaligned_map ? reinterpret_cast<CUtensorMap*>(storage + 32) : out;
  return cuTensorMapEncodeTiled(map, a.dtype, a.rank, g_tensor + a.address_offset, a.dims, a.strides, a.box, a.es,
                                a.interleave, a.swizzle, a.l2, a.fill);
}

struct TiledCase {
  const char* what;
  // Edits a fresh baseline, so cases do not affect each other. The lambdas in the table capture
  // nothing, which is what lets them convert to this plain function pointer.
  void (*change)(TiledArgs&);
  CUresult want;
};

const TiledCase kTiledCases[] = {
    {"the baseline", [](TiledArgs&) {}, CUDA_SUCCESS},
    {"map not 64-byte aligned", [](TiledArgs& a) { a.misaligned_map = true; }, CUDA_ERROR_INVALID_VALUE},
    {"unknown data type", [](TiledArgs& a) { a.dtype = static_cast<CUtensorMapDataType>(40); }, CUDA_ERROR_INVALID_VALUE},
    {"packed 4-bit type", [](TiledArgs& a) { a.dtype = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B; }, CUDA_ERROR_INVALID_VALUE},
    {"rank 0", [](TiledArgs& a) { a.rank = 0; }, CUDA_ERROR_INVALID_VALUE},
    {"rank 6", [](TiledArgs& a) { a.rank = 6; }, CUDA_ERROR_INVALID_VALUE},
    {"rank 1", [](TiledArgs& a) { a.rank = 1; }, CUDA_SUCCESS},
    {"address 8-byte aligned", [](TiledArgs& a) { a.address_offset = 8; }, CUDA_ERROR_INVALID_VALUE},
    {"address 16-byte aligned", [](TiledArgs& a) { a.address_offset = 16; }, CUDA_SUCCESS},
    {"32B interleave needs a 32-byte aligned address",
     [](TiledArgs& a) {
       // The swizzle changes along with the interleave so that the address is the only rule
       // broken: 16 passes without interleave but is not a multiple of 32.
       a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
       a.address_offset = 16;
       a.strides[0] = 128;
     },
     CUDA_ERROR_INVALID_VALUE},
    {"32B interleave with strides of 32",
     [](TiledArgs& a) {
       // The baseline strides 128 and 4096 are already multiples of 32. The 128-byte inner box is
       // accepted with a 32B swizzle here, so the span limit seen in later cases applies without
       // interleave.
       a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
     },
     CUDA_SUCCESS},
    {"32B interleave needs the 32B swizzle", [](TiledArgs& a) { a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B; },
     CUDA_ERROR_INVALID_VALUE},
    {"interleave needs rank 3 or more",
     [](TiledArgs& a) {
       a.interleave = CU_TENSOR_MAP_INTERLEAVE_16B;
       a.rank = 2;
     },
     CUDA_ERROR_INVALID_VALUE},
    {"zero dimension", [](TiledArgs& a) { a.dims[1] = 0; }, CUDA_ERROR_INVALID_VALUE},
    {"dimension 2^32", [](TiledArgs& a) { a.dims[2] = 1ull << 32; }, CUDA_SUCCESS},
    {"dimension above 2^32", [](TiledArgs& a) { a.dims[2] = (1ull << 32) + 1; }, CUDA_ERROR_INVALID_VALUE},
    {"stride not a multiple of 16", [](TiledArgs& a) { a.strides[0] = 136; }, CUDA_ERROR_INVALID_VALUE},
    {"stride of 2^40", [](TiledArgs& a) { a.strides[1] = 1ull << 40; }, CUDA_ERROR_INVALID_VALUE},
    {"stride just below 2^40", [](TiledArgs& a) { a.strides[1] = (1ull << 40) - 16; }, CUDA_SUCCESS},
    {"32B-interleaved stride of 48",
     [](TiledArgs& a) {
       a.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
       // 48 is a multiple of 16 but not of 32, so it is the interleave that makes this stride
       // invalid.
       a.strides[0] = 48;
     },
     CUDA_ERROR_INVALID_VALUE},
    {"box of 256", [](TiledArgs& a) { a.box[1] = 256; }, CUDA_SUCCESS},
    {"box of 257", [](TiledArgs& a) { a.box[1] = 257; }, CUDA_ERROR_INVALID_VALUE},
    {"box of 0", [](TiledArgs& a) { a.box[2] = 0; }, CUDA_ERROR_INVALID_VALUE},
    {"inner box of 12 bytes",
     [](TiledArgs& a) {
       // 6 elements * 2 bytes = 12, which is not a multiple of 16. Removing the swizzle leaves no
       // span rule that could be the cause.
       a.box[0] = 6;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
     },
     CUDA_ERROR_INVALID_VALUE},
    {"inner box of 12 bytes with interleave",
     [](TiledArgs& a) {
       // The same 12 bytes as above, now accepted: with interleave the inner box need not be a
       // multiple of 16 bytes.
       a.box[0] = 6;
       a.interleave = CU_TENSOR_MAP_INTERLEAVE_16B;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
     },
     CUDA_SUCCESS},
    {"inner box of 256 bytes, no swizzle",
     [](TiledArgs& a) {
       // 128 * 2 = 256 bytes is fine once no swizzle span limits it. The box also exceeds the 64
       // elements of dimension 0, which is allowed.
       a.box[0] = 128;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
     },
     CUDA_SUCCESS},
    {"inner box of 256 bytes over the 128B span", [](TiledArgs& a) { a.box[0] = 128; }, CUDA_ERROR_INVALID_VALUE},
    {"inner box of 64 bytes in the 32B span",
     [](TiledArgs& a) {
       // 32 * 2 = 64 bytes, twice the 32-byte span.
       a.box[0] = 32;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_32B;
     },
     CUDA_ERROR_INVALID_VALUE},
    {"inner box of 64 bytes in the 64B span",
     [](TiledArgs& a) {
       // The same 64 bytes exactly fill this span, so the limit is inclusive.
       a.box[0] = 32;
       a.swizzle = CU_TENSOR_MAP_SWIZZLE_64B;
     },
     CUDA_SUCCESS},
    {"swizzle with 32-byte atoms", [](TiledArgs& a) { a.swizzle = CU_TENSOR_MAP_SWIZZLE_128B_ATOM_32B; },
     CUDA_ERROR_INVALID_VALUE},
    {"element stride 8", [](TiledArgs& a) { a.es[1] = 8; }, CUDA_SUCCESS},
    {"element stride 9", [](TiledArgs& a) { a.es[1] = 9; }, CUDA_ERROR_INVALID_VALUE},
    {"element stride 0", [](TiledArgs& a) { a.es[0] = 0; }, CUDA_ERROR_INVALID_VALUE},
    {"unknown L2 promotion", [](TiledArgs& a) { a.l2 = static_cast<CUtensorMapL2promotion>(4); },
     CUDA_ERROR_INVALID_VALUE},
    {"NaN fill of bf16", [](TiledArgs& a) { a.fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; },
     CUDA_SUCCESS},
    {"NaN fill of an integer type",
     [](TiledArgs& a) {
       // UINT16 keeps the 2-byte element size, so strides and box stay valid and only the fill can
       // be rejected.
       a.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT16;
       a.fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
     },
     CUDA_ERROR_INVALID_VALUE},
};

TEST(TensorMap, EncodeTiledFollowsTheDocumentedArgumentRules) {
  for (const TiledCase& c : kTiledCases) {
    TiledArgs a;
    c.change(a);
    CUtensorMap map;
    EXPECT_EQ(encode(a, &map), c.want) << c.what;
  }
}

TEST(TensorMap, EncodedMapHoldsTheArgumentsAndFollowsAReplacedAddress) {
  TiledArgs a;
  // Moves one element stride and the fill away from the baseline, so the decoded fields cannot
  // match merely by holding the usual values.
  a.es[2] = 2;
  a.fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
  CUtensorMap map;
  ASSERT_EQ(encode(a, &map), CUDA_SUCCESS);
  emu::tmap::TensorMap m;
  std::string why;
  ASSERT_TRUE(emu::tmap::decode(reinterpret_cast<const uint8_t*>(map.opaque), &m, &why)) << why;
  EXPECT_EQ(m.mode, emu::tmap::kTiled);
  EXPECT_EQ(m.rank, 3);
  EXPECT_EQ(m.elem_bytes, 2);
  EXPECT_EQ(m.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
  EXPECT_EQ(m.oob_fill, 1);
  EXPECT_EQ(m.address, reinterpret_cast<uint64_t>(g_tensor));
  // Decoded strides are shifted by one against the arguments: entry 0 is the 2-byte element size,
  // followed by a.strides[0] = 128 and a.strides[1] = 4096. At rank 3, a.strides[2] plays no part.
  const uint64_t strides[3] = {2, 128, 4096};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.dim[i], a.dims[i]) << i;
    EXPECT_EQ(m.stride[i], strides[i]) << i;
    EXPECT_EQ(m.box[i], a.box[i]) << i;
    EXPECT_EQ(m.elem_stride[i], a.es[i]) << i;
  }
  // Replacing the address rewrites the map in place, so it is decoded again to see the new address
  // and that the box survived.
  ASSERT_EQ(cuTensorMapReplaceAddress(&map, g_tensor + 512), CUDA_SUCCESS);
  ASSERT_TRUE(emu::tmap::decode(reinterpret_cast<const uint8_t*>(map.opaque), &m, &why)) << why;
  EXPECT_EQ(m.address, reinterpret_cast<uint64_t>(g_tensor + 512));
  EXPECT_EQ(m.box[0], 64u);
  // An offset of 8 breaks the same 16-byte alignment rule that encoding applies.
  EXPECT_EQ(cuTensorMapReplaceAddress(&map, g_tensor + 8), CUDA_ERROR_INVALID_VALUE);
  CUtensorMap junk;
  std::memset(&junk, 0, sizeof junk);
  EXPECT_EQ(cuTensorMapReplaceAddress(&junk, g_tensor), CUDA_ERROR_INVALID_VALUE) << "not an encoded map";
}

TEST(TensorMap, EncodeIm2colChecksCornersChannelsAndPixels) {
  const cuuint64_t dims[4] = {16, 10, 10, 2};  // C, W, H, N
  // Packed 2-byte elements again: 16 * 2 = 32, 32 * 10 = 320, 320 * 10 = 3200.
  const cuuint64_t strides[3] = {32, 320, 3200};
  const cuuint32_t es[4] = {1, 1, 1, 1};
  // The cases sit on or just past a limit. At rank 4 there are two spatial dimensions, hence two
  // values per corner, and they must fit -128 to 127. Six channels fail because 6 * 2 = 12 bytes
  // is not a multiple of 16, while 257 channels and 1025 pixels are each one too many.
  struct Case {
    const char* what;
    cuuint32_t rank;
    int lower[2], upper[2];
    cuuint32_t channels, pixels;
    CUresult want;
  } cases[] = {
      {"valid", 4, {-1, -1}, {-1, -1}, 16, 64, CUDA_SUCCESS},
      {"rank 2", 2, {0, 0}, {0, 0}, 16, 64, CUDA_ERROR_INVALID_VALUE},
      {"corner below -128 for rank 4", 4, {-129, 0}, {0, 0}, 16, 64, CUDA_ERROR_INVALID_VALUE},
      {"corner of 127 for rank 4", 4, {0, 0}, {127, 0}, 16, 64, CUDA_SUCCESS},
      {"257 channels", 4, {0, 0}, {0, 0}, 257, 64, CUDA_ERROR_INVALID_VALUE},
      {"channels of 12 bytes", 4, {0, 0}, {0, 0}, 6, 64, CUDA_ERROR_INVALID_VALUE},
      {"1025 pixels", 4, {0, 0}, {0, 0}, 16, 1025, CUDA_ERROR_INVALID_VALUE},
      {"no pixels", 4, {0, 0}, {0, 0}, 16, 0, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    CUtensorMap map;
    CUresult r = cuTensorMapEncodeIm2col(&map, CU_TENSOR_MAP_DATA_TYPE_FLOAT16, c.rank, g_tensor, dims, strides,
                                         c.lower, c.upper, c.channels, c.pixels, es, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                         CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                                         CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    EXPECT_EQ(r, c.want) << c.what;
    // A rejected call leaves no encoded map to decode, so only the accepted cases go on.
    if (r != CUDA_SUCCESS) continue;
    emu::tmap::TensorMap m;
    std::string why;
    ASSERT_TRUE(emu::tmap::decode(reinterpret_cast<const uint8_t*>(map.opaque), &m, &why)) << why;
    EXPECT_EQ(m.mode, emu::tmap::kIm2col) << c.what;
    // The channel count is stored as the inner box size, the field that tiled maps use for box[0].
    EXPECT_EQ(m.box[0], c.channels) << c.what;
    EXPECT_EQ(m.pixels_per_column, c.pixels) << c.what;
    // The accepted cases include corners of -1 and 127, so this also checks that the sign survives
    // encoding.
    EXPECT_EQ(m.lower[0], c.lower[0]) << c.what;
    EXPECT_EQ(m.upper[0], c.upper[0]) << c.what;
  }
}

TEST(TensorMap, ReachableThroughTheRuntimesDriverEntryPoint) {
  void* fn = nullptr;
  // Starts as not found, so the success below must have been written by the call.
  cudaDriverEntryPointQueryResult q = cudaDriverEntryPointSymbolNotFound;
  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &fn, 12000, cudaEnableDefault, &q));
  EXPECT_EQ(q, cudaDriverEntryPointSuccess);
  // The lookup must return the very function this test links against. Because `fn` is reused, a
  // later lookup that failed to write it would still hold the previous address and fail its
  // comparison.
  EXPECT_EQ(fn, reinterpret_cast<void*>(&cuTensorMapEncodeTiled));
  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeIm2col", &fn, 12000, cudaEnableDefault, &q));
  EXPECT_EQ(fn, reinterpret_cast<void*>(&cuTensorMapEncodeIm2col));
  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuTensorMapReplaceAddress", &fn, 12000, cudaEnableDefault, &q));
  EXPECT_EQ(fn, reinterpret_cast<void*>(&cuTensorMapReplaceAddress));
}

}  // namespace
