// cuTensorMapEncodeTiled / Im2col / ReplaceAddress: validate the arguments as the driver
// documents them and fill the opaque CUtensorMap with the emulator's encoding
// (emu/tensor_map.h), which cp.async.bulk.tensor instructions decode.
#include <cstdint>

#include "driver_support.h"
#include "emu/tensor_map.h"

namespace {

using emu::tmap::TensorMap;

// The checks tiled and im2col maps share. Fills m; false on an invalid argument.
bool common_fields(CUtensorMap* tensorMap, CUtensorMapDataType dtype, cuuint32_t rank, void* globalAddress,
                   const cuuint64_t* globalDim, const cuuint64_t* globalStrides, const cuuint32_t* elementStrides,
                   CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2,
                   CUtensorMapFloatOOBfill oobFill, TensorMap* m) {
  // The descriptor must sit on a 64-byte boundary. Every check runs before encode, so a rejected
  // call leaves the caller's map as it was.
  if (tensorMap == nullptr || reinterpret_cast<uintptr_t>(tensorMap) % 64) return false;
  const uint32_t esz = emu::tmap::element_bytes(static_cast<uint32_t>(dtype));
  if (esz == 0) return false;  // unknown, or a packed sub-byte type (not available on this device)
  // Interleaved layouts need at least three dimensions: rank 2 passes without interleave and fails
  // with it, while rank 6 fails either way.
  if (rank < 1 || rank > 5 || (interleave != CU_TENSOR_MAP_INTERLEAVE_NONE && rank < 3)) return false;
  // An enum argument from C can hold any integer, so this and the later range tests also stop
  // values that match no enumerator.
  if (interleave < CU_TENSOR_MAP_INTERLEAVE_NONE || interleave > CU_TENSOR_MAP_INTERLEAVE_32B) return false;
  if (swizzle < CU_TENSOR_MAP_SWIZZLE_NONE || swizzle > CU_TENSOR_MAP_SWIZZLE_128B) return false;
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B) return false;
  if (l2 < CU_TENSOR_MAP_L2_PROMOTION_NONE || l2 > CU_TENSOR_MAP_L2_PROMOTION_L2_256B) return false;
  // The NaN fill is accepted only for floating-point element types, and any fill value other than
  // the two named here fails.
  if (oobFill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE &&
      (oobFill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA || !emu::tmap::is_float_type(dtype)))
    return false;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(globalAddress);
  // One alignment governs both the base address and each stride below: 32 bytes for 32B
  // interleave, 16 otherwise.
  const uint32_t align = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
  if (addr == 0 || addr % align) return false;
  // A rank 1 tensor has no outer stride to read, so only then may globalStrides be null.
  if (globalDim == nullptr || elementStrides == nullptr || (rank > 1 && globalStrides == nullptr)) return false;
  *m = TensorMap();
  m->dtype = static_cast<uint8_t>(dtype);
  // The narrowing loses nothing, because the checks above bound the rank to 5 and the enum values
  // to their small ranges.
  m->rank = static_cast<uint8_t>(rank);
  m->elem_bytes = static_cast<uint8_t>(esz);
  m->interleave = static_cast<uint8_t>(interleave);
  m->swizzle = static_cast<uint8_t>(swizzle);
  m->l2_promotion = static_cast<uint8_t>(l2);
  m->oob_fill = static_cast<uint8_t>(oobFill);
  m->address = addr;
  // globalStrides starts at dimension 1, so entries move up by one and slot 0 takes the element
  // size. With 4-byte elements, rank 3 and globalStrides {4096, 1048576}, stride becomes {4, 4096,
  // 1048576}; a third caller entry is never read.
  m->stride[0] = esz;
  for (cuuint32_t i = 0; i < rank; ++i) {
    // A dimension of exactly 2^32 is still accepted. A false return from inside this loop leaves m
    // partly filled, so callers must discard it.
    if (globalDim[i] == 0 || globalDim[i] > (1ull << 32)) return false;
    m->dim[i] = globalDim[i];
    if (elementStrides[i] == 0 || elementStrides[i] > 8) return false;
    m->elem_stride[i] = elementStrides[i];
    if (i + 1 < rank) {
      const cuuint64_t s = globalStrides[i];
      if (s % align || s >= (1ull << 40)) return false;
      m->stride[i + 1] = s;
    }
  }
  return true;
}

// The inner box dimension in bytes must fit the swizzle span.
bool fits_swizzle(const TensorMap& m, uint32_t inner_elements) {
  const uint32_t span = emu::tmap::swizzle_bytes(m.swizzle);
  // Interleaved maps are exempt, and a span of 0 sets no limit. With a 64-byte span and 4-byte
  // elements, 16 inner elements (64 bytes) fit and 32 (128 bytes) do not.
  return m.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE || span == 0 || inner_elements * m.elem_bytes <= span;
}

}  // namespace

extern "C" {

// Gathers the whole description in a local TensorMap and writes the caller's descriptor only in
// the final encode.
CUresult CUDAAPI cuTensorMapEncodeTiled(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                        cuuint32_t tensorRank, void* globalAddress, const cuuint64_t* globalDim,
                                        const cuuint64_t* globalStrides, const cuuint32_t* boxDim,
                                        const cuuint32_t* elementStrides, CUtensorMapInterleave interleave,
                                        CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2Promotion,
                                        CUtensorMapFloatOOBfill oobFill) {
  TensorMap m;
  if (!common_fields(tensorMap, tensorDataType, tensorRank, globalAddress, globalDim, globalStrides, elementStrides,
                     interleave, swizzle, l2Promotion, oobFill, &m) ||
      boxDim == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  for (cuuint32_t i = 0; i < tensorRank; ++i) {
    if (boxDim[i] == 0 || boxDim[i] > 256) return CUDA_ERROR_INVALID_VALUE;
    m.box[i] = boxDim[i];
  }
  // Without interleave the innermost box row must be a multiple of 16 bytes: 8 elements of 2 bytes
  // pass, 4 of them (8 bytes) fail.
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_NONE && (boxDim[0] * m.elem_bytes) % 16) return CUDA_ERROR_INVALID_VALUE;
  if (!fits_swizzle(m, boxDim[0])) return CUDA_ERROR_INVALID_VALUE;
  // The mode has to be set after common_fields, which resets the whole structure.
  m.mode = emu::tmap::kTiled;
  emu::tmap::encode(m, reinterpret_cast<uint8_t*>(tensorMap->opaque));
  return CUDA_SUCCESS;
}

// Takes no box from the caller: the box is built from channelsPerPixel, and the corners give
// signed bounds for the rank - 2 spatial dimensions.
CUresult CUDAAPI cuTensorMapEncodeIm2col(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                         cuuint32_t tensorRank, void* globalAddress, const cuuint64_t* globalDim,
                                         const cuuint64_t* globalStrides, const int* pixelBoxLowerCorner,
                                         const int* pixelBoxUpperCorner, cuuint32_t channelsPerPixel,
                                         cuuint32_t pixelsPerColumn, const cuuint32_t* elementStrides,
                                         CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                         CUtensorMapL2promotion l2Promotion, CUtensorMapFloatOOBfill oobFill) {
  TensorMap m;
  // common_fields alone would let rank 1 or 2 through when there is no interleave, so the minimum
  // is enforced here.
  if (tensorRank < 3 ||
      !common_fields(tensorMap, tensorDataType, tensorRank, globalAddress, globalDim, globalStrides, elementStrides,
                     interleave, swizzle, l2Promotion, oobFill, &m) ||
      pixelBoxLowerCorner == nullptr || pixelBoxUpperCorner == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  // The corner range shrinks as spatial dimensions are added. At rank 4 the limit is 128, so -128
  // and 127 pass and 128 fails.
  const int limit = tensorRank == 3 ? 32768 : tensorRank == 4 ? 128 : 16;
  // Writing the bound as i + 2 avoids an unsigned subtraction; rank 5 visits corners 0, 1 and 2.
  for (cuuint32_t i = 0; i + 2 < tensorRank; ++i) {
    const int lo = pixelBoxLowerCorner[i], hi = pixelBoxUpperCorner[i];
    if (lo < -limit || lo >= limit || hi < -limit || hi >= limit) return CUDA_ERROR_INVALID_VALUE;
    // The widest range accepted above is -32768 to 32767, which is exactly what int16_t holds.
    m.lower[i] = static_cast<int16_t>(lo);
    m.upper[i] = static_cast<int16_t>(hi);
  }
  if (channelsPerPixel == 0 || channelsPerPixel > 256 || pixelsPerColumn == 0 || pixelsPerColumn > 1024)
    return CUDA_ERROR_INVALID_VALUE;
  // The channels are the innermost box dimension here, so they meet the same 16-byte and swizzle
  // rules as boxDim[0] of a tiled map.
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_NONE && (channelsPerPixel * m.elem_bytes) % 16)
    return CUDA_ERROR_INVALID_VALUE;
  if (!fits_swizzle(m, channelsPerPixel)) return CUDA_ERROR_INVALID_VALUE;
  // The box covers the channels of a single pixel, with every other dimension 1; the column length
  // is kept apart in pixels_per_column.
  m.box[0] = channelsPerPixel;
  for (cuuint32_t i = 1; i < tensorRank; ++i) m.box[i] = 1;
  m.pixels_per_column = pixelsPerColumn;
  m.mode = emu::tmap::kIm2col;
  emu::tmap::encode(m, reinterpret_cast<uint8_t*>(tensorMap->opaque));
  return CUDA_SUCCESS;
}

// Decodes the existing descriptor, swaps the address and encodes it again, so the other decoded
// fields carry over. The map must already hold a valid encoding.
CUresult CUDAAPI cuTensorMapReplaceAddress(CUtensorMap* tensorMap, void* globalAddress) {
  if (tensorMap == nullptr || reinterpret_cast<uintptr_t>(tensorMap) % 64) return CUDA_ERROR_INVALID_VALUE;
  auto* bytes = reinterpret_cast<uint8_t*>(tensorMap->opaque);
  TensorMap m;
  std::string why;
  if (!emu::tmap::decode(bytes, &m, &why)) return CUDA_ERROR_INVALID_VALUE;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(globalAddress);
  // The required alignment depends on the interleave stored in the map, which is why decoding
  // comes first. A failure here leaves the map unchanged.
  if (addr == 0 || addr % (m.interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16)) return CUDA_ERROR_INVALID_VALUE;
  m.address = addr;
  emu::tmap::encode(m, bytes);
  return CUDA_SUCCESS;
}

}  // extern "C"
