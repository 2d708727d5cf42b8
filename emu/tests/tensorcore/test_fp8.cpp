// The 8-bit float conversions of fp8.h over every code of both formats: exact widening, round
// trips, ties to even at every midpoint, saturation past the largest finite value.
#include <gtest/gtest.h>

#include <cmath>

#include "fp8.h"
#include "isa_layouts.h"

namespace {

using emu::Fp8;

// One row per 8-bit format: fmt selects the conversion under test, e5m2 selects the same format in
// the reference decoder isa::fp8_value, so the two must agree.
struct Format {
  Fp8 fmt;
  bool e5m2;
  uint8_t max_code;  // largest finite positive code
  double max_value;
};

const Format kFormats[] = {{Fp8::E4M3, false, 0x7E, 448.0}, {Fp8::E5M2, true, 0x7B, 57344.0}};

TEST(Fp8, WideningIsExactAndRoundTrips) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.e5m2 ? "e5m2" : "e4m3");
    for (int code = 0; code < 256; ++code) {
      const uint8_t b = uint8_t(code), mag = b & 0x7F;
      // Masking off the sign lets one bound skip both halves: 0x7F and 0xFF for E4M3, 0x7C-0x7F
      // and 0xFC-0xFF for E5M2.
      if (mag > f.max_code) continue;  // NaN (and E5M2 infinity) below
      const double v = isa::fp8_value(b, f.e5m2);
      EXPECT_EQ(double(emu::fp8_to_f32(b, f.fmt)), v) << code;
      EXPECT_EQ(isa::f16_value(emu::fp8_to_f16(b, f.fmt, false)), float(v)) << code;
      // Comparing codes rather than values also checks that -0 (0x80) keeps its sign.
      EXPECT_EQ(emu::f32_to_fp8(float(v), f.fmt, false), b) << code;
    }
    EXPECT_EQ(emu::fp8_to_f16(0x7F, f.fmt, false), 0x7FFF);
    EXPECT_EQ(emu::fp8_to_f16(0xFF, f.fmt, false), 0x7FFF);
    EXPECT_TRUE(std::isnan(emu::fp8_to_f32(0xFF, f.fmt)));
  }
  EXPECT_EQ(emu::fp8_to_f32(0x7C, Fp8::E5M2), INFINITY);
  EXPECT_EQ(emu::fp8_to_f32(0xFC, Fp8::E5M2), -INFINITY);
  EXPECT_EQ(emu::fp8_to_f16(0xFC, Fp8::E5M2, false), 0xFC00);
}

TEST(Fp8, NarrowingRoundsToNearestEvenAndSaturates) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.e5m2 ? "e5m2" : "e4m3");
    // Stops one short of max_code so that code + 1 is still finite.
    for (int code = 0; code < f.max_code; ++code) {
      const double lo = isa::fp8_value(uint8_t(code), f.e5m2), hi = isa::fp8_value(uint8_t(code + 1), f.e5m2);
      const float mid = float((lo + hi) / 2);  // exact in float
      // Neighbouring codes are neighbouring values, so a tie goes to whichever code is even: in
      // E4M3, 432 lies between 0x7D (416) and 0x7E (448) and gives 0x7E.
      const uint8_t even = code % 2 == 0 ? uint8_t(code) : uint8_t(code + 1);
      EXPECT_EQ(emu::f32_to_fp8(mid, f.fmt, false), even) << "tie above code " << code;
      EXPECT_EQ(emu::f32_to_fp8(-mid, f.fmt, false), uint8_t(0x80 | even)) << "tie above code " << code;
      // One float step off the midpoint must decide the result; rounding through f16 first would
      // turn it back into a tie.
      EXPECT_EQ(emu::f32_to_fp8(std::nextafter(mid, 0.0f), f.fmt, false), uint8_t(code));
      EXPECT_EQ(emu::f32_to_fp8(std::nextafter(mid, INFINITY), f.fmt, false), uint8_t(code + 1));
    }
    const float max = float(f.max_value);
    // The factor 1.0625 gives 476 for E4M3, still nearer to 448 than to the next step at 512; the
    // larger inputs must saturate, infinity included.
    for (float v : {std::nextafter(max, INFINITY), max * 1.0625f, max * 2, 1e30f, INFINITY}) {
      EXPECT_EQ(emu::f32_to_fp8(v, f.fmt, false), f.max_code) << v;
      EXPECT_EQ(emu::f32_to_fp8(-v, f.fmt, false), uint8_t(0x80 | f.max_code)) << v;
    }
    EXPECT_EQ(emu::f32_to_fp8(NAN, f.fmt, false), emu::kFp8CanonicalNan);
    EXPECT_EQ(emu::f32_to_fp8(-NAN, f.fmt, true), emu::kFp8CanonicalNan);
    // With the last argument true a negative input gives +0, yet the negative NaN above must still
    // give the canonical NaN.
    EXPECT_EQ(emu::f32_to_fp8(-1.0f, f.fmt, true), 0);
    EXPECT_EQ(emu::f32_to_fp8(1e-30f, f.fmt, false), 0);          // underflows to +0
    EXPECT_EQ(emu::f32_to_fp8(-1e-30f, f.fmt, false), 0x80);      // and to -0
  }
}

}  // namespace
