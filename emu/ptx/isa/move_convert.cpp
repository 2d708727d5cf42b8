// Data movement and conversion: mov (with vector pack/unpack and clock registers), cvt, cvta.
#include <cfenv>
#include <cmath>
#include <limits>

#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

int h_mov(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t wm = width_mask(in.dbits);
  for_lanes(m, [&](int l) { D[l] = A[l] & wm; });
  return kNext;
}

int h_pack(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint32_t* el = x.prog->lists.data() + in.list;
  uint64_t* D = slot_ptr_w(x, in.d);
  const int w = in.dbits / static_cast<int>(in.nlist);
  const uint64_t em = width_mask(w);
  for_lanes(m, [&](int l) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < in.nlist; ++i) v |= (x.r[static_cast<size_t>(el[i]) * kLanes + l] & em) << (w * i);
    D[l] = v;
  });
  return kNext;
}

int h_unpack(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint32_t* el = x.prog->lists.data() + in.list;
  const uint64_t* A = slot_ptr(x, in.a);
  const int w = in.dbits / static_cast<int>(in.nlist);
  const uint64_t em = width_mask(w);
  for_lanes(m, [&](int l) {
    uint64_t v = A[l];
    for (uint32_t i = 0; i < in.nlist; ++i) x.r[static_cast<size_t>(el[i]) * kLanes + l] = (v >> (w * i)) & em;
  });
  return kNext;
}

// %clock, %clock64, %globaltimer: the warp's issued-instruction count (one cycle, or one
// nanosecond, per instruction), so they advance monotonically and are deterministic.
int h_clock(ExecCtx& x, const Inst& in, uint32_t m) {
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t v = in.op == 3 ? x.w->steps >> 32 : x.w->steps;
  const uint64_t wm = width_mask(in.dbits);
  for_lanes(m, [&](int l) { D[l] = v & wm; });
  return kNext;
}

// ---- cvt ---------------------------------------------------------------------------------

enum CvtRound : uint8_t { kNone, kRn, kRz, kRm, kRp, kRni, kRzi, kRmi, kRpi, kRna };
enum CvtFlag : uint8_t { kCvtFtz = 1, kCvtSat = 2, kCvtRelu = 4, kCvtSatFinite = 8 };

bool is_int(Ty t) { return !ty_is_float(t) && t != Ty::Pred; }

// Source value read as a number.
struct Num {
  bool is_float = false;
  double f = 0;  // float sources (exact for f16/bf16/f32/f64)
  int64_t i = 0;
  uint64_t u = 0;
  bool is_signed = false;
};

Num read_num(uint64_t bits, Ty t) {
  Num n;
  switch (t) {
    case Ty::F16: n.is_float = true; n.f = f16_to_f32(static_cast<uint16_t>(bits)); break;
    case Ty::BF16: n.is_float = true; n.f = bf16_to_f32(static_cast<uint16_t>(bits)); break;
    case Ty::F32: n.is_float = true; n.f = bits_f32(static_cast<uint32_t>(bits)); break;
    case Ty::F64: n.is_float = true; n.f = bits_f64(bits); break;
    default: {
      int w = ty_bits(t);
      uint64_t v = bits & width_mask(w);
      if (ty_is_signed(t)) {
        n.is_signed = true;
        n.i = w == 64 ? static_cast<int64_t>(v) : (static_cast<int64_t>(v << (64 - w)) >> (64 - w));
      } else {
        n.u = v;
        n.i = static_cast<int64_t>(v);
      }
    }
  }
  return n;
}

double round_integral(double v, uint8_t r) {
  switch (r) {
    case kRni: return std::nearbyint(v);  // default mode is to-nearest-even
    case kRzi: return std::trunc(v);
    case kRmi: return std::floor(v);
    case kRpi: return std::ceil(v);
    default: return v;
  }
}

uint64_t to_int(const Num& n, Ty dt, uint8_t rnd, bool sat) {
  int w = ty_bits(dt);
  bool ds = ty_is_signed(dt);
  if (n.is_float) {
    if (std::isnan(n.f)) return 0;
    double v = round_integral(n.f, rnd == kNone ? static_cast<uint8_t>(kRzi) : rnd);
    // Float-to-integer conversions saturate to the destination range.
    double lo = ds ? -std::ldexp(1.0, w - 1) : 0.0;
    double hi = ds ? std::ldexp(1.0, w - 1) - 1 : std::ldexp(1.0, w) - 1;
    if (v <= lo) return static_cast<uint64_t>(ds ? static_cast<int64_t>(lo) : 0) & width_mask(w);
    if (v >= hi) {
      if (w == 64) return ds ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) : ~0ull;
      return static_cast<uint64_t>(hi) & width_mask(w);
    }
    return (ds ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v)) & width_mask(w);
  }
  if (sat) {
    if (ds) {
      int64_t lo = w == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t(1) << (w - 1));
      int64_t hi = w == 64 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (w - 1)) - 1;
      if (n.is_signed) {
        int64_t v = n.i < lo ? lo : (n.i > hi ? hi : n.i);
        return static_cast<uint64_t>(v) & width_mask(w);
      }
      return (n.u > static_cast<uint64_t>(hi) ? static_cast<uint64_t>(hi) : n.u) & width_mask(w);
    }
    uint64_t hi = width_mask(w);
    if (n.is_signed && n.i < 0) return 0;
    uint64_t v = n.is_signed ? static_cast<uint64_t>(n.i) : n.u;
    return v > hi ? hi : v;
  }
  return static_cast<uint64_t>(n.i) & width_mask(w);
}

Round to_round(uint8_t r) {
  switch (r) {
    case kRz: return Round::Rz;
    case kRm: return Round::Rm;
    case kRp: return Round::Rp;
    case kRna: return Round::Rna;
    default: return Round::Rn;
  }
}

float int_to_f32(const Num& n, uint8_t rnd) {
  if (rnd == kNone || rnd == kRn) return n.is_signed ? static_cast<float>(n.i) : static_cast<float>(n.u);
  int saved = std::fegetround();
  std::fesetround(rnd == kRz ? FE_TOWARDZERO : rnd == kRm ? FE_DOWNWARD : FE_UPWARD);
  volatile float f = n.is_signed ? static_cast<float>(n.i) : static_cast<float>(n.u);
  std::fesetround(saved);
  return f;
}

double int_to_f64(const Num& n, uint8_t rnd) {
  if (rnd == kNone || rnd == kRn) return n.is_signed ? static_cast<double>(n.i) : static_cast<double>(n.u);
  int saved = std::fegetround();
  std::fesetround(rnd == kRz ? FE_TOWARDZERO : rnd == kRm ? FE_DOWNWARD : FE_UPWARD);
  volatile double f = n.is_signed ? static_cast<double>(n.i) : static_cast<double>(n.u);
  std::fesetround(saved);
  return f;
}

uint16_t small_from(double v, Ty dt, uint8_t rnd, uint8_t flags) {
  // Directed modes compose (round to float, then to 16 bits, in the same direction); nearest
  // modes go through round-to-odd so that only the final rounding counts.
  Round r = to_round(rnd);
  float f = (r == Round::Rn || r == Round::Rna) ? f64_to_f32_odd(v) : f64_to_f32(v, r);
  if ((flags & kCvtRelu) && (f < 0 || std::isnan(f))) f = std::isnan(f) ? f : 0.0f;
  uint16_t h = dt == Ty::F16 ? f32_to_f16(f, to_round(rnd)) : f32_to_bf16(f, to_round(rnd));
  if (flags & kCvtSatFinite) {
    uint16_t inf = dt == Ty::F16 ? 0x7C00 : 0x7F80;
    if ((h & 0x7FFF) == inf) h = static_cast<uint16_t>((h & 0x8000) | (inf - 1));
    if ((h & 0x7FFF) > inf) h = 0x7FFF;
  }
  if (flags & kCvtSat) {
    float back = dt == Ty::F16 ? f16_to_f32(h) : bf16_to_f32(h);
    if (std::isnan(back) || back < 0) h = 0;
    else if (back > 1) h = dt == Ty::F16 ? 0x3C00 : 0x3F80;
  }
  return h;
}

uint64_t convert(uint64_t bits, Ty dt, Ty st, uint8_t rnd, uint8_t flags) {
  Num n = read_num(bits, st);
  bool sat = flags & kCvtSat;
  bool ftz = flags & kCvtFtz;
  if (n.is_float && ftz && st == Ty::F32 && std::fpclassify(n.f) == FP_SUBNORMAL) n.f = std::copysign(0.0, n.f);
  if (is_int(dt)) return to_int(n, dt, rnd, sat);
  double v;
  switch (dt) {
    case Ty::F32: {
      float f;
      if (!n.is_float) f = int_to_f32(n, rnd);
      else if (st == Ty::F64) f = f64_to_f32(n.f, to_round(rnd));
      else f = static_cast<float>(n.f);
      if (rnd >= kRni && rnd <= kRpi) f = static_cast<float>(round_integral(f, rnd));
      if (ftz && std::fpclassify(f) == FP_SUBNORMAL) f = std::copysign(0.0f, f);
      if (sat) f = std::isnan(f) ? 0.0f : (f < 0 ? 0.0f : (f > 1 ? 1.0f : f));
      return f32_bits(f);
    }
    case Ty::F64: {
      v = n.is_float ? n.f : int_to_f64(n, rnd);
      if (rnd >= kRni && rnd <= kRpi) v = round_integral(v, rnd);
      if (sat) v = std::isnan(v) ? 0.0 : (v < 0 ? 0.0 : (v > 1 ? 1.0 : v));
      return f64_bits(v);
    }
    case Ty::F16:
    case Ty::BF16: {
      v = n.is_float ? n.f : static_cast<double>(int_to_f32(n, rnd));
      if (rnd >= kRni && rnd <= kRpi) v = round_integral(v, rnd);
      return small_from(v, dt, rnd, flags);
    }
    default: return 0;
  }
}

int h_cvt(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t dm = width_mask(in.dbits);
  const int tbits = ty_bits(in.type);
  const bool sext = ty_is_signed(in.type) && in.dbits > tbits;
  for_lanes(m, [&](int l) {
    uint64_t v = convert(A[l], in.type, in.type2, in.op, in.mod);
    if (sext) v = static_cast<uint64_t>(static_cast<int64_t>(v << (64 - tbits)) >> (64 - tbits));
    D[l] = v & dm;
  });
  return kNext;
}

// Integer-to-integer conversion without saturation: extend per source type, truncate.
template <class D, class S>
int h_cvt_int(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* Dst = slot_ptr_w(x, in.d);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) {
    auto v = static_cast<std::conditional_t<std::is_signed_v<S>, int64_t, uint64_t>>(get<S>(A[l]));
    uint64_t r = put<D>(static_cast<D>(v));
    // A wider destination register receives the sign/zero extension of the destination type.
    if (std::is_signed_v<D> && in.dbits > 8 * sizeof(D))
      r = static_cast<uint64_t>(static_cast<int64_t>(static_cast<D>(v)));
    Dst[l] = r & dm;
  });
  return kNext;
}

// Packed conversions: cvt.rn{.relu}{.satfinite}.{f16x2,bf16x2}.f32 d, a, b (a -> upper half).
int h_cvt_pack(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  uint64_t* D = slot_ptr_w(x, in.d);
  Ty half = in.type == Ty::F16x2 ? Ty::F16 : Ty::BF16;
  for_lanes(m, [&](int l) {
    uint16_t hi = small_from(bits_f32(static_cast<uint32_t>(A[l])), half, in.op, in.mod);
    uint16_t lo = small_from(bits_f32(static_cast<uint32_t>(B[l])), half, in.op, in.mod);
    D[l] = (static_cast<uint32_t>(hi) << 16) | lo;
  });
  return kNext;
}

template <class D, class S>
Handler cvt_int_for() {
  return &h_cvt_int<D, S>;
}

template <class D>
Handler cvt_int_src(Ty st) {
#define EMU_CASE(T) return cvt_int_for<D, T>()
  switch (st) {
    EMU_PTX_INT_CASES(EMU_CASE)
    default: return nullptr;
  }
#undef EMU_CASE
}

Handler cvt_int_pick(Ty dt, Ty st) {
#define EMU_CASE(T) return cvt_int_src<T>(st)
  switch (dt) {
    EMU_PTX_INT_CASES(EMU_CASE)
    default: return nullptr;
  }
#undef EMU_CASE
}

bool decode_cvt(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool narrow = false;
  const bool ok = decode_cvt_narrow(dc, &narrow);
  if (narrow) return ok;
  int r = dc.take_one_of({"rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi", "rna"});
  in.op = static_cast<uint8_t>(r < 0 ? kNone : r + 1);
  if (dc.take("ftz")) in.mod |= kCvtFtz;
  if (dc.take("sat")) in.mod |= kCvtSat;
  if (dc.take("relu")) in.mod |= kCvtRelu;
  if (dc.take("satfinite")) in.mod |= kCvtSatFinite;
  Ty dt = dc.take_type();
  Ty st = dc.take_type();
  if (dt == Ty::None || st == Ty::None) return dc.fail("cvt needs destination and source types");
  in.type = dt;
  in.type2 = st;
  if (dt == Ty::F16x2 || dt == Ty::BF16x2) {
    if (st != Ty::F32 || !dc.need_ops(3)) return dc.fail("packed cvt needs .f32 sources a, b");
    in.a = dc.src(1, Ty::F32);
    in.b = dc.src(2, Ty::F32);
    in.d = dc.dst(0);
    in.dbits = 32;
    in.fn = &h_cvt_pack;
    return true;
  }
  if (!dc.need_ops(2)) return false;
  if (ty_is_float(st) && is_int(dt) && (in.op == kNone || in.op < kRni) && in.op != kNone)
    return dc.fail("float-to-integer cvt needs .rni/.rzi/.rmi/.rpi");
  in.a = dc.src(1, st);
  in.d = dc.dst(0);
  in.dbits = static_cast<uint8_t>(dc.slot_bits(in.d) ? dc.slot_bits(in.d) : ty_bits(dt));
  if (is_int(dt) && is_int(st) && !(in.mod & kCvtSat)) {
    in.fn = cvt_int_pick(dt, st);
    if (in.fn) return true;
  }
  in.fn = &h_cvt;
  return true;
}

// ---- cvta --------------------------------------------------------------------------------

template <bool TO>
int h_cvta(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  const uint64_t base = static_cast<uint64_t>(in.imm);
  const uint64_t dm = width_mask(in.dbits);
  for_lanes(m, [&](int l) {
    uint64_t v = A[l];
    if (TO) v = v >= base && base ? v - base : (base ? v & (kWindowSize - 1) : v);
    else v = base ? base + (v & (kWindowSize - 1)) : v;
    D[l] = v & dm;
  });
  return kNext;
}

bool decode_cvta(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool to = dc.take("to");
  Space sp = dc.take_space();
  Ty t = dc.take_type();
  if (t != Ty::U32 && t != Ty::U64) return dc.fail("cvta needs .u32 or .u64");
  if (sp == Space::Generic) return dc.fail("cvta needs a state space");
  if (!dc.need_ops(2)) return false;
  in.space = sp;
  in.imm = static_cast<int64_t>(sp == Space::Shared ? kSharedWindow
                                : sp == Space::Local ? kLocalWindow
                                : sp == Space::Param ? kParamWindow
                                                     : 0);
  in.a = dc.src(1, Ty::U64);
  in.d = dc.dst(0);
  in.dbits = static_cast<uint8_t>(ty_bits(t));
  in.fn = to ? &h_cvta<true> : &h_cvta<false>;
  return true;
}

// ---- mov ---------------------------------------------------------------------------------

bool decode_mov(DecodeCtx& dc) {
  Inst& in = dc.inst();
  Ty t = dc.take_type();
  if (t == Ty::None) return dc.fail("missing type");
  if (!dc.need_ops(2)) return false;
  in.type = t;
  int bits = t == Ty::Pred ? 1 : ty_bits(t);
  in.dbits = static_cast<uint8_t>(bits);
  const ast::Operand& s = dc.op(1);
  const ast::Operand& d = dc.op(0);
  if (s.kind == ast::Operand::Name &&
      (s.name == "%clock" || s.name == "%clock64" || s.name == "%globaltimer" || s.name == "%globaltimer_lo" ||
       s.name == "%globaltimer_hi" || s.name == "%clock_hi")) {
    in.op = (s.name == "%globaltimer_hi" || s.name == "%clock_hi") ? 3 : 1;
    in.d = dc.dst(0);
    in.fn = &h_clock;
    return true;
  }
  if (s.kind == ast::Operand::Vector) {
    std::vector<uint32_t> el;
    for (const auto& e : s.items) el.push_back(dc.src_op(e, Ty::None));
    if (bits % static_cast<int>(el.size())) return dc.fail("vector does not divide the type width");
    in.list = dc.add_list(el);
    in.nlist = static_cast<uint32_t>(el.size());
    in.d = dc.dst(0);
    in.fn = &h_pack;
    return true;
  }
  if (d.kind == ast::Operand::Vector) {
    std::vector<uint32_t> el;
    for (const auto& e : d.items) el.push_back(dc.dst_op(e));
    if (bits % static_cast<int>(el.size())) return dc.fail("vector does not divide the type width");
    in.list = dc.add_list(el);
    in.nlist = static_cast<uint32_t>(el.size());
    in.a = dc.src(1, t);
    in.fn = &h_unpack;
    return true;
  }
  in.a = dc.src(1, t);
  in.d = dc.dst(0);
  in.fn = &h_mov;
  return true;
}

}  // namespace

void register_convert_family() {
  register_decoder("mov", &decode_mov);
  register_decoder("cvt", &decode_cvt);
  register_decoder("cvta", &decode_cvta);
}

}  // namespace emu::ptx
