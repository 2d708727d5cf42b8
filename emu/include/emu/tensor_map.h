// The emulator's encoding of the 128-byte opaque tensor map (CUtensorMap) that the driver's
// cuTensorMapEncode* calls fill and cp.async.bulk.tensor instructions read.
//
// Byte layout (little endian):
//   0  u32 magic 'EMTM'     4  u8 version (1)   5 u8 mode (0 tiled, 1 im2col)
//   6  u8 data type (CUtensorMapDataType)       7 u8 rank (1..5)
//   8  u8 interleave  9 u8 swizzle  10 u8 L2 promotion  11 u8 OOB fill  12 u8 element bytes
//   16 u64 global address
//   24 u32[5] global dimension - 1
//   48 u64[4] global strides in bytes of dimensions 1..4
//   80 u8[5] box dimension - 1 (im2col: [0] channels per pixel - 1)
//   85 u8[5] element strides - 1
//   90 s16[3] im2col lower corner   96 s16[3] im2col upper corner
//   102 u16 im2col pixels per column - 1
//   124 u32 FNV-1a hash of bytes 0..123 (a map that fails it does not decode)
// Unused bytes are zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace emu::tmap {

constexpr uint32_t kMagic = 0x4d544d45u;  // "EMTM"
constexpr uint8_t kVersion = 1;
constexpr int kMaxRank = 5;
constexpr size_t kBytes = 128;

enum Mode : uint8_t { kTiled = 0, kIm2col = 1 };

struct TensorMap {
  uint8_t mode = kTiled;
  uint8_t dtype = 0, rank = 0, elem_bytes = 0;
  uint8_t interleave = 0, swizzle = 0, l2_promotion = 0, oob_fill = 0;
  uint64_t address = 0;
  uint64_t dim[kMaxRank] = {};
  uint64_t stride[kMaxRank] = {};  // bytes; stride[0] is the element size
  uint32_t box[kMaxRank] = {};
  uint32_t elem_stride[kMaxRank] = {};
  int16_t lower[3] = {}, upper[3] = {};
  uint32_t pixels_per_column = 0;
};

// Bytes per element of a CUtensorMapDataType (0 for types the emulator does not know).
inline uint32_t element_bytes(uint32_t dtype) {
  static const uint8_t kSizes[] = {1, 2, 4, 4, 8, 8, 2, 4, 8, 2, 4, 4, 4};
  return dtype < sizeof kSizes ? kSizes[dtype] : 0;
}
// FLOAT16 .. TFLOAT32_FTZ, except the integer types.
inline bool is_float_type(uint32_t dtype) { return dtype >= 6 && dtype <= 12; }
// Swizzle span in bytes (0: none).
inline uint32_t swizzle_bytes(uint32_t swizzle) { return swizzle == 0 ? 0 : 16u << swizzle; }

inline uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

template <class T>
inline void put(uint8_t* out, size_t at, T v) {
  std::memcpy(out + at, &v, sizeof v);
}
template <class T>
inline T take(const uint8_t* in, size_t at) {
  T v;
  std::memcpy(&v, in + at, sizeof v);
  return v;
}

// Writes m (already validated) into the 128 opaque bytes.
inline void encode(const TensorMap& m, uint8_t* out) {
  std::memset(out, 0, kBytes);
  put<uint32_t>(out, 0, kMagic);
  out[4] = kVersion;
  out[5] = m.mode;
  out[6] = m.dtype;
  out[7] = m.rank;
  out[8] = m.interleave;
  out[9] = m.swizzle;
  out[10] = m.l2_promotion;
  out[11] = m.oob_fill;
  out[12] = m.elem_bytes;
  put<uint64_t>(out, 16, m.address);
  for (int i = 0; i < m.rank; ++i) {
    put<uint32_t>(out, 24 + 4 * i, static_cast<uint32_t>(m.dim[i] - 1));
    if (i) put<uint64_t>(out, 48 + 8 * (i - 1), m.stride[i]);
    out[80 + i] = static_cast<uint8_t>(m.box[i] - 1);
    out[85 + i] = static_cast<uint8_t>(m.elem_stride[i] - 1);
  }
  for (int i = 0; i < 3; ++i) {
    put<int16_t>(out, 90 + 2 * i, m.lower[i]);
    put<int16_t>(out, 96 + 2 * i, m.upper[i]);
  }
  if (m.mode == kIm2col) put<uint16_t>(out, 102, static_cast<uint16_t>(m.pixels_per_column - 1));
  put<uint32_t>(out, 124, fnv1a(out, 124));
}

// Reads the 128 opaque bytes; false with *why set when they are not an encoded map.
inline bool decode(const uint8_t* in, TensorMap* m, std::string* why) {
  if (take<uint32_t>(in, 0) != kMagic || in[4] != kVersion) {
    *why = "it was not made by cuTensorMapEncodeTiled/Im2col (no tensor map signature)";
    return false;
  }
  if (take<uint32_t>(in, 124) != fnv1a(in, 124)) {
    *why = "its bytes were modified after encoding (check word mismatch)";
    return false;
  }
  *m = TensorMap();
  m->mode = in[5];
  m->dtype = in[6];
  m->rank = in[7];
  m->interleave = in[8];
  m->swizzle = in[9];
  m->l2_promotion = in[10];
  m->oob_fill = in[11];
  m->elem_bytes = in[12];
  if (m->rank < 1 || m->rank > kMaxRank || m->elem_bytes != element_bytes(m->dtype) || m->mode > kIm2col) {
    *why = "its header is inconsistent";
    return false;
  }
  m->address = take<uint64_t>(in, 16);
  m->stride[0] = m->elem_bytes;
  for (int i = 0; i < m->rank; ++i) {
    m->dim[i] = uint64_t(take<uint32_t>(in, 24 + 4 * i)) + 1;
    if (i) m->stride[i] = take<uint64_t>(in, 48 + 8 * (i - 1));
    m->box[i] = uint32_t(in[80 + i]) + 1;
    m->elem_stride[i] = uint32_t(in[85 + i]) + 1;
  }
  for (int i = 0; i < 3; ++i) {
    m->lower[i] = take<int16_t>(in, 90 + 2 * i);
    m->upper[i] = take<int16_t>(in, 96 + 2 * i);
  }
  if (m->mode == kIm2col) m->pixels_per_column = uint32_t(take<uint16_t>(in, 102)) + 1;
  return true;
}

}  // namespace emu::tmap
