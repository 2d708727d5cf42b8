// Typed access to register slots for the instruction families.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "exec/state.h"
#include "tensorcore/float16.h"

namespace emu::ptx {

// Converts between raw 64-bit register slots and typed lane values, and finds a slot's lanes in
// the register array. Handlers obtain pointers from slot_ptr or slot_ptr_w, then read with get and
// write with put.
template <class T>
inline T get(uint64_t bits) {
  if constexpr (std::is_same_v<T, float>) {
    return bits_f32(static_cast<uint32_t>(bits));
  } else if constexpr (std::is_same_v<T, double>) {
    return bits_f64(bits);
  } else {
    return static_cast<T>(bits);
  }
}

template <class T>
inline uint64_t put(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return f32_bits(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64_bits(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else {
    // The unsigned step zero-extends, so int32_t -1 is stored as 0x00000000FFFFFFFF.
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
  }
}

// Lane l of slot s lies at x.r[s * kLanes + l].
inline const uint64_t* slot_ptr(const ExecCtx& x, uint32_t s) { return x.r + static_cast<size_t>(s) * kLanes; }
inline uint64_t* slot_ptr_w(ExecCtx& x, uint32_t s) { return x.r + static_cast<size_t>(s) * kLanes; }

// Picks T for an integer PTX type (b/u/s of 16, 32, 64 bits; 8-bit where PTX allows it).
#define EMU_PTX_INT_CASES(MACRO) \
  case Ty::U8: case Ty::B8: MACRO(uint8_t); \
  case Ty::S8: MACRO(int8_t); \
  case Ty::U16: case Ty::B16: MACRO(uint16_t); \
  case Ty::S16: MACRO(int16_t); \
  case Ty::U32: case Ty::B32: MACRO(uint32_t); \
  case Ty::S32: MACRO(int32_t); \
  case Ty::U64: case Ty::B64: MACRO(uint64_t); \
  case Ty::S64: MACRO(int64_t);

// 64 is handled apart because shifting a 64-bit value by 64 is undefined.
inline uint64_t width_mask(int bits) { return bits >= 64 ? ~0ull : ((1ull << bits) - 1); }

}  // namespace emu::ptx
