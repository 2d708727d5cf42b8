// Bit manipulation: and or xor not cnot shl shr lop3 prmt shf bfe bfi brev clz popc bfind.
#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

enum LogicOp : uint8_t { kAnd, kOr, kXor, kNot, kCnot, kShl, kShrU, kShrS };

template <int OP>
int h_logic(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = in.b == kNoSlot ? A : slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t wm = width_mask(in.dbits);
  const int bits = in.dbits;
  for_lanes(m, [&](int l) {
    uint64_t a = A[l] & wm, b = B[l];
    uint64_t r = 0;
    if constexpr (OP == kAnd) r = a & b;
    if constexpr (OP == kOr) r = a | b;
    if constexpr (OP == kXor) r = a ^ b;
    if constexpr (OP == kNot) r = ~a;
    if constexpr (OP == kCnot) r = a == 0 ? 1 : 0;
    if constexpr (OP == kShl) {
      uint32_t s = static_cast<uint32_t>(b);
      r = s >= static_cast<uint32_t>(bits) ? 0 : a << s;
    }
    if constexpr (OP == kShrU) {
      uint32_t s = static_cast<uint32_t>(b);
      r = s >= static_cast<uint32_t>(bits) ? 0 : a >> s;
    }
    if constexpr (OP == kShrS) {
      uint32_t s = static_cast<uint32_t>(b);
      int64_t sa = static_cast<int64_t>(a << (64 - bits)) >> (64 - bits);
      r = static_cast<uint64_t>(sa >> (s >= static_cast<uint32_t>(bits) ? bits - 1 : s));
    }
    D[l] = r & wm;
  });
  return kNext;
}

int h_lop3(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint32_t lut = static_cast<uint32_t>(in.imm);
  for_lanes(m, [&](int l) {
    uint32_t a = static_cast<uint32_t>(A[l]), b = static_cast<uint32_t>(B[l]), c = static_cast<uint32_t>(C[l]);
    uint32_t r = 0;
    for (int i = 0; i < 8; ++i) {
      if (!((lut >> i) & 1)) continue;
      uint32_t ta = (i & 4) ? a : ~a, tb = (i & 2) ? b : ~b, tc = (i & 1) ? c : ~c;
      r |= ta & tb & tc;
    }
    D[l] = r;
  });
  return kNext;
}

// prmt modes: 0 default, 1 f4e, 2 b4e, 3 rc8, 4 ecl, 5 ecr, 6 rc16.
int h_prmt(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const int mode = in.op;
  for_lanes(m, [&](int l) {
    uint64_t src = (static_cast<uint64_t>(static_cast<uint32_t>(B[l])) << 32) | static_cast<uint32_t>(A[l]);
    uint8_t byte[8];
    for (int i = 0; i < 8; ++i) byte[i] = static_cast<uint8_t>(src >> (8 * i));
    uint32_t c = static_cast<uint32_t>(C[l]);
    uint32_t sel[4];
    switch (mode) {
      case 0:
        for (int i = 0; i < 4; ++i) sel[i] = (c >> (4 * i)) & 0xF;
        break;
      case 1: {
        uint32_t s = c & 3;
        for (int i = 0; i < 4; ++i) sel[i] = (s + i) & 7;
        break;
      }
      case 2: {
        uint32_t s = c & 3;
        for (int i = 0; i < 4; ++i) sel[i] = (s + 8 - i) & 7;
        break;
      }
      case 3:
        for (int i = 0; i < 4; ++i) sel[i] = c & 3;
        break;
      case 4: {
        uint32_t s = c & 3;
        for (int i = 0; i < 4; ++i) sel[i] = static_cast<uint32_t>(i) > s ? static_cast<uint32_t>(i) : s;  // clamp left edge
        break;
      }
      case 5: {
        uint32_t s = c & 3;
        for (int i = 0; i < 4; ++i) sel[i] = static_cast<uint32_t>(i) < s ? static_cast<uint32_t>(i) : s;  // clamp right edge
        break;
      }
      default: {
        uint32_t s = c & 1;
        sel[0] = sel[2] = 2 * s;
        sel[1] = sel[3] = 2 * s + 1;
        break;
      }
    }
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t v;
      if (mode == 0) {
        v = byte[sel[i] & 7];
        if (sel[i] & 8) v = (v & 0x80) ? 0xFF : 0x00;  // sign-replicate
      } else {
        v = byte[sel[i] & 7];
      }
      r |= static_cast<uint32_t>(v) << (8 * i);
    }
    D[l] = r;
  });
  return kNext;
}

// shf.{l,r}.{wrap,clamp}.b32 d, a, b, c: funnel shift of b:a by c.
template <bool LEFT, bool CLAMP>
int h_shf(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(B[l])) << 32) | static_cast<uint32_t>(A[l]);
    uint32_t n = static_cast<uint32_t>(C[l]);
    n = CLAMP ? (n > 32 ? 32 : n) : (n & 31);
    D[l] = LEFT ? static_cast<uint32_t>((v << n) >> 32) : static_cast<uint32_t>(v >> n);
  });
  return kNext;
}

template <class T>
int h_bfe(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  constexpr int msb = 8 * sizeof(T) - 1;
  for_lanes(m, [&](int l) {
    uint64_t a = put<T>(get<T>(A[l]));
    uint32_t pos = static_cast<uint32_t>(B[l]) & 0xFF, len = static_cast<uint32_t>(C[l]) & 0xFF;
    bool sbit;
    if (!std::is_signed_v<T> || len == 0) sbit = false;
    else sbit = (a >> (pos + len - 1 > static_cast<uint32_t>(msb) ? msb : pos + len - 1)) & 1;
    uint64_t r = 0;
    for (int i = 0; i <= msb; ++i) {
      uint64_t bit = (static_cast<uint32_t>(i) < len && pos + i <= static_cast<uint32_t>(msb)) ? (a >> (pos + i)) & 1 : sbit;
      r |= bit << i;
    }
    D[l] = put<T>(static_cast<T>(r));
  });
  return kNext;
}

template <class T>
int h_bfi(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* F = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* P = slot_ptr(x, in.c);
  const uint64_t* L = slot_ptr(x, in.e);
  uint64_t* D = slot_ptr_w(x, in.d);
  constexpr uint32_t msb = 8 * sizeof(T) - 1;
  for_lanes(m, [&](int l) {
    uint64_t f = F[l], r = put<T>(get<T>(B[l]));
    uint32_t pos = static_cast<uint32_t>(P[l]) & 0xFF, len = static_cast<uint32_t>(L[l]) & 0xFF;
    for (uint32_t i = 0; i < len && pos + i <= msb; ++i) {
      uint64_t bit = (f >> i) & 1;
      r = (r & ~(1ull << (pos + i))) | (bit << (pos + i));
    }
    D[l] = r;
  });
  return kNext;
}

// bmsk: a mask of b bits starting at bit a. .wrap takes both modulo 32; .clamp saturates
// them at 32 (a position of 32 or more gives 0, a width of 32 or more every bit from a up).
int h_bmsk(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool clamp = in.mod != 0;
  for_lanes(m, [&](int l) {
    uint32_t a = static_cast<uint32_t>(A[l]), b = static_cast<uint32_t>(B[l]);
    uint32_t pos = a & 31, width = b & 31;
    uint32_t from = ~0u << pos;
    if (clamp && a >= 32) from = 0;
    uint32_t above;  // bits at and above pos + width
    if (pos + width >= 32 || (clamp && (a >= 32 || b >= 32))) above = 0;
    else if (width == 0) above = ~0u;
    else above = ~0u << (pos + width);
    D[l] = from & ~above;
  });
  return kNext;
}

bool decode_bmsk(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int mode = dc.take_one_of({"wrap", "clamp"});
  if (mode < 0 || !dc.take("b32") || !dc.need_ops(3)) return dc.fail("bmsk needs .clamp or .wrap, .b32 and 3 operands");
  in.mod = static_cast<uint8_t>(mode);
  in.d = dc.dst(0);
  in.a = dc.src(1, Ty::U32);
  in.b = dc.src(2, Ty::U32);
  in.fn = &h_bmsk;
  return true;
}

// szext: the low b bits of a, sign- (.s32) or zero-extended (.u32) to 32 bits; .wrap takes b
// modulo 32 (so 32 gives 0), .clamp keeps all of a for b >= 32.
int h_szext(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool clamp = in.mod & 1, sgn = in.mod & 2;
  for_lanes(m, [&](int l) {
    uint32_t a = static_cast<uint32_t>(A[l]), b = static_cast<uint32_t>(B[l]);
    uint32_t n = b & 31;
    bool whole = clamp && b >= 32;
    uint32_t high = whole ? 0 : ~0u << n;  // the bits replaced by the extension
    bool sign = sgn && n != 0 && !whole && ((a >> (n - 1)) & 1);
    D[l] = (a & ~high) | (sign ? high : 0);
  });
  return kNext;
}

bool decode_szext(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int mode = dc.take_one_of({"wrap", "clamp"});
  Ty t = dc.take_type();
  if (mode < 0 || (t != Ty::U32 && t != Ty::S32) || !dc.need_ops(3))
    return dc.fail("szext needs .clamp or .wrap, .u32 or .s32 and 3 operands");
  in.mod = static_cast<uint8_t>(mode | (t == Ty::S32) << 1);
  in.d = dc.dst(0);
  in.a = dc.src(1, t);
  in.b = dc.src(2, Ty::U32);
  in.fn = &h_szext;
  return true;
}

// fns: the position of the n-th set bit of mask counting from bit base, upwards for a
// positive offset n and downwards for a negative one (offset 0: base itself if set);
// 0xffffffff when there is none.
int h_fns(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* M = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* O = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    uint32_t mask = static_cast<uint32_t>(M[l]), base = static_cast<uint32_t>(B[l]);
    int32_t off = static_cast<int32_t>(O[l]);
    uint32_t r = 0xFFFFFFFFu;
    if (off == 0) {
      if (base < 32 && ((mask >> base) & 1)) r = base;
    } else {
      int64_t count = (off > 0 ? static_cast<int64_t>(off) : -static_cast<int64_t>(off)) - 1;
      for (int64_t pos = base; pos >= 0 && pos < 32; pos += off > 0 ? 1 : -1) {
        if (!((mask >> pos) & 1)) continue;
        if (count-- == 0) {
          r = static_cast<uint32_t>(pos);
          break;
        }
      }
    }
    D[l] = r;
  });
  return kNext;
}

bool decode_fns(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("b32") || !dc.need_ops(4)) return dc.fail("fns needs .b32 and 4 operands");
  in.d = dc.dst(0);
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::U32);
  in.c = dc.src(3, Ty::S32);
  in.fn = &h_fns;
  return true;
}

enum CountOp : uint8_t { kBrev, kClz, kPopc, kBfind, kBfindShift };

template <class T, int OP>
int h_count(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  constexpr int bits = 8 * sizeof(T);
  for_lanes(m, [&](int l) {
    uint64_t a = put<T>(get<T>(A[l]));
    uint64_t r = 0;
    if constexpr (OP == kBrev) {
      for (int i = 0; i < bits; ++i) r |= ((a >> i) & 1) << (bits - 1 - i);
    } else if constexpr (OP == kClz) {
      r = a == 0 ? bits : static_cast<uint64_t>(__builtin_clzll(a) - (64 - bits));
    } else if constexpr (OP == kPopc) {
      r = static_cast<uint64_t>(__builtin_popcountll(a));
    } else {
      uint64_t v = a;
      if (std::is_signed_v<T> && ((a >> (bits - 1)) & 1)) v = ~a & width_mask(bits);
      if (v == 0) {
        r = 0xFFFFFFFFu;
      } else {
        int p = 63 - __builtin_clzll(v);
        r = OP == kBfindShift ? static_cast<uint64_t>(bits - 1 - p) : static_cast<uint64_t>(p);
      }
    }
    D[l] = OP == kBrev ? r : (r & 0xFFFFFFFFu);
  });
  return kNext;
}

bool decode_logic(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  Ty t = dc.take_type();
  if (t == Ty::None) return dc.fail("missing type");
  in.type = t;
  int bits = t == Ty::Pred ? 1 : ty_bits(t);
  in.dbits = static_cast<uint8_t>(bits);
  bool unary = b == "not" || b == "cnot";
  if (!dc.need_ops(unary ? 2 : 3)) return false;
  in.a = dc.src(1, t);
  if (!unary) in.b = dc.src(2, (b == "shl" || b == "shr") ? Ty::U32 : t);
  in.d = dc.dst(0);
  if (b == "and") in.fn = &h_logic<kAnd>;
  else if (b == "or") in.fn = &h_logic<kOr>;
  else if (b == "xor") in.fn = &h_logic<kXor>;
  else if (b == "not") in.fn = &h_logic<kNot>;
  else if (b == "cnot") in.fn = &h_logic<kCnot>;
  else if (b == "shl") in.fn = &h_logic<kShl>;
  else if (b == "shr") in.fn = ty_is_signed(t) ? &h_logic<kShrS> : &h_logic<kShrU>;
  if (t == Ty::Pred && (b == "shl" || b == "shr" || b == "cnot")) return dc.fail("no .pred form");
  return true;
}

bool decode_lop3(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("b32")) return dc.fail("lop3 needs .b32");
  if (!dc.need_ops(5)) return false;
  if (dc.op(4).kind != ast::Operand::Int) return dc.fail("lop3 immLut must be an immediate");
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::B32);
  in.c = dc.src(3, Ty::B32);
  in.imm = dc.op(4).ival & 0xFF;
  in.d = dc.dst(0);
  in.fn = &h_lop3;
  return true;
}

bool decode_prmt(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("b32")) return dc.fail("prmt needs .b32");
  int mode = dc.take_one_of({"f4e", "b4e", "rc8", "ecl", "ecr", "rc16"});
  in.op = static_cast<uint8_t>(mode + 1);
  if (!dc.need_ops(4)) return false;
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::B32);
  in.c = dc.src(3, Ty::B32);
  in.d = dc.dst(0);
  in.fn = &h_prmt;
  return true;
}

bool decode_shf(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int dir = dc.take_one_of({"l", "r"});
  int mode = dc.take_one_of({"wrap", "clamp"});
  if (dir < 0 || mode < 0 || !dc.take("b32")) return dc.fail("shf needs .l/.r, .wrap/.clamp and .b32");
  if (!dc.need_ops(4)) return false;
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::B32);
  in.c = dc.src(3, Ty::U32);
  in.d = dc.dst(0);
  in.fn = dir == 0 ? (mode == 0 ? &h_shf<true, false> : &h_shf<true, true>)
                   : (mode == 0 ? &h_shf<false, false> : &h_shf<false, true>);
  return true;
}

bool decode_bitfield(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  Ty t = dc.take_type();
  in.type = t;
  if (b == "bfe") {
    if (!dc.need_ops(4)) return false;
    switch (t) {
      case Ty::U32: in.fn = &h_bfe<uint32_t>; break;
      case Ty::S32: in.fn = &h_bfe<int32_t>; break;
      case Ty::U64: in.fn = &h_bfe<uint64_t>; break;
      case Ty::S64: in.fn = &h_bfe<int64_t>; break;
      default: return dc.fail("bfe needs .u32/.s32/.u64/.s64");
    }
    in.a = dc.src(1, t);
    in.b = dc.src(2, Ty::U32);
    in.c = dc.src(3, Ty::U32);
  } else {
    if (!dc.need_ops(5)) return false;
    switch (t) {
      case Ty::B32: in.fn = &h_bfi<uint32_t>; break;
      case Ty::B64: in.fn = &h_bfi<uint64_t>; break;
      default: return dc.fail("bfi needs .b32/.b64");
    }
    in.a = dc.src(1, t);
    in.b = dc.src(2, t);
    in.c = dc.src(3, Ty::U32);
    in.e = dc.src(4, Ty::U32);
  }
  in.d = dc.dst(0);
  return true;
}

bool decode_count(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  bool shiftamt = dc.take("shiftamt");
  Ty t = dc.take_type();
  in.type = t;
  if (!dc.need_ops(2)) return false;
  bool w64 = ty_bits(t) == 64;
  bool sgn = ty_is_signed(t);
  if (ty_bits(t) != 32 && ty_bits(t) != 64) return dc.fail("needs a 32- or 64-bit type");
  if (b == "brev") in.fn = w64 ? &h_count<uint64_t, kBrev> : &h_count<uint32_t, kBrev>;
  else if (b == "clz") in.fn = w64 ? &h_count<uint64_t, kClz> : &h_count<uint32_t, kClz>;
  else if (b == "popc") in.fn = w64 ? &h_count<uint64_t, kPopc> : &h_count<uint32_t, kPopc>;
  else if (shiftamt)
    in.fn = w64 ? (sgn ? &h_count<int64_t, kBfindShift> : &h_count<uint64_t, kBfindShift>)
                : (sgn ? &h_count<int32_t, kBfindShift> : &h_count<uint32_t, kBfindShift>);
  else
    in.fn = w64 ? (sgn ? &h_count<int64_t, kBfind> : &h_count<uint64_t, kBfind>)
                : (sgn ? &h_count<int32_t, kBfind> : &h_count<uint32_t, kBfind>);
  if (shiftamt && b != "bfind") return dc.fail(".shiftamt is a bfind modifier");
  in.a = dc.src(1, t);
  in.d = dc.dst(0);
  return true;
}

}  // namespace

void register_bit_family() {
  for (const char* n : {"and", "or", "xor", "not", "cnot", "shl", "shr"}) register_decoder(n, &decode_logic);
  register_decoder("lop3", &decode_lop3);
  register_decoder("prmt", &decode_prmt);
  register_decoder("shf", &decode_shf);
  register_decoder("bfe", &decode_bitfield);
  register_decoder("bfi", &decode_bitfield);
  register_decoder("bmsk", &decode_bmsk);
  register_decoder("szext", &decode_szext);
  register_decoder("fns", &decode_fns);
  for (const char* n : {"brev", "clz", "popc", "bfind"}) register_decoder(n, &decode_count);
}

}  // namespace emu::ptx
