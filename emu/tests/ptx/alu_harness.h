// Runs one instruction on one thread with operands loaded from memory, for tables of
// instruction cases. Registers available to the instruction text:
//   %r0..%r2 (.b32), %rd0..%rd2 (.b64), %h0..%h2 (.b16), %p0..%p2 (.pred), %f0..%f2 (.f32),
//   %fd0..%fd2 (.f64) hold inputs in[0..2] (each register class sees the same 64-bit input,
//   truncated; %pN = in[N] != 0), and results are read from %r3, %rd3, %h3, %p3, %f3, %fd3
//   (initialized to a sentinel so that a missing write is visible). %p4 holds a second
//   predicate result (for d|p forms).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace emu::test {

enum class Out { R32, R64, H16, P, F32, F64, P4 };

struct AluResult {
  bool ok = false;
  std::string error;  // load error or fault report
  uint64_t value = 0;
};

AluResult run_alu(const std::string& inst, const uint64_t in[3], Out which);

// One row of an instruction table: the instruction text, its inputs, the result register and
// the expected bits.
struct AluCase {
  const char* inst;
  uint64_t in[3];
  Out out;
  uint64_t expect;
};

inline void check_alu_case(const AluCase& c) {
  AluResult r = run_alu(c.inst, c.in, c.out);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, c.expect) << c.inst << std::hex << " got 0x" << r.value << " want 0x" << c.expect;
}

uint32_t f32b(float f);
uint64_t f64b(double d);

}  // namespace emu::test
