/*
 * Wraps one PTX instruction in a generated kernel, runs it on a single thread and returns the bits
 * of one result register. The kernel loads the three inputs into every register class, presets the
 * result registers, executes the instruction and stores all results at fixed offsets in a 56-byte
 * buffer. The host then picks one slot by the Out value, so the store offsets in the text, the two
 * tables and the enum order must stay in step.
 */
#include "alu_harness.h"

#include <cstring>

#include "ptx_harness.h"

namespace emu::test {

uint32_t f32b(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
uint64_t f64b(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

AluResult run_alu(const std::string& inst, const uint64_t in[3], Out which) {
  std::string body = R"(
.visible .entry alu(.param .u64 pin, .param .u64 pout)
{
  .reg .b32 %r<5>;
  .reg .b64 %rd<5>;
  .reg .b16 %h<5>;
  .reg .pred %p<5>;
  .reg .f32 %f<5>;
  .reg .f64 %fd<5>;
  .reg .b64 %in, %out;
  .reg .b32 %t;
  ld.param.u64 %in, [pin];
  ld.param.u64 %out, [pout];
  ld.global.u32 %r0, [%in];
  ld.global.u32 %r1, [%in+8];
  ld.global.u32 %r2, [%in+16];
  ld.global.u64 %rd0, [%in];
  ld.global.u64 %rd1, [%in+8];
  ld.global.u64 %rd2, [%in+16];
  ld.global.u16 %h0, [%in];
  ld.global.u16 %h1, [%in+8];
  ld.global.u16 %h2, [%in+16];
  setp.ne.u64 %p0, %rd0, 0;
  setp.ne.u64 %p1, %rd1, 0;
  setp.ne.u64 %p2, %rd2, 0;
  mov.b32 %f0, %r0;
  mov.b32 %f1, %r1;
  mov.b32 %f2, %r2;
  mov.b64 %fd0, %rd0;
  mov.b64 %fd1, %rd1;
  mov.b64 %fd2, %rd2;
  mov.b32 %r3, 0xDEADBEEF;
  mov.b64 %rd3, 0xDEADBEEFDEADBEEF;
  mov.b16 %h3, 0xDEAD;
  mov.b32 %f3, 0xDEADBEEF;
  mov.b64 %fd3, 0xDEADBEEFDEADBEEF;
  setp.ne.u32 %p3, %r3, %r3;
  setp.ne.u32 %p4, %r3, %r3;
)" + inst + R"(
  st.global.u32 [%out], %r3;
  st.global.u64 [%out+8], %rd3;
  st.global.u16 [%out+16], %h3;
  selp.u32 %t, 1, 0, %p3;
  st.global.u32 [%out+24], %t;
  st.global.f32 [%out+32], %f3;
  st.global.f64 [%out+40], %fd3;
  selp.u32 %t, 1, 0, %p4;
  st.global.u32 [%out+48], %t;
  ret;
}
)";
  AluResult r;
  std::string err;
  auto m = load_module(ptx_module(body), &err);
  if (!m) {
    r.error = err;
    return r;
  }
  Launch l(*m, "alu");
  uint64_t ins[3] = {in[0], in[1], in[2]};
  l.buffer(sizeof ins, ins);
  uint8_t* out = l.buffer(56);
  LaunchResult res = l.run({1, 1, 1}, {1, 1, 1});
  if (res.fault != FaultKind::None) {
    r.error = res.report;
    return r;
  }
  // Indexed by Out: F32 is 4, which selects 4 bytes at offset 32.
  static const int kOff[] = {0, 8, 16, 24, 32, 40, 48};
  static const int kSize[] = {4, 8, 2, 4, 4, 8, 4};
  int i = static_cast<int>(which);
  // Only the low bytes are overwritten and value starts at 0, so narrow results come back
  // zero-extended: an unwritten %h3 reads 0xDEAD.
  std::memcpy(&r.value, out + kOff[i], static_cast<size_t>(kSize[i]));
  r.ok = true;
  return r;
}

}  // namespace emu::test
