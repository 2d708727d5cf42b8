// PTX text for one-warp test kernels around a single matrix instruction: each lane loads its
// input registers from in[lane * 16 + i] (8-byte slots), runs the instruction and stores its
// result registers to out[lane * 16 + i].
#pragma once

#include <string>

namespace warp_ptx {

inline std::string header() { return ".version 8.0\n.target sm_90a\n.address_size 64\n"; }

inline std::string vec(const char* prefix, int first, int count) {
  std::string s = "{";
  for (int i = 0; i < count; ++i) s += (i ? ", " : "") + std::string(prefix) + std::to_string(first + i);
  return s + "}";
}

// Kernel `name`(in, out) running `inst` D, A, B, C over registers loaded from `in`: operand
// counts na, nb, nc (inputs, in that order) and nd (results); 64-bit registers if wide.
inline std::string register_mma_kernel(const std::string& name, const std::string& inst, int na, int nb, int nc,
                                       int nd, bool wide) {
  const char* r = wide ? "%fd" : "%r";
  const char* t = wide ? "f64" : "b32";
  std::string s = ".visible .entry " + name + "(.param .u64 in, .param .u64 out)\n{\n";
  s += "  .reg .b32 %r<64>;\n  .reg .f64 %fd<64>;\n  .reg .b64 %rd<8>;\n";
  s += "  mov.u32 %r63, %tid.x;\n  ld.param.u64 %rd1, [in];\n  ld.param.u64 %rd2, [out];\n";
  s += "  mul.wide.u32 %rd3, %r63, 128;\n  add.s64 %rd4, %rd1, %rd3;\n  add.s64 %rd5, %rd2, %rd3;\n";
  const int nin = na + nb + nc;
  for (int i = 0; i < nin; ++i)
    s += "  ld.global." + std::string(t) + " " + r + std::to_string(i) + ", [%rd4+" + std::to_string(8 * i) + "];\n";
  s += "  " + inst + " " + vec(r, 32, nd) + ", " + vec(r, 0, na) + ", " + vec(r, na, nb) + ", " + vec(r, na + nb, nc) + ";\n";
  for (int i = 0; i < nd; ++i)
    s += "  st.global." + std::string(t) + " [%rd5+" + std::to_string(8 * i) + "], " + r + std::to_string(32 + i) + ";\n";
  return s + "  ret;\n}\n";
}

}  // namespace warp_ptx
