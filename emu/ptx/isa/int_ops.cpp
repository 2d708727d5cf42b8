// Integer arithmetic: add sub mul mad mul24 mad24 div rem min max abs neg sad, and the
// extended-precision carry forms (add.cc addc sub.cc subc mad.cc madc), and the byte dot
// products dp4a and dp2a.
#include <algorithm>
#include <limits>

#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

// Turns integer PTX instructions into handler pointers, then runs those handlers lane by lane.
// decode_arith looks at the modifiers and base name and passes the instruction to a narrower
// decoder, or to decode_float_arith for float types. That decoder resolves operands into slot
// numbers and stores the chosen handler in in.fn. Handlers read 64-bit slots through get, compute
// at the width of T and write back through put. Most variants are fixed as template arguments at
// decode time, while the dot and packed-pair handlers read theirs from in.mod and in.op. Carry
// forms also share the kSlotCarry slot, so their program order matters.
template <class T>
using U = std::make_unsigned_t<T>;

enum IntOp : uint8_t { kAdd, kSub, kMulLo, kMulHi, kMin, kMax, kDiv, kRem, kAddSat, kSubSat, kMul24Lo, kMul24Hi };

// Returns the upper half of the full product, signed or unsigned according to T. For uint32_t,
// 0xFFFFFFFF times 0xFFFFFFFF gives 0xFFFFFFFE.
template <class T>
T wide_hi(T a, T b) {
  // A 64-bit product needs 128 bits; narrower types fit in a 64-bit intermediate.
  if constexpr (sizeof(T) == 8) {
    if constexpr (std::is_signed_v<T>) return static_cast<T>((static_cast<__int128>(a) * b) >> 64);
    else return static_cast<T>((static_cast<unsigned __int128>(a) * b) >> 64);
  } else {
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    return static_cast<T>((static_cast<W>(a) * static_cast<W>(b)) >> (8 * sizeof(T)));
  }
}

template <class T, int OP>
T int_binary(T a, T b) {
  // Adding in the unsigned type makes signed overflow wrap instead of being undefined: for
  // int32_t, 2147483647 + 1 becomes -2147483648. Subtraction does the same.
  if constexpr (OP == kAdd) return static_cast<T>(static_cast<U<T>>(a) + static_cast<U<T>>(b));
  if constexpr (OP == kSub) return static_cast<T>(static_cast<U<T>>(a) - static_cast<U<T>>(b));
  if constexpr (OP == kMulLo) return static_cast<T>(static_cast<U<T>>(a) * static_cast<U<T>>(b));
  if constexpr (OP == kMulHi) return wide_hi(a, b);
  if constexpr (OP == kMin) return a < b ? a : b;
  if constexpr (OP == kMax) return a > b ? a : b;
  if constexpr (OP == kDiv || OP == kRem) {
    // A zero divisor yields an all-ones quotient and leaves the dividend as remainder: for
    // uint32_t, 7 / 0 is 0xFFFFFFFF and 7 % 0 is 7. For signed T the quotient reads as -1.
    if (b == 0) return OP == kDiv ? static_cast<T>(~U<T>(0)) : a;  // undefined in PTX; fixed here
    // The minimum divided by -1 has no representable quotient and is undefined in C++, so it is
    // answered before the real division: the quotient wraps to the minimum, the remainder is 0.
    if constexpr (std::is_signed_v<T>)
      if (a == std::numeric_limits<T>::min() && b == -1) return OP == kDiv ? a : 0;
    return OP == kDiv ? a / b : a % b;
  }
  if constexpr (OP == kAddSat || OP == kSubSat) {
    // The decoders admit saturation for .s32 only, so the exact sum or difference fits in 64 bits
    // and can be clamped afterwards: 2147483647 + 1 is held as 2147483648, then becomes
    // 2147483647.
    int64_t r = OP == kAddSat ? static_cast<int64_t>(a) + b : static_cast<int64_t>(a) - b;
    if (r > std::numeric_limits<int32_t>::max()) r = std::numeric_limits<int32_t>::max();
    if (r < std::numeric_limits<int32_t>::min()) r = std::numeric_limits<int32_t>::min();
    return static_cast<T>(r);
  }
  if constexpr (OP == kMul24Lo || OP == kMul24Hi) {
    int64_t ea, eb;
    if constexpr (std::is_signed_v<T>) {
      // Shifting left by 8 drops the top byte, and the arithmetic shift back copies bit 23
      // upwards. 0x00FFFFFF becomes 0xFFFFFF00 and then -1.
      ea = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(a) << 8) >> 8);
      eb = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(b) << 8) >> 8);
    } else {
      ea = static_cast<int64_t>(static_cast<uint32_t>(a) & 0xFFFFFF);
      eb = static_cast<int64_t>(static_cast<uint32_t>(b) & 0xFFFFFF);
    }
    int64_t p = ea * eb;  // 48-bit product
    // Lo keeps product bits 0 to 31 and Hi keeps bits 16 to 47, so the two results overlap by 16
    // bits. Unsigned 0x800000 times 2 is 0x1000000, whose Hi result is 0x100.
    return OP == kMul24Lo ? static_cast<T>(static_cast<uint32_t>(p)) : static_cast<T>(static_cast<uint32_t>(p >> 16));
  }
  return T{};
}

// Common body of the two-operand instructions. The destination may be the same slot as a source,
// because each lane reads its inputs before it writes its result.
template <class T, int OP>
int h_binary(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) { D[l] = put<T>(int_binary<T, OP>(get<T>(A[l]), get<T>(B[l]))); });
  return kNext;
}

// mad: d = op(a, b) + c, with op = lo/hi product (or 24-bit forms); optional saturation (s32 hi).
template <class T, int OP, bool SAT>
int h_mad(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    // The product is cut down to T before c is added, so a hi form never receives a carry out of
    // the discarded low half.
    T p = int_binary<T, OP>(get<T>(A[l]), get<T>(B[l]));
    T c = get<T>(C[l]);
    // Only the final sum can leave the s32 range here, since the high half of the product already
    // fits in T.
    if constexpr (SAT) D[l] = put<T>(int_binary<T, kAddSat>(p, c));
    else D[l] = put<T>(int_binary<T, kAdd>(p, c));
  });
  return kNext;
}

// Widening multiply: d (2x width) = a * b [+ c].
template <class T, bool MAD>
int h_wide(ExecCtx& x, const Inst& in, uint32_t m) {
  using W = std::conditional_t<std::is_signed_v<T>, std::conditional_t<sizeof(T) == 2, int32_t, int64_t>,
                               std::conditional_t<sizeof(T) == 2, uint32_t, uint64_t>>;
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  // The decoder sets in.c for the mad form only, so the plain multiply must not look at it.
  const uint64_t* C = MAD ? slot_ptr(x, in.c) : nullptr;
  for_lanes(m, [&](int l) {
    // Operands are widened to W by their own signedness before the multiply, so the full product
    // fits. For int16_t, -3 * 5 is computed as 0xFFFFFFFD * 5 modulo 2^32, which is 0xFFFFFFF1, or
    // -15.
    W p = static_cast<W>(static_cast<std::make_unsigned_t<W>>(static_cast<W>(get<T>(A[l]))) *
                         static_cast<std::make_unsigned_t<W>>(static_cast<W>(get<T>(B[l]))));
    // The addend is read at the doubled width W, matching the type decode_int_mad gives operand 3.
    // This sum can overflow W, and then it wraps.
    if (MAD) p = static_cast<W>(static_cast<std::make_unsigned_t<W>>(p) + static_cast<std::make_unsigned_t<W>>(get<W>(C[l])));
    D[l] = put<W>(p);
  });
  return kNext;
}

template <class T, int OP>  // 0 abs, 1 neg
int h_unary(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    T a = get<T>(A[l]);
    U<T> ua = static_cast<U<T>>(a);
    // Negation is an unsigned subtraction from zero, so the minimum value maps to itself: abs and
    // neg of int32_t -2147483648 both give -2147483648.
    T r = OP == 0 ? (a < 0 ? static_cast<T>(U<T>(0) - ua) : a) : static_cast<T>(U<T>(0) - ua);
    D[l] = put<T>(r);
  });
  return kNext;
}

template <class T>
int h_sad(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    T a = get<T>(A[l]), b = get<T>(B[l]);
    // The comparison uses T's signedness but the distance is kept unsigned, because it may not fit
    // in T. For int32_t 2147483647 and -1 the distance is 2147483648, which fits only in 32
    // unsigned bits. Adding c afterwards wraps.
    U<T> diff = a > b ? static_cast<U<T>>(static_cast<U<T>>(a) - static_cast<U<T>>(b))
                      : static_cast<U<T>>(static_cast<U<T>>(b) - static_cast<U<T>>(a));
    D[l] = put<T>(static_cast<T>(static_cast<U<T>>(get<T>(C[l])) + diff));
  });
  return kNext;
}

// Extended precision: add/sub/mad with carry-out (.cc) and carry-in (addc/subc/madc).
// CC.CF is a per-lane carry flag of the adder: subtraction computes a + ~b + CF (CF = 1 for
// sub.cc), so after a subtraction the flag is the complement of the borrow. sub/subc chains
// thus see a - (b + borrow) as the ISA describes, and a mixed chain (sub.cc then addc, add.cc
// then subc) sees the flag as the hardware leaves it.
enum CarryKind { cAdd, cSub, cMadLo, cMadHi };

// CIN and COUT are template arguments, so a variant that neither reads nor writes the flag carries
// no run-time test for it. The 128-bit W leaves room above a 64-bit sum for the carry bit.
template <class T, int KIND, bool CIN, bool COUT>
int h_carry(ExecCtx& x, const Inst& in, uint32_t m) {
  using UT = U<T>;
  using W = unsigned __int128;
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  // Only the mad kinds read C; add and sub leave in.c unset.
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  uint64_t* CF = slot_ptr_w(x, kSlotCarry);
  constexpr int bits = 8 * sizeof(T);
  const W mask = bits == 64 ? ~static_cast<W>(0) >> 64 : ((static_cast<W>(1) << bits) - 1);
  for_lanes(m, [&](int l) {
    // Going through the unsigned type stops sign extension into W. An int32_t -1 must enter as
    // 0xFFFFFFFF, or the bits above the operand width would spoil the carry test.
    W a = static_cast<UT>(get<T>(A[l])), b = static_cast<UT>(get<T>(B[l]));
    W r;
    bool cout;
    if constexpr (KIND == cSub) {
      // The mask removes the high ones that ~b has in 128 bits. For u32, 5 - 3 is 5 + 0xFFFFFFFC +
      // 1 = 0x100000002, giving 2 with the flag set; 3 - 5 gives 0xFFFFFFFE with the flag clear.
      W sum = a + (~b & mask) + (CIN ? (CF[l] & 1) : 1);
      r = sum & mask;
      cout = (sum >> bits) != 0;
    } else {
      W cin = CIN ? (CF[l] & 1) : 0;
      W lhs = a;
      if constexpr (KIND == cMadLo || KIND == cMadHi) {
        // The chosen half of the product takes the place of a, and c takes the place of b. The
        // carry out therefore comes only from adding c and the carry in, not from the
        // multiplication.
        T p = KIND == cMadLo ? int_binary<T, kMulLo>(get<T>(A[l]), get<T>(B[l])) : int_binary<T, kMulHi>(get<T>(A[l]), get<T>(B[l]));
        lhs = static_cast<UT>(p);
        b = static_cast<UT>(get<T>(C[l]));
      }
      // Two full-width operands plus a carry of 1 stay below twice the range, so the carry out is
      // a single bit.
      W sum = lhs + b + cin;
      r = sum & mask;
      cout = (sum >> bits) != 0;
    }
    D[l] = static_cast<uint64_t>(r);
    // Without .cc the flag keeps its old value, so a later addc or subc still sees the carry of
    // the last instruction that set it.
    if (COUT) CF[l] = cout;
  });
  return kNext;
}

// Maps the two run-time flags to one of four instantiations of h_carry.
template <class T, int KIND>
Handler pick_carry(bool cin, bool cout) {
  if (cin) return cout ? &h_carry<T, KIND, true, true> : &h_carry<T, KIND, true, false>;
  return cout ? &h_carry<T, KIND, false, true> : &h_carry<T, KIND, false, false>;
}

// Returns null for types other than the 32- and 64-bit signed and unsigned ones; decode_carry
// turns that into a decode error.
template <int KIND>
Handler pick_carry_type(Ty t, bool cin, bool cout) {
  switch (t) {
    case Ty::U32: return pick_carry<uint32_t, KIND>(cin, cout);
    case Ty::S32: return pick_carry<int32_t, KIND>(cin, cout);
    case Ty::U64: return pick_carry<uint64_t, KIND>(cin, cout);
    case Ty::S64: return pick_carry<int64_t, KIND>(cin, cout);
    default: return nullptr;
  }
}

bool decode_carry(DecodeCtx& dc, Ty t) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  bool cin = b == "addc" || b == "subc" || b == "madc";
  // .cc asks for a carry out, while the trailing c in the base name asks for a carry in. The two
  // are independent, so addc.cc both reads and writes the flag.
  bool cout = dc.take("cc");
  bool mad = b == "mad" || b == "madc";
  Handler h = nullptr;
  if (mad) {
    int mode = dc.take_one_of({"lo", "hi"});
    if (mode < 0) return dc.fail("needs .lo or .hi");
    h = mode == 0 ? pick_carry_type<cMadLo>(t, cin, cout) : pick_carry_type<cMadHi>(t, cin, cout);
  } else {
    h = (b == "add" || b == "addc") ? pick_carry_type<cAdd>(t, cin, cout) : pick_carry_type<cSub>(t, cin, cout);
  }
  if (!h) return dc.fail("carry forms need .u32, .s32, .u64 or .s64");
  if (!dc.need_ops(mad ? 4 : 3)) return false;
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  if (mad) in.c = dc.src(3, t);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

template <int OP>
Handler pick_binary(Ty t) {
// The macro returns directly, so the case list needs no break. Untyped .b types share the unsigned
// instantiation, and a null result is reported by decode_int_binary.
#define EMU_CASE(T) return &h_binary<T, OP>
  switch (t) {
    EMU_PTX_INT_CASES(EMU_CASE)
    default: return nullptr;
  }
#undef EMU_CASE
}

bool decode_int_binary(DecodeCtx& dc, Ty t) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  Handler h = nullptr;
  bool sat = dc.take("sat");
  if (b == "add" || b == "sub") {
    if (sat && t != Ty::S32) return dc.fail(".sat needs .s32");
    h = b == "add" ? (sat ? pick_binary<kAddSat>(t) : pick_binary<kAdd>(t))
                   : (sat ? pick_binary<kSubSat>(t) : pick_binary<kSub>(t));
  } else if (b == "min" || b == "max") {
    h = b == "min" ? pick_binary<kMin>(t) : pick_binary<kMax>(t);
  } else if (b == "div" || b == "rem") {
    h = b == "div" ? pick_binary<kDiv>(t) : pick_binary<kRem>(t);
  } else if (b == "mul" || b == "mul24") {
    // The result is the position in the list: 0 for .lo, 1 for .hi, 2 for .wide, and negative if
    // none is present.
    int mode = dc.take_one_of({"lo", "hi", "wide"});
    if (b == "mul24") {
      if (mode == 2 || (t != Ty::U32 && t != Ty::S32)) return dc.fail("mul24 needs .lo/.hi and .u32/.s32");
      h = mode == 1 ? pick_binary<kMul24Hi>(t) : pick_binary<kMul24Lo>(t);
    } else if (mode == 2) {
      // Widening stops at 32-bit inputs because the doubled result must fit in a 64-bit slot.
      switch (t) {
        case Ty::U16: h = &h_wide<uint16_t, false>; break;
        case Ty::S16: h = &h_wide<int16_t, false>; break;
        case Ty::U32: h = &h_wide<uint32_t, false>; break;
        case Ty::S32: h = &h_wide<int32_t, false>; break;
        default: return dc.fail("mul.wide needs a 16- or 32-bit integer type");
      }
    } else {
      if (mode < 0) return dc.fail("integer mul needs .lo, .hi or .wide");
      h = mode == 1 ? pick_binary<kMulHi>(t) : pick_binary<kMulLo>(t);
    }
  }
  if (!h) return dc.fail(std::string("no integer form for .") + ty_name(t));
  if (!dc.need_ops(3)) return false;
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

bool decode_int_mad(DecodeCtx& dc, Ty t) {
  Inst& in = dc.inst();
  int mode = dc.take_one_of({"lo", "hi", "wide"});
  bool sat = dc.take("sat");
  bool is24 = dc.base() == "mad24";
  if (!dc.need_ops(4)) return false;
  Handler h = nullptr;
  // Type of the addend. The .wide forms change it to the doubled width, since c is added to the
  // full product: mad.wide.s16 takes an .s32 addend.
  Ty ct = t;
  if (mode == 2) {
    switch (t) {
      case Ty::U16: h = &h_wide<uint16_t, true>; ct = Ty::U32; break;
      case Ty::S16: h = &h_wide<int16_t, true>; ct = Ty::S32; break;
      case Ty::U32: h = &h_wide<uint32_t, true>; ct = Ty::U64; break;
      case Ty::S32: h = &h_wide<int32_t, true>; ct = Ty::S64; break;
      default: return dc.fail("mad.wide needs a 16- or 32-bit integer type");
    }
  } else if (mode < 0) {
    return dc.fail("integer mad needs .lo, .hi or .wide");
  } else if (sat) {
    if (t != Ty::S32 || mode != 1) return dc.fail(".sat needs mad.hi.s32");
    h = &h_mad<int32_t, kMulHi, true>;
  } else {
// Unlike the macro in pick_binary, this one assigns and ends in break, so each case group leaves
// the switch with h set.
#define EMU_CASE(T) h = is24 ? (mode == 1 ? &h_mad<T, kMul24Hi, false> : &h_mad<T, kMul24Lo, false>) \
                             : (mode == 1 ? &h_mad<T, kMulHi, false> : &h_mad<T, kMulLo, false>); break
    switch (t) {
      EMU_PTX_INT_CASES(EMU_CASE)
      default: return dc.fail("no integer mad form");
    }
#undef EMU_CASE
  }
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  in.c = dc.src(3, ct);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

bool decode_int_unary(DecodeCtx& dc, Ty t) {
  Inst& in = dc.inst();
  bool is_abs = dc.base() == "abs";
  Handler h = nullptr;
  switch (t) {
    case Ty::S16: h = is_abs ? &h_unary<int16_t, 0> : &h_unary<int16_t, 1>; break;
    case Ty::S32: h = is_abs ? &h_unary<int32_t, 0> : &h_unary<int32_t, 1>; break;
    case Ty::S64: h = is_abs ? &h_unary<int64_t, 0> : &h_unary<int64_t, 1>; break;
    default: return dc.fail("needs a signed integer type");
  }
  if (!dc.need_ops(2)) return false;
  in.a = dc.src(1, t);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

bool decode_sad(DecodeCtx& dc, Ty t) {
  Inst& in = dc.inst();
  Handler h = nullptr;
#define EMU_CASE(T) h = &h_sad<T>; break
  switch (t) {
    EMU_PTX_INT_CASES(EMU_CASE)
    default: return dc.fail("sad needs an integer type");
  }
#undef EMU_CASE
  if (!dc.need_ops(4)) return false;
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  in.c = dc.src(3, t);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

// add/sub/mul/mad/min/max/div/rem/abs/neg: integer forms here, float forms in float_ops.
// dp4a: c plus the four byte products of a and b; dp2a: c plus the products of a's two 16-bit
// halves with two bytes of b (.lo: bytes 0-1, .hi: bytes 2-3). in.mod bit 0: a signed, bit 1:
// b signed, bit 2: dp2a, bit 3: .hi.
int h_dot(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool sa = in.mod & 1, sb = in.mod & 2, two = in.mod & 4, hi = in.mod & 8;
  // Extracts field i of the given width and sign-extends it on request by subtracting 2^bits when
  // its top bit is set. The signed byte 0xFF becomes 255 - 256 = -1.
  auto part = [](uint32_t v, int bits, int i, bool sgn) -> int64_t {
    uint32_t f = (v >> (bits * i)) & ((1u << bits) - 1);
    return sgn && (f >> (bits - 1)) ? static_cast<int64_t>(f) - (int64_t{1} << bits) : static_cast<int64_t>(f);
  };
  for_lanes(m, [&](int l) {
    uint32_t a = static_cast<uint32_t>(A[l]), b = static_cast<uint32_t>(B[l]);
    // Zero extension is enough even for a signed c, because only the low 32 bits of the total are
    // kept.
    int64_t acc = static_cast<int64_t>(static_cast<uint32_t>(C[l]));
    if (two) {
      for (int i = 0; i < 2; ++i) acc += part(a, 16, i, sa) * part(b, 8, i + (hi ? 2 : 0), sb);
    } else {
      for (int i = 0; i < 4; ++i) acc += part(a, 8, i, sa) * part(b, 8, i, sb);
    }
    // The total wraps instead of saturating: c = 0xFFFFFFFF with products summing to 5 gives
    // 0x100000004, stored as 4.
    D[l] = static_cast<uint32_t>(acc);
  });
  return kNext;
}

bool decode_dot(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const bool two = dc.base() == "dp2a";
  // dp4a has no half selector, so it gets 0 and passes the check for a missing one below.
  int half = two ? dc.take_one_of({"lo", "hi"}) : 0;
  // Order matters: the first type modifier describes a, the second describes b.
  Ty ta = dc.take_type(), tb = dc.take_type();
  auto int32 = [](Ty t) { return t == Ty::U32 || t == Ty::S32; };
  if (half < 0 || !int32(ta) || !int32(tb) || !dc.need_ops(4))
    return dc.fail(two ? "dp2a needs .lo/.hi, .u32/.s32 twice and 4 operands" : "dp4a needs .u32/.s32 twice and 4 operands");
  in.mod = static_cast<uint8_t>((ta == Ty::S32) | (tb == Ty::S32) << 1 | two << 2 | (half == 1) << 3);
  in.d = dc.dst(0);
  in.a = dc.src(1, ta);
  in.b = dc.src(2, tb);
  // The addend counts as signed as soon as either input is signed.
  in.c = dc.src(3, ta == Ty::S32 || tb == Ty::S32 ? Ty::S32 : Ty::U32);
  in.fn = &h_dot;
  return true;
}

// Packed pairs of 16-bit integers (.u16x2, .s16x2): add and sub wrap per half; min and max
// compare per half (.relu: negative signed results become 0).
int h_int_x2(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool sgn = in.mod & 1, relu = in.mod & 2;
  for_lanes(m, [&](int l) {
    uint32_t r = 0;
    for (int h = 0; h < 2; ++h) {
      uint32_t ua = static_cast<uint32_t>(A[l] >> (16 * h)) & 0xFFFF, ub = static_cast<uint32_t>(B[l] >> (16 * h)) & 0xFFFF;
      // Widening to int32_t by signedness makes min and max compare correctly: 0xFFFF is -1 for
      // .s16x2 but 65535 for .u16x2.
      int32_t a = sgn ? static_cast<int16_t>(ua) : static_cast<int32_t>(ua);
      int32_t b = sgn ? static_cast<int16_t>(ub) : static_cast<int32_t>(ub);
      int32_t v = 0;
      switch (in.op) {
        case 0: v = a + b; break;
        case 1: v = a - b; break;
        case 2: v = std::min(a, b); break;
        case 3: v = std::max(a, b); break;
      }
      if (relu && v < 0) v = 0;
      // Masking keeps each half to itself. 0xFFFF + 1 leaves 0 in its half with no carry into the
      // other, and a negative result does not spill upwards.
      r |= (static_cast<uint32_t>(v) & 0xFFFF) << (16 * h);
    }
    D[l] = r;
  });
  return kNext;
}

bool decode_int_x2(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  int op = b == "add" ? 0 : b == "sub" ? 1 : b == "min" ? 2 : b == "max" ? 3 : -1;
  // .relu is consumed only for min and max. With .u16x2 it is then refused below, as unsigned
  // results cannot be negative.
  bool relu = (op == 2 || op == 3) && dc.take("relu");
  bool sgn = dc.take("s16x2");
  if (!sgn && !dc.take("u16x2")) return dc.fail("needs .u16x2 or .s16x2");
  if (op < 0 || (relu && !sgn) || !dc.need_ops(3)) return dc.fail("no packed 16-bit form of " + b);
  in.op = static_cast<uint8_t>(op);
  in.mod = static_cast<uint8_t>(sgn | relu << 1);
  in.d = dc.dst(0);
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::B32);
  in.fn = &h_int_x2;
  return true;
}

bool decode_arith(DecodeCtx& dc) {
  // Packed pairs are sent off before the scalar type search, because their decoder consumes its
  // own type modifier.
  for (const auto& m : dc.mods())
    if (m == "u16x2" || m == "s16x2") return decode_int_x2(dc);
  // Peek at the type without consuming so the float family can parse its own modifiers.
  Ty t = Ty::None;
  // The loop runs to the end, so the last type modifier wins if there are several.
  for (const auto& m : dc.mods()) {
    Ty k = ty_from_name(m);
    if (k != Ty::None) t = k;
  }
  if (t == Ty::None) return dc.fail("missing type");
  if (ty_is_float(t)) return decode_float_arith(dc);
  // Consumed only after the float branch has left, so decode_float_arith still finds its type
  // modifier in place.
  dc.take_type();
  dc.inst().type = t;
  const std::string& b = dc.base();
  bool carry = b == "addc" || b == "subc" || b == "madc";
  // .cc on a plain add, sub or mad also selects the carry decoder, even though the base name has
  // no carry in.
  for (const auto& m : dc.mods()) carry = carry || m == "cc";
  if (carry) return decode_carry(dc, t);
  if (b == "mad" || b == "mad24") return decode_int_mad(dc, t);
  if (b == "abs" || b == "neg") return decode_int_unary(dc, t);
  if (b == "sad") return decode_sad(dc, t);
  return decode_int_binary(dc, t);
}

}  // namespace

// The arithmetic names share one decoder, which tells them apart by dc.base(). Float forms of
// these names also enter here.
void register_int_family() {
  for (const char* n : {"add", "sub", "mul", "mad", "mul24", "mad24", "min", "max", "div", "rem", "abs", "neg", "sad",
                        "addc", "subc", "madc"})
    register_decoder(n, &decode_arith);
  register_decoder("dp4a", &decode_dot);
  register_decoder("dp2a", &decode_dot);
}

}  // namespace emu::ptx
