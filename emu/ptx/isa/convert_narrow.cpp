// cvt forms with 8-bit results or sources that the general cvt does not cover:
//   cvt.rn.satfinite{.relu}.{e4m3x2,e5m2x2}.f32    d, a, b   (a -> upper byte of d)
//   cvt.rn.satfinite{.relu}.{e4m3x2,e5m2x2}.f16x2  d, a      (upper half -> upper byte)
//   cvt.rn{.relu}.f16x2.{e4m3x2,e5m2x2}            d, a      (upper byte -> upper half)
//   cvt.{rna,rn,rz}{.satfinite}{.relu}.tf32.f32    d, a      (f32 with the low 13 bits rounded off)
//   cvt.pack.sat.{u16,s16}.s32                     d, a, b     d = sat(a) << 16 | sat(b)
//   cvt.pack.sat.{u8,s8}.s32.b32                   d, a, b, c  d = c[15:0] << 16 | sat(a) << 8 | sat(b)
// Rounding, saturation and NaN rules of the 8-bit formats: tensorcore/fp8.h.
#include <algorithm>

#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/lanes.h"
#include "tensorcore/fp8.h"

namespace emu::ptx {
namespace {

enum NarrowOp : uint8_t { kFromF32Pair, kFromF16x2, kToF16x2 };

Fp8 fp8_of(const Inst& in) { return (in.mod & 2) ? Fp8::E5M2 : Fp8::E4M3; }
bool relu_of(const Inst& in) { return in.mod & 1; }

int h_to_fp8_pair(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  const Fp8 f = fp8_of(in);
  const bool relu = relu_of(in);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) {
    const uint8_t hi = f32_to_fp8(bits_f32(static_cast<uint32_t>(A[l])), f, relu);
    const uint8_t lo = f32_to_fp8(bits_f32(static_cast<uint32_t>(B[l])), f, relu);
    D[l] = (static_cast<uint64_t>(hi) << 8 | lo) & dm;
  });
  return kNext;
}

int h_f16x2_to_fp8(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  const Fp8 f = fp8_of(in);
  const bool relu = relu_of(in);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) {
    const uint32_t v = static_cast<uint32_t>(A[l]);
    const uint8_t hi = f32_to_fp8(f16_to_f32(static_cast<uint16_t>(v >> 16)), f, relu);
    const uint8_t lo = f32_to_fp8(f16_to_f32(static_cast<uint16_t>(v)), f, relu);
    D[l] = (static_cast<uint64_t>(hi) << 8 | lo) & dm;
  });
  return kNext;
}

int h_fp8_to_f16x2(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  const Fp8 f = fp8_of(in);
  const bool relu = relu_of(in);
  for_lanes(m, [&](int l) {
    const uint16_t v = static_cast<uint16_t>(A[l]);
    const uint16_t hi = fp8_to_f16(static_cast<uint8_t>(v >> 8), f, relu);
    const uint16_t lo = fp8_to_f16(static_cast<uint8_t>(v), f, relu);
    D[l] = static_cast<uint32_t>(hi) << 16 | lo;
  });
  return kNext;
}

// tf32: rna rounds ties away from zero, rn to even, rz truncates; NaN gives the canonical NaN;
// overflow gives infinity, or with .satfinite the largest finite tf32 (infinity included).
uint32_t f32_to_tf32(uint32_t u, uint8_t round, bool satfinite, bool relu) {
  const uint32_t sign = u & 0x80000000u, mag = u & 0x7FFFFFFFu;
  if (mag > 0x7F800000u) return 0x7FFFFFFFu;
  if (relu && sign) return 0;
  constexpr uint32_t kMaxFinite = 0x7F7FE000u;
  if (mag == 0x7F800000u) return sign | (satfinite ? kMaxFinite : mag);
  const uint32_t low = mag & 0x1FFFu;
  uint32_t t = mag & ~0x1FFFu;
  if ((round == 0 && low >= 0x1000u) || (round == 1 && (low > 0x1000u || (low == 0x1000u && (t & 0x2000u)))))
    t += 0x2000u;
  if (t >= 0x7F800000u) t = satfinite ? kMaxFinite : 0x7F800000u;
  return sign | t;
}

// in.op: 0 rna, 1 rn, 2 rz; in.mod: 1 relu, 2 satfinite.
int h_to_tf32(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) { D[l] = f32_to_tf32(static_cast<uint32_t>(A[l]), in.op, in.mod & 2, in.mod & 1); });
  return kNext;
}

bool decode_tf32(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const int r = dc.take_one_of({"rna", "rn", "rz"});
  if (r < 0) return dc.fail("cvt to .tf32 needs .rna, .rn or .rz");
  in.op = static_cast<uint8_t>(r);
  in.mod = static_cast<uint8_t>((dc.take("relu") ? 1 : 0) | (dc.take("satfinite") ? 2 : 0));
  if (r == 0 && (in.mod & 1)) return dc.fail(".relu does not apply to cvt.rna.tf32");
  if (!dc.take("tf32") || !dc.take("f32")) return dc.fail("cvt to .tf32 converts from .f32");
  if (!dc.need_ops(2)) return false;
  in.a = dc.src(1, Ty::F32);
  in.d = dc.dst(0);
  in.fn = &h_to_tf32;
  return true;
}

// in.vec: width of each packed value (8 or 16); in.op: 1 if signed.
int h_pack_sat(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const int w = in.vec;
  const int64_t lo = in.op ? -(int64_t(1) << (w - 1)) : 0;
  const int64_t hi = in.op ? (int64_t(1) << (w - 1)) - 1 : (int64_t(1) << w) - 1;
  const uint32_t field = (1u << w) - 1;
  for_lanes(m, [&](int l) {
    const auto sat = [&](uint64_t r) {
      const int64_t v = static_cast<int32_t>(static_cast<uint32_t>(r));
      return static_cast<uint32_t>(std::clamp(v, lo, hi)) & field;
    };
    uint32_t d = sat(A[l]) << w | sat(B[l]);
    if (C) d |= static_cast<uint32_t>(C[l]) << (2 * w);
    D[l] = d;
  });
  return kNext;
}

bool decode_pack(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sat")) return dc.fail("cvt.pack needs .sat");
  const int t = dc.take_one_of({"u8", "s8", "u16", "s16"});
  if (t < 0) return dc.fail("cvt.pack.sat supports .u8, .s8, .u16 and .s16 results");
  if (!dc.take("s32")) return dc.fail("cvt.pack.sat needs .s32 sources");
  const bool narrow = t < 2;
  if (narrow != dc.take("b32")) return dc.fail(narrow ? "8-bit cvt.pack.sat needs .s32.b32 and operand c" : "16-bit cvt.pack.sat takes no .b32 operand");
  if (!dc.need_ops(narrow ? 4 : 3)) return false;
  in.op = static_cast<uint8_t>(t % 2);
  in.vec = static_cast<uint8_t>(narrow ? 8 : 16);
  in.a = dc.src(1, Ty::S32);
  in.b = dc.src(2, Ty::S32);
  if (narrow) in.c = dc.src(3, Ty::B32);
  in.d = dc.dst(0);
  in.fn = &h_pack_sat;
  return true;
}

// Position of the first of `names` among the modifiers, or -1.
int position(const DecodeCtx& dc, std::initializer_list<const char*> names) {
  const auto& mods = dc.mods();
  for (size_t i = 0; i < mods.size(); ++i)
    for (const char* n : names)
      if (mods[i] == n) return static_cast<int>(i);
  return -1;
}

bool decode_fp8(DecodeCtx& dc, int at) {
  Inst& in = dc.inst();
  const bool e5m2 = dc.mods()[static_cast<size_t>(at)] == "e5m2x2";
  dc.take(e5m2 ? "e5m2x2" : "e4m3x2");
  in.mod = static_cast<uint8_t>((e5m2 ? 2 : 0) | (dc.take("relu") ? 1 : 0));
  if (!dc.take("rn")) return dc.fail("8-bit float conversions need .rn");
  const bool satfinite = dc.take("satfinite");
  const Ty other = dc.take_type();
  const int other_at = position(dc, {"f32", "f16x2", "bf16x2", "f16", "bf16"});
  const bool to_fp8 = other_at > at;
  if (to_fp8) {
    if (!satfinite) return dc.fail("conversion to an 8-bit float needs .satfinite");
    if (other == Ty::F32) {
      if (!dc.need_ops(3)) return false;
      in.a = dc.src(1, Ty::F32);
      in.b = dc.src(2, Ty::F32);
      in.fn = &h_to_fp8_pair;
    } else if (other == Ty::F16x2) {
      if (!dc.need_ops(2)) return false;
      in.a = dc.src(1, Ty::B32);
      in.fn = &h_f16x2_to_fp8;
    } else {
      return dc.fail("8-bit float results convert from .f32 or .f16x2");
    }
    in.d = dc.dst(0);
    const int bits = dc.slot_bits(in.d);
    if (bits != 0 && bits < 16) return dc.fail("destination of a packed 8-bit float pair needs 16 bits");
    in.dbits = static_cast<uint8_t>(bits ? bits : 16);
    return true;
  }
  if (satfinite) return dc.fail(".satfinite does not apply to a widening conversion");
  if (other != Ty::F16x2) return dc.fail("8-bit float sources convert to .f16x2");
  if (!dc.need_ops(2)) return false;
  in.a = dc.src(1, Ty::B16);
  in.d = dc.dst(0);
  in.fn = &h_fp8_to_f16x2;
  return true;
}

}  // namespace

bool decode_cvt_narrow(DecodeCtx& dc, bool* handled) {
  *handled = true;
  if (dc.take("pack")) return decode_pack(dc);
  if (position(dc, {"tf32"}) >= 0) return decode_tf32(dc);
  const int at = position(dc, {"e4m3x2", "e5m2x2"});
  if (at >= 0) return decode_fp8(dc, at);
  if (position(dc, {"e4m3", "e5m2", "e4m3x4", "e5m2x4", "e2m1x2", "e2m3x2", "e3m2x2", "ue8m0x2"}) >= 0)
    return dc.fail("only the .e4m3x2/.e5m2x2 8-bit float pairs are supported");
  *handled = false;
  return true;
}

}  // namespace emu::ptx
