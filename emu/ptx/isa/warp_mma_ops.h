// Shared by the warp-level MMA families (mma.sync, wmma): the form packed into Inst::imm, the
// converged-warp check of .aligned, type names, and register fragments in and out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "decode/decode_ctx.h"
#include "isa/lanes.h"
#include "tensorcore/warp_mma.h"

namespace emu::ptx {

// m, n, k: 8 bits each; element types: 4 bits each (a, b, c, d); satfinite; wmma layouts.
inline int64_t pack_form(const tc::WarpMmaForm& f, bool row_a = true, bool row_b = false) {
  return int64_t(f.m) | int64_t(f.n) << 8 | int64_t(f.k) << 16 | int64_t(f.a) << 24 | int64_t(f.b) << 28 |
         int64_t(f.c) << 32 | int64_t(f.d) << 36 | int64_t(f.satfinite) << 40 | int64_t(row_a) << 41 |
         int64_t(row_b) << 42;
}

inline tc::WarpMmaForm unpack_form(int64_t v) {
  tc::WarpMmaForm f;
  f.m = int(v & 0xFF);
  f.n = int((v >> 8) & 0xFF);
  f.k = int((v >> 16) & 0xFF);
  f.a = tc::WarpElem((v >> 24) & 0xF);
  f.b = tc::WarpElem((v >> 28) & 0xF);
  f.c = tc::WarpElem((v >> 32) & 0xF);
  f.d = tc::WarpElem((v >> 36) & 0xF);
  f.satfinite = (v >> 40) & 1;
  return f;
}

inline bool packed_row_a(int64_t v) { return (v >> 41) & 1; }
inline bool packed_row_b(int64_t v) { return (v >> 42) & 1; }

// Element type named by a modifier, or false.
inline bool warp_elem_named(const std::string& s, tc::WarpElem* e) {
  static const std::pair<const char*, tc::WarpElem> kNames[] = {
      {"f16", tc::WarpElem::F16}, {"bf16", tc::WarpElem::BF16}, {"tf32", tc::WarpElem::TF32},
      {"f32", tc::WarpElem::F32}, {"f64", tc::WarpElem::F64},   {"s8", tc::WarpElem::S8},
      {"u8", tc::WarpElem::U8},   {"s32", tc::WarpElem::S32},   {"e4m3", tc::WarpElem::E4M3},
      {"e5m2", tc::WarpElem::E5M2}};
  for (const auto& [n, v] : kNames)
    if (s == n) {
      *e = v;
      return true;
    }
  return false;
}

// The element-type modifiers of the instruction in written order, consumed.
inline std::vector<tc::WarpElem> take_warp_types(DecodeCtx& dc) {
  std::vector<tc::WarpElem> out;
  std::vector<std::string> names;
  for (const auto& m : dc.mods()) {
    tc::WarpElem e;
    if (warp_elem_named(m, &e)) {
      out.push_back(e);
      names.push_back(m);
    }
  }
  for (const auto& n : names) dc.take(n);
  return out;
}

// A braced list of exactly `count` registers of `bits` bits each; appends their slots.
inline bool take_register_vector(DecodeCtx& dc, size_t i, int count, int bits, bool dst, const char* what,
                                 std::vector<uint32_t>* slots) {
  const ast::Operand& o = dc.op(i);
  if (o.kind != ast::Operand::Vector || static_cast<int>(o.items.size()) != count)
    return dc.fail(std::string(what) + " needs a vector of " + std::to_string(count) + " registers");
  for (const auto& e : o.items) {
    if (!dc.is_register(e)) return dc.fail(std::string(what) + " elements must be registers");
    const uint32_t s = dst ? dc.dst_op(e) : dc.src_op(e, bits == 64 ? Ty::B64 : Ty::B32);
    const int have = dc.slot_bits(s);
    if (have != 0 && have != bits)
      return dc.fail(std::string(what) + " elements must be " + std::to_string(bits) + "-bit registers (" + e.name +
                     " has " + std::to_string(have) + " bits)");
    slots->push_back(s);
  }
  return true;
}

// .aligned: every lane of the warp executes the instruction together.
inline int check_warp_converged(ExecCtx& x, uint32_t m, const char* name) {
  const Warp& w = *x.w;
  if (m == 0xFFFFFFFFu && w.live == 0xFFFFFFFFu && w.present == 0xFFFFFFFFu) return kNext;
  char lanes[16];
  std::snprintf(lanes, sizeof lanes, "0x%x", m);
  return raise_fault(x, FaultKind::Hazard, __builtin_ctz(m),
                     std::string(name) + " misuse: .aligned needs all 32 lanes of the warp converged (lanes " + lanes + ")");
}

inline void read_fragments(ExecCtx& x, const uint32_t* slots, int count, tc::WarpFragments* out) {
  for (int r = 0; r < count; ++r) {
    const uint64_t* v = slot_ptr(x, slots[r]);
    for (int l = 0; l < kLanes; ++l) out->r[l][r] = v[l];
  }
}

inline void write_fragments(ExecCtx& x, const uint32_t* slots, int count, int bits, const tc::WarpFragments& in) {
  const uint64_t mask = width_mask(bits);
  for (int r = 0; r < count; ++r) {
    uint64_t* v = slot_ptr_w(x, slots[r]);
    for (int l = 0; l < kLanes; ++l) v[l] = in.r[l][r] & mask;
  }
}

}  // namespace emu::ptx
