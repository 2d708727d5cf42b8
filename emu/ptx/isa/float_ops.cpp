// Floating-point arithmetic on f32, f64 and the 16-bit formats (f16, bf16 and their x2 pairs):
// add sub mul fma mad div min max abs neg rcp sqrt rsqrt ex2 lg2 sin cos tanh copysign testp.
#include <cfenv>
#include <cmath>

#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

enum FOp : int {
  fAdd, fSub, fMul, fFma, fDiv, fMin, fMax, fMinNaN, fMaxNaN, fAbs, fNeg,
  fRcp, fSqrt, fRsqrt, fEx2, fLg2, fSin, fCos, fTanh, fCopysign,
};
enum FFlag : uint8_t { kFtz = 1, kSat = 2, kRelu = 4 };
enum Fmt : int { kF32, kF64, kF16, kBF16, kF16x2, kBF16x2 };

// The canonical NaN the hardware produces: all exponent and mantissa bits set.
template <class T>
T canonical_nan() {
  if constexpr (std::is_same_v<T, float>) return bits_f32(0x7FFFFFFFu);
  else return bits_f64(0x7FFFFFFFFFFFFFFFull);
}

template <class T>
T min_max(T a, T b, bool is_max, bool nan_prop) {
  if (std::isnan(a) || std::isnan(b)) {
    if (nan_prop || (std::isnan(a) && std::isnan(b))) return canonical_nan<T>();
    return std::isnan(a) ? b : a;
  }
  if (a == b && a == 0) return (std::signbit(a) != is_max) ? a : b;  // min prefers -0, max prefers +0
  return is_max ? (a > b ? a : b) : (a < b ? a : b);
}

template <int OP, class T>
T fop(T a, T b, T c) {
  if constexpr (OP == fAdd) return a + b;
  if constexpr (OP == fSub) return a - b;
  if constexpr (OP == fMul) return a * b;
  if constexpr (OP == fFma) return std::fma(a, b, c);
  if constexpr (OP == fDiv) return a / b;
  if constexpr (OP == fMin) return min_max(a, b, false, false);
  if constexpr (OP == fMax) return min_max(a, b, true, false);
  if constexpr (OP == fMinNaN) return min_max(a, b, false, true);
  if constexpr (OP == fMaxNaN) return min_max(a, b, true, true);
  if constexpr (OP == fAbs) return std::fabs(a);
  if constexpr (OP == fNeg) return -a;
  if constexpr (OP == fRcp) return T(1) / a;
  if constexpr (OP == fSqrt) return std::sqrt(a);
  if constexpr (OP == fRsqrt) return T(1) / std::sqrt(a);
  if constexpr (OP == fEx2) return std::exp2(a);
  if constexpr (OP == fLg2) return std::log2(a);
  if constexpr (OP == fSin) return std::sin(a);
  if constexpr (OP == fCos) return std::cos(a);
  if constexpr (OP == fTanh) return std::tanh(a);
  if constexpr (OP == fCopysign) return std::copysign(b, a);
  return a;
}

inline float flush(float v) {
  return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v;
}
inline double flush(double v) { return std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0, v) : v; }
template <class T>
T saturate(T v) {
  if (std::isnan(v)) return T(0);
  return v < T(0) ? T(0) : (v > T(1) ? T(1) : v);
}

const int kRoundModes[] = {FE_TONEAREST, FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD};

template <int OP, class T, int NSRC>
void f_loop(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = NSRC > 1 ? slot_ptr(x, in.b) : A;
  const uint64_t* C = NSRC > 2 ? slot_ptr(x, in.c) : A;
  uint64_t* D = slot_ptr_w(x, in.d);
  const bool ftz = (in.mod & kFtz) && std::is_same_v<T, float>;
  const bool sat = in.mod & kSat;
  for_lanes(m, [&](int l) {
    T a = get<T>(A[l]), b = get<T>(B[l]), c = get<T>(C[l]);
    if (ftz) {
      a = flush(a);
      b = flush(b);
      c = flush(c);
    }
    T r = fop<OP, T>(a, b, c);
    if (ftz) r = flush(r);
    if (sat) r = saturate(r);
    D[l] = put<T>(r);
  });
}

template <int OP, class T, int NSRC>
int h_f(ExecCtx& x, const Inst& in, uint32_t m) {
  if (in.op == 0) {
    f_loop<OP, T, NSRC>(x, in, m);
  } else {
    int saved = std::fegetround();
    std::fesetround(kRoundModes[in.op & 3]);
    f_loop<OP, T, NSRC>(x, in, m);
    std::fesetround(saved);
  }
  return kNext;
}

template <int FMT>
inline double half_in(uint16_t h) {
  return FMT == kF16 || FMT == kF16x2 ? f16_to_f32(h) : bf16_to_f32(h);
}
template <int FMT>
inline uint16_t half_out(double v, bool ftz) {
  uint16_t r = FMT == kF16 || FMT == kF16x2 ? f32_to_f16(f64_to_f32_odd(v)) : f32_to_bf16(f64_to_f32_odd(v));
  if (ftz) {
    int mb = FMT == kF16 || FMT == kF16x2 ? 10 : 7;
    uint16_t expmask = static_cast<uint16_t>(0x7FFF & ~((1u << mb) - 1));
    if ((r & expmask) == 0) r &= 0x8000;
  }
  return r;
}

template <int OP, int FMT, int NSRC>
int h_h(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = NSRC > 1 ? slot_ptr(x, in.b) : A;
  const uint64_t* C = NSRC > 2 ? slot_ptr(x, in.c) : A;
  uint64_t* D = slot_ptr_w(x, in.d);
  constexpr int n = (FMT == kF16x2 || FMT == kBF16x2) ? 2 : 1;
  const bool ftz = in.mod & kFtz, sat = in.mod & kSat, relu = in.mod & kRelu;
  for_lanes(m, [&](int l) {
    uint64_t out = 0;
    for (int h = 0; h < n; ++h) {
      auto part = [&](const uint64_t* S) { return static_cast<uint16_t>(S[l] >> (16 * h)); };
      uint16_t ha = part(A), hb = part(B), hc = part(C);
      uint16_t r;
      if constexpr (OP == fAbs) {
        r = ha & 0x7FFF;
      } else if constexpr (OP == fNeg) {
        r = ha ^ 0x8000;
      } else {
        double a = half_in<FMT>(ha), b = half_in<FMT>(hb), c = half_in<FMT>(hc);
        double v = fop<OP, double>(a, b, c);
        if (sat) v = saturate(v);
        if (relu && (v < 0 || std::isnan(v))) v = std::isnan(v) ? v : 0.0;
        r = half_out<FMT>(v, ftz);
      }
      out |= static_cast<uint64_t>(r) << (16 * h);
    }
    D[l] = out;
  });
  return kNext;
}

template <int FMT, class T>
int h_testp(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) {
    T v = get<T>(A[l]);
    int c = std::fpclassify(v);
    bool r = false;
    switch (in.op) {
      case 0: r = std::isfinite(v); break;
      case 1: r = std::isinf(v); break;
      case 2: r = !std::isnan(v); break;
      case 3: r = std::isnan(v); break;
      case 4: r = c == FP_NORMAL; break;
      case 5: r = c == FP_SUBNORMAL; break;
    }
    D[l] = r;
  });
  return kNext;
}

template <int OP, int NSRC>
Handler pick(Ty t) {
  switch (t) {
    case Ty::F32: return &h_f<OP, float, NSRC>;
    case Ty::F64: return &h_f<OP, double, NSRC>;
    case Ty::F16: return &h_h<OP, kF16, NSRC>;
    case Ty::BF16: return &h_h<OP, kBF16, NSRC>;
    case Ty::F16x2: return &h_h<OP, kF16x2, NSRC>;
    case Ty::BF16x2: return &h_h<OP, kBF16x2, NSRC>;
    default: return nullptr;
  }
}

struct FloatName {
  const char* base;
  Handler (*pick)(Ty);
  int nsrc;
  bool needs_approx;  // f32 form exists only with .approx
};

const FloatName kFloatOps[] = {
    {"add", &pick<fAdd, 2>, 2, false},     {"sub", &pick<fSub, 2>, 2, false},
    {"mul", &pick<fMul, 2>, 2, false},     {"fma", &pick<fFma, 3>, 3, false},
    {"mad", &pick<fFma, 3>, 3, false},     {"div", &pick<fDiv, 2>, 2, false},
    {"abs", &pick<fAbs, 1>, 1, false},     {"neg", &pick<fNeg, 1>, 1, false},
    {"rcp", &pick<fRcp, 1>, 1, false},     {"sqrt", &pick<fSqrt, 1>, 1, false},
    {"rsqrt", &pick<fRsqrt, 1>, 1, true},  {"ex2", &pick<fEx2, 1>, 1, true},
    {"lg2", &pick<fLg2, 1>, 1, true},      {"sin", &pick<fSin, 1>, 1, true},
    {"cos", &pick<fCos, 1>, 1, true},      {"tanh", &pick<fTanh, 1>, 1, true},
    {"copysign", &pick<fCopysign, 2>, 2, false},
};

bool decode_float(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const std::string& b = dc.base();
  int rnd = dc.take_one_of({"rn", "rz", "rm", "rp"});
  bool approx = dc.take("approx");
  bool full = dc.take("full");
  if (dc.take("ftz")) in.mod |= kFtz;
  if (dc.take("sat")) in.mod |= kSat;
  if (dc.take("relu")) in.mod |= kRelu;
  bool nan = dc.take("NaN");
  Ty t = dc.take_type();
  in.type = t;
  if (!ty_is_float(t)) return dc.fail("needs a floating-point type");
  in.op = static_cast<uint8_t>(rnd < 0 ? 0 : rnd);
  if (rnd > 0 && t != Ty::F32 && t != Ty::F64) return dc.fail("directed rounding needs .f32 or .f64");
  Handler h = nullptr;
  int nsrc = 0;
  if (b == "min" || b == "max") {
    bool mx = b == "max";
    h = nan ? (mx ? pick<fMaxNaN, 2>(t) : pick<fMinNaN, 2>(t)) : (mx ? pick<fMax, 2>(t) : pick<fMin, 2>(t));
    nsrc = 2;
  } else {
    if (nan) return dc.fail(".NaN is a min/max modifier");
    for (const auto& f : kFloatOps)
      if (b == f.base) {
        if (f.needs_approx && !approx) return dc.fail("needs .approx");
        if ((b == "rcp" || b == "sqrt" || b == "div") && t == Ty::F32 && !approx && !full && rnd < 0)
          return dc.fail("needs .approx, .full or a rounding modifier");
        if (b == "mad" && rnd < 0 && t == Ty::F32) return dc.fail("mad.f32 needs a rounding modifier");
        h = f.pick(t);
        nsrc = f.nsrc;
        break;
      }
  }
  if (!h) return dc.fail(std::string("no .") + ty_name(t) + " form");
  if (!dc.need_ops(static_cast<size_t>(nsrc) + 1)) return false;
  in.a = dc.src(1, t);
  if (nsrc > 1) in.b = dc.src(2, t);
  if (nsrc > 2) in.c = dc.src(3, t);
  in.d = dc.dst(0);
  in.fn = h;
  return true;
}

bool decode_testp(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int op = dc.take_one_of({"finite", "infinite", "number", "notanumber", "normal", "subnormal"});
  Ty t = dc.take_type();
  if (op < 0 || (t != Ty::F32 && t != Ty::F64)) return dc.fail("testp needs a test and .f32/.f64");
  if (!dc.need_ops(2)) return false;
  in.op = static_cast<uint8_t>(op);
  in.a = dc.src(1, t);
  in.d = dc.dst(0);
  in.fn = t == Ty::F32 ? &h_testp<kF32, float> : &h_testp<kF64, double>;
  return true;
}

}  // namespace

bool decode_float_arith(DecodeCtx& dc) { return decode_float(dc); }

void register_float_family() {
  for (const char* n : {"fma", "rcp", "sqrt", "rsqrt", "ex2", "lg2", "sin", "cos", "tanh", "copysign"})
    register_decoder(n, &decode_float);
  register_decoder("testp", &decode_testp);
}

}  // namespace emu::ptx
