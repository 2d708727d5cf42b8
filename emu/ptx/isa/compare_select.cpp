// Comparison and selection: setp and set (all compare and boolean combinations, packed
// 16-bit float halves), selp, slct.
#include <cmath>
#include <utility>

#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

enum Cmp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe, kLo, kLs, kHi, kHs, kEqu, kNeu, kLtu, kLeu, kGtu, kGeu, kNum, kNan };
const char* const kCmpNames[] = {"eq", "ne", "lt", "le", "gt", "ge", "lo", "ls", "hi",
                                 "hs", "equ", "neu", "ltu", "leu", "gtu", "geu", "num", "nan"};

template <class T, int OP>
inline bool compare(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    const bool un = std::isnan(a) || std::isnan(b);
    if constexpr (OP == kEq) return !un && a == b;
    if constexpr (OP == kNe) return !un && a != b;
    if constexpr (OP == kLt) return !un && a < b;
    if constexpr (OP == kLe) return !un && a <= b;
    if constexpr (OP == kGt) return !un && a > b;
    if constexpr (OP == kGe) return !un && a >= b;
    if constexpr (OP == kEqu) return un || a == b;
    if constexpr (OP == kNeu) return un || a != b;
    if constexpr (OP == kLtu) return un || a < b;
    if constexpr (OP == kLeu) return un || a <= b;
    if constexpr (OP == kGtu) return un || a > b;
    if constexpr (OP == kGeu) return un || a >= b;
    if constexpr (OP == kNum) return !un;
    if constexpr (OP == kNan) return un;
    return false;
  } else {
    using UT = std::make_unsigned_t<T>;
    const UT ua = static_cast<UT>(a), ub = static_cast<UT>(b);
    if constexpr (OP == kEq) return a == b;
    if constexpr (OP == kNe) return a != b;
    if constexpr (OP == kLt) return a < b;
    if constexpr (OP == kLe) return a <= b;
    if constexpr (OP == kGt) return a > b;
    if constexpr (OP == kGe) return a >= b;
    if constexpr (OP == kLo) return ua < ub;
    if constexpr (OP == kLs) return ua <= ub;
    if constexpr (OP == kHi) return ua > ub;
    if constexpr (OP == kHs) return ua >= ub;
    return false;
  }
}

// Source values of the 16-bit float formats are compared as float.
template <class T, int FMT>  // FMT: 0 native, 1 f16, 2 bf16
T load(uint64_t bits) {
  if constexpr (FMT == 1) return f16_to_f32(static_cast<uint16_t>(bits));
  else if constexpr (FMT == 2) return bf16_to_f32(static_cast<uint16_t>(bits));
  else return get<T>(bits);
}

template <class T, int FMT, int OP>
int h_setp(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  uint64_t* P = slot_ptr_w(x, in.d);
  uint64_t* Q = in.d2 == kNoSlot ? nullptr : slot_ptr_w(x, in.d2);
  const bool cneg = in.imm != 0;
  const bool ftz = in.vec == 2;
  for_lanes(m, [&](int l) {
    T a = load<T, FMT>(A[l]), b = load<T, FMT>(B[l]);
    if constexpr (std::is_same_v<T, float>) {
      if (ftz) {
        if (std::fpclassify(a) == FP_SUBNORMAL) a = std::copysign(0.0f, a);
        if (std::fpclassify(b) == FP_SUBNORMAL) b = std::copysign(0.0f, b);
      }
    }
    bool t = compare<T, OP>(a, b);
    bool p = t, q = !t;
    if (C) {
      bool c = (C[l] & 1) != cneg;
      switch (in.mod) {
        case 1: p = t && c; q = !t && c; break;
        case 2: p = t || c; q = !t || c; break;
        case 3: p = t != c; q = !t != c; break;
      }
    }
    P[l] = p;
    if (Q) Q[l] = q;
  });
  return kNext;
}

// One handler per comparison, so the per-lane loop has no dispatch.
template <class T, int FMT, size_t... OPS>
Handler setp_table(int op, std::index_sequence<OPS...>) {
  static constexpr Handler kTable[] = {&h_setp<T, FMT, static_cast<int>(OPS)>...};
  return kTable[op];
}

template <class T, int FMT>
Handler setp_for(int op) {
  return setp_table<T, FMT>(op, std::make_index_sequence<18>{});
}

int h_setp_x2(ExecCtx& x, const Inst& in, uint32_t m);

// The comparison (index into kCmpNames, or -1), the combining operator (-1 for none) and .ftz
// of setp and set.
int take_comparison(DecodeCtx& dc, int* bop) {
  int op = -1;
  for (int i = 0; i < 18 && op < 0; ++i)
    if (dc.take(kCmpNames[i])) op = i;
  *bop = dc.take_one_of({"and", "or", "xor"});
  if (dc.take("ftz")) dc.inst().vec = 2;
  return op;
}

bool decode_setp(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int bop = -1;
  const int op = take_comparison(dc, &bop);
  Ty t = dc.take_type();
  if (op < 0 || t == Ty::None) return dc.fail("setp needs a comparison and a type");
  in.op = static_cast<uint8_t>(op);
  in.mod = static_cast<uint8_t>(bop + 1);
  in.type = t;
  bool fl = ty_is_float(t);
  if (!fl && op >= kEqu) return dc.fail(std::string(".") + kCmpNames[op] + " needs a floating-point type");
  if (fl && op >= kLo && op <= kHs) return dc.fail(std::string(".") + kCmpNames[op] + " needs an integer type");
  switch (t) {
    case Ty::F32: in.fn = setp_for<float, 0>(op); break;
    case Ty::F64: in.fn = setp_for<double, 0>(op); break;
    case Ty::F16: in.fn = setp_for<float, 1>(op); break;
    case Ty::BF16: in.fn = setp_for<float, 2>(op); break;
    case Ty::B16: case Ty::U16: in.fn = setp_for<uint16_t, 0>(op); break;
    case Ty::S16: in.fn = setp_for<int16_t, 0>(op); break;
    case Ty::B32: case Ty::U32: in.fn = setp_for<uint32_t, 0>(op); break;
    case Ty::S32: in.fn = setp_for<int32_t, 0>(op); break;
    case Ty::B64: case Ty::U64: in.fn = setp_for<uint64_t, 0>(op); break;
    case Ty::S64: in.fn = setp_for<int64_t, 0>(op); break;
    case Ty::F16x2: case Ty::BF16x2: in.fn = &h_setp_x2; break;
    default: return dc.fail(std::string("no setp form for .") + ty_name(t));
  }
  if (!dc.need_ops(bop >= 0 ? 4 : 3, bop >= 0 ? 4 : 3)) return false;
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  if (bop >= 0) {
    bool neg;
    in.c = dc.pred_src(3, &neg);
    in.imm = neg;
  }
  const ast::Operand& d = dc.op(0);
  if (d.kind == ast::Operand::Pair) {
    in.d = dc.dst_op(d.items[0]);
    in.d2 = dc.dst_op(d.items[1]);
  } else {
    in.d = dc.dst_op(d);
  }
  if (in.fn == &h_setp_x2 && in.d2 == kNoSlot) return dc.fail("setp of packed halves needs p|q");
  return true;
}

// ---- packed comparisons and set ---------------------------------------------------------

template <class T, size_t... OPS>
bool compare_op(int op, T a, T b, std::index_sequence<OPS...>) {
  static constexpr bool (*kTable[])(T, T) = {&compare<T, static_cast<int>(OPS)>...};
  return kTable[op](a, b);
}

// One compare of a set/packed setp element: the element's bits, its format and .ftz.
bool compare_element(const Inst& in, Ty fmt, uint64_t a, uint64_t b) {
  const bool ftz = in.vec == 2;
  auto half = [&](uint64_t v) {
    uint16_t h = static_cast<uint16_t>(v);
    if (ftz && fmt == Ty::F16 && (h & 0x7C00) == 0) h &= 0x8000;
    return fmt == Ty::F16 ? f16_to_f32(h) : bf16_to_f32(h);
  };
  auto flush = [&](float f) { return ftz && std::fpclassify(f) == FP_SUBNORMAL ? std::copysign(0.0f, f) : f; };
  constexpr auto kOps = std::make_index_sequence<18>{};
  switch (fmt) {
    case Ty::F16: case Ty::BF16: return compare_op<float>(in.op, half(a), half(b), kOps);
    case Ty::F32: return compare_op<float>(in.op, flush(get<float>(a)), flush(get<float>(b)), kOps);
    case Ty::F64: return compare_op<double>(in.op, get<double>(a), get<double>(b), kOps);
    case Ty::B16: case Ty::U16: return compare_op<uint16_t>(in.op, get<uint16_t>(a), get<uint16_t>(b), kOps);
    case Ty::S16: return compare_op<int16_t>(in.op, get<int16_t>(a), get<int16_t>(b), kOps);
    case Ty::B32: case Ty::U32: return compare_op<uint32_t>(in.op, get<uint32_t>(a), get<uint32_t>(b), kOps);
    case Ty::S32: return compare_op<int32_t>(in.op, get<int32_t>(a), get<int32_t>(b), kOps);
    case Ty::B64: case Ty::U64: return compare_op<uint64_t>(in.op, a, b, kOps);
    case Ty::S64: return compare_op<int64_t>(in.op, get<int64_t>(a), get<int64_t>(b), kOps);
    default: return false;
  }
}

inline bool combine(const Inst& in, bool t, bool c) {
  switch (in.mod) {
    case 1: return t && c;
    case 2: return t || c;
    case 3: return t != c;
  }
  return t;
}

bool packed(Ty t) { return t == Ty::F16x2 || t == Ty::BF16x2; }
Ty element(Ty t) { return t == Ty::F16x2 ? Ty::F16 : t == Ty::BF16x2 ? Ty::BF16 : t; }

// setp of packed halves: p from the low halves, q from the high halves.
int h_setp_x2(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  uint64_t* P = slot_ptr_w(x, in.d);
  uint64_t* Q = slot_ptr_w(x, in.d2);
  const Ty et = element(in.type);
  for_lanes(m, [&](int l) {
    bool c = C && ((C[l] & 1) != (in.imm != 0));
    bool lo = compare_element(in, et, A[l] & 0xFFFF, B[l] & 0xFFFF);
    bool hi = compare_element(in, et, (A[l] >> 16) & 0xFFFF, (B[l] >> 16) & 0xFFFF);
    P[l] = C ? combine(in, lo, c) : lo;
    Q[l] = C ? combine(in, hi, c) : hi;
  });
  return kNext;
}

// set writes the outcome as a number of the destination type: 1.0 for float types, all ones
// for integer types; a packed source gives one result per 16-bit half.
uint64_t set_true(Ty dtype) {
  switch (dtype) {
    case Ty::F32: return 0x3F800000u;
    case Ty::F16: return 0x3C00u;
    case Ty::F16x2: return 0x3C003C00u;
    case Ty::BF16: return 0x3F80u;
    case Ty::BF16x2: return 0x3F803F80u;
    case Ty::U16: case Ty::S16: return 0xFFFFu;
    default: return 0xFFFFFFFFu;
  }
}

int h_set(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool x2 = packed(in.type);
  const Ty et = element(in.type);
  const uint64_t one = set_true(in.type2);
  for_lanes(m, [&](int l) {
    bool c = C && ((C[l] & 1) != (in.imm != 0));
    auto outcome = [&](uint64_t a, uint64_t b) {
      bool t = compare_element(in, et, a, b);
      return C ? combine(in, t, c) : t;
    };
    if (x2) {
      bool lo = outcome(A[l] & 0xFFFF, B[l] & 0xFFFF), hi = outcome((A[l] >> 16) & 0xFFFF, (B[l] >> 16) & 0xFFFF);
      D[l] = (lo ? one & 0xFFFF : 0) | (hi ? one & 0xFFFF0000u : 0);
    } else {
      D[l] = outcome(A[l], B[l]) ? one : 0;
    }
  });
  return kNext;
}

bool decode_set(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int bop = -1;
  const int op = take_comparison(dc, &bop);
  Ty dt = dc.take_type();
  Ty st = dc.take_type();
  if (op < 0 || dt == Ty::None || st == Ty::None) return dc.fail("set needs a comparison, a destination and a source type");
  bool fl = ty_is_float(st);
  if (!fl && op >= kEqu) return dc.fail(std::string(".") + kCmpNames[op] + " needs a floating-point type");
  if (fl && op >= kLo && op <= kHs) return dc.fail(std::string(".") + kCmpNames[op] + " needs an integer type");
  bool ok;
  switch (st) {
    case Ty::F16x2: ok = dt == Ty::F16x2 || dt == Ty::U32 || dt == Ty::S32; break;
    case Ty::BF16x2: ok = dt == Ty::BF16x2 || dt == Ty::U32 || dt == Ty::S32; break;
    case Ty::B128: case Ty::Pred: case Ty::B8: case Ty::U8: case Ty::S8: ok = false; break;
    default:
      ok = dt == Ty::U32 || dt == Ty::S32 || dt == Ty::F32 || dt == Ty::F16 || dt == Ty::BF16 || dt == Ty::U16 ||
           dt == Ty::S16;
  }
  if (!ok) return dc.fail(std::string("no set form .") + ty_name(dt) + "." + ty_name(st));
  in.op = static_cast<uint8_t>(op);
  in.mod = static_cast<uint8_t>(bop + 1);
  in.type = st;
  in.type2 = dt;
  if (!dc.need_ops(bop >= 0 ? 4 : 3, bop >= 0 ? 4 : 3)) return false;
  in.d = dc.dst(0);
  in.a = dc.src(1, st);
  in.b = dc.src(2, st);
  if (bop >= 0) {
    bool neg;
    in.c = dc.pred_src(3, &neg);
    in.imm = neg;
  }
  in.fn = &h_set;
  return true;
}

int h_selp(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) { D[l] = ((C[l] & 1) ? A[l] : B[l]) & dm; });
  return kNext;
}

template <bool FLOAT>
int h_slct(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) {
    bool ge;
    if (FLOAT) {
      float c = bits_f32(static_cast<uint32_t>(C[l]));
      if (in.mod && std::fpclassify(c) == FP_SUBNORMAL) c = 0.0f;
      ge = c >= 0.0f;  // -0 counts as >= 0; NaN selects b
    } else {
      ge = static_cast<int32_t>(C[l]) >= 0;
    }
    D[l] = (ge ? A[l] : B[l]) & dm;
  });
  return kNext;
}

bool decode_selp(DecodeCtx& dc) {
  Inst& in = dc.inst();
  Ty t = dc.take_type();
  if (t == Ty::None || t == Ty::Pred) return dc.fail("selp needs a data type");
  if (!dc.need_ops(4)) return false;
  in.type = t;
  in.dbits = static_cast<uint8_t>(ty_bits(t));
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  in.c = dc.src(3, Ty::Pred);
  in.d = dc.dst(0);
  in.fn = &h_selp;
  return true;
}

bool decode_slct(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (dc.take("ftz")) in.mod = 1;
  Ty t = dc.take_type();
  Ty ct = dc.take_type();
  if (t == Ty::None || (ct != Ty::S32 && ct != Ty::F32)) return dc.fail("slct needs .dtype and .s32/.f32");
  if (!dc.need_ops(4)) return false;
  in.type = t;
  in.dbits = static_cast<uint8_t>(ty_bits(t));
  in.a = dc.src(1, t);
  in.b = dc.src(2, t);
  in.c = dc.src(3, ct);
  in.d = dc.dst(0);
  in.fn = ct == Ty::F32 ? &h_slct<true> : &h_slct<false>;
  return true;
}

}  // namespace

void register_compare_family() {
  register_decoder("setp", &decode_setp);
  register_decoder("set", &decode_set);
  register_decoder("selp", &decode_selp);
  register_decoder("slct", &decode_slct);
}

}  // namespace emu::ptx
