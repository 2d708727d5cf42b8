// Loads, stores and atomics in every state space; isspacep; fences and cache hints (no-ops).
#include <atomic>
#include <cstring>

#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "exec/shared_checks.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

// Widens a loaded element of the given byte size to the register width dbits. The left shift puts
// the element's sign bit at bit 63 and the arithmetic right shift copies it down. A signed byte
// 0x80 loaded into a 32-bit register uses sh = 56, becomes 0xFFFFFFFFFFFFFF80, and is masked to
// 0xFFFFFF80.
inline uint64_t extend(uint64_t v, int bytes, bool sign, int dbits) {
  if (sign && bytes < 8) {
    int sh = 64 - 8 * bytes;
    v = static_cast<uint64_t>(static_cast<int64_t>(v << sh) >> sh);
  }
  return v & width_mask(dbits);
}

// ld/st are instantiated per element size and vector length, so that each lane's access is
// a fixed-size copy.
template <int ESZ, int N>
int h_ld(ExecCtx& x, const Inst& in, uint32_t m) {
  constexpr uint32_t kBytes = ESZ * N;
  const uint64_t* A = slot_ptr(x, in.a);
  const bool sign = ty_is_signed(in.type);
  const int dbits = in.dbits;
  // Vector loads take their destination slots from the program's list pool. A scalar points at
  // in.d itself, so the loops below serve both forms.
  const uint32_t* el = N > 1 ? x.prog->lists.data() + in.list : &in.d;
  // With checks on, every access has to reach checks_access, so the whole-warp path is skipped. A
  // null base also falls through to the per-lane path.
  if (in.space == Space::Shared && !x.blk->checks) {
    if (const uint8_t* base = fast_shared_warp(x, A, in.imm, m, kBytes, false)) {
      const uint64_t off = static_cast<uint64_t>(in.imm);
      for_lanes(m, [&](int l) {
        const uint8_t* p = base + A[l] + off;  // before any destination (which may be A) is written
        for (int i = 0; i < N; ++i) {
          uint64_t v = 0;
          std::memcpy(&v, p + i * ESZ, ESZ);
          // Register storage is slot * kLanes + lane. A vector element decoded as a sink has
          // kNoSlot and must be skipped, or the index would run outside the registers.
          if (N == 1 || el[i] != kNoSlot) x.r[static_cast<size_t>(el[i]) * kLanes + l] = extend(v, ESZ, sign, dbits);
        }
      });
      return kNext;
    }
  }
  int st = kNext;
  for_lanes(m, [&](int l) {
    // The lane callback cannot end the iteration, so st makes the remaining lanes do nothing after
    // a fault. Lanes already handled keep their loaded values.
    if (st != kNext) return;
    uint64_t addr = A[l] + static_cast<uint64_t>(in.imm);
    // The quick lookup may decline an address that is still valid. Only a null pointer from the
    // full translate is a fault.
    uint8_t* p = fast_translate(x, in.space, addr, kBytes, false);
    if (!p) {
      p = translate(x, in.space, addr, kBytes, false, l).ptr;
      if (!p) {
        st = kFault;
        return;
      }
    }
    if (x.blk->checks) checks_access(x, p, kBytes, SharedAccess::Read, l, nullptr, in.mod);
    // The address was already turned into p, so a destination that is also the address register
    // can be overwritten here.
    for (int i = 0; i < N; ++i) {
      uint64_t v = 0;
      std::memcpy(&v, p + i * ESZ, ESZ);
      if (N == 1 || el[i] != kNoSlot) x.r[static_cast<size_t>(el[i]) * kLanes + l] = extend(v, ESZ, sign, dbits);
    }
  });
  return st;
}

template <int ESZ, int N>
int h_st(ExecCtx& x, const Inst& in, uint32_t m) {
  constexpr uint32_t kBytes = ESZ * N;
  const uint64_t* A = slot_ptr(x, in.a);
  const uint32_t* el = N > 1 ? x.prog->lists.data() + in.list : &in.b;
  // Same split as in h_ld: one base pointer for all active lanes when checks are off, otherwise a
  // translation per lane.
  if (in.space == Space::Shared && !x.blk->checks) {
    if (uint8_t* base = fast_shared_warp(x, A, in.imm, m, kBytes, true)) {
      const uint64_t off = static_cast<uint64_t>(in.imm);
      for (int i = 0; i < N; ++i) {
        const uint64_t* V = x.r + static_cast<size_t>(el[i]) * kLanes;
        // Copies the low ESZ bytes of the 64-bit slot, which relies on a little-endian host. Upper
        // register bits are dropped without a range check.
        for_lanes(m, [&](int l) { std::memcpy(base + A[l] + off + i * ESZ, &V[l], ESZ); });
      }
      return kNext;
    }
  }
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    uint64_t addr = A[l] + static_cast<uint64_t>(in.imm);
    uint8_t* p = fast_translate(x, in.space, addr, kBytes, true);
    if (!p) {
      p = translate(x, in.space, addr, kBytes, true, l).ptr;
      if (!p) {
        st = kFault;
        return;
      }
    }
    // Runs before the copy, while memory still holds the old bytes. It receives the element slots
    // and size separately, so it can see each value about to be stored.
    if (x.blk->checks) checks_store(x, p, ESZ, N, el, l, in.mod);
    for (int i = 0; i < N; ++i) {
      uint64_t v = x.r[static_cast<size_t>(el[i]) * kLanes + l];
      std::memcpy(p + i * ESZ, &v, ESZ);
    }
  });
  return st;
}

// Turns the run-time vector length into a template argument. Lengths other than 1, 2 and 4 select
// 8, so the caller must pass only those four.
template <int ESZ>
Handler ldst_for(bool is_st, int n) {
  switch (n) {
    case 1: return is_st ? &h_st<ESZ, 1> : &h_ld<ESZ, 1>;
    case 2: return is_st ? &h_st<ESZ, 2> : &h_ld<ESZ, 2>;
    case 4: return is_st ? &h_st<ESZ, 4> : &h_ld<ESZ, 4>;
    default: return is_st ? &h_st<ESZ, 8> : &h_ld<ESZ, 8>;
  }
}

// Picks the instantiation for an element size in bytes. A store with esz 4 and n 2 gets h_st<4,
// 2>, which moves 8 bytes per lane.
Handler ldst_handler(bool is_st, int esz, int n) {
  switch (esz) {
    case 1: return ldst_for<1>(is_st, n);
    case 2: return ldst_for<2>(is_st, n);
    case 4: return ldst_for<4>(is_st, n);
    default: return ldst_for<8>(is_st, n);
  }
}

// Memory-order qualifiers as MemoryOrder flags (in Inst::mod); taken before the cache hints.
uint8_t take_order(DecodeCtx& dc, bool atomic) {
  uint8_t o = atomic ? kOrderStrong : 0;
  if (dc.take("volatile") || dc.take("relaxed")) o |= kOrderStrong;
  if (dc.take("acquire")) o |= kOrderStrong | kOrderAcquire;
  if (dc.take("release")) o |= kOrderStrong | kOrderRelease;
  if (dc.take("acq_rel")) o |= kOrderStrong | kOrderAcquire | kOrderRelease;
  return o;
}

// Decodes ld, ldu and st into one Inst layout: a and imm for the address, d or b for a scalar
// value, list for a vector. Qualifiers are consumed before the operands are looked at.
bool decode_ldst(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool is_st = dc.base() == "st";
  bool hint = dc.take("L2::cache_hint");  // adds a cache-policy operand
  in.mod = take_order(dc, false);
  dc.take_cache_hints();
  Space sp = dc.take_space();
  int v = dc.take_one_of({"v2", "v4", "v8"});
  Ty t = dc.take_type();
  // Predicates have no memory form here. B128 has to be refused because ldst_handler would send
  // 16-byte elements to its 8-byte default.
  if (t == Ty::None || t == Ty::Pred || t == Ty::B128) return dc.fail("needs a data type");
  in.type = t;
  in.space = sp;
  // v is the index in the list above, or -1 when no vector qualifier is present: -1 gives 1, 0
  // gives 2, 1 gives 4 and 2 gives 8.
  in.vec = static_cast<uint8_t>(v < 0 ? 1 : (2 << v));
  if (!dc.need_ops(hint ? 3 : 2)) return false;
  // A load lists its destination first and the address second; a store has them the other way
  // round.
  size_t ai = is_st ? 0 : 1, vi = is_st ? 1 : 0;
  if (!dc.address(ai, &in.space)) return false;
  const ast::Operand& val = dc.op(vi);
  if (in.vec > 1) {
    if (val.kind != ast::Operand::Vector || val.items.size() != in.vec) return dc.fail("vector operand size mismatch");
    std::vector<uint32_t> el;
    for (const auto& e : val.items) {
      if (is_st) el.push_back(dc.src_op(e, t));
      else el.push_back(e.kind == ast::Operand::Sink ? kNoSlot : dc.dst_op(e));
    }
    in.list = dc.add_list(el);
    in.nlist = in.vec;
    // All elements share one register width, read from the first slot. If that one is a sink, as
    // in {_, %r1}, the last slot is used.
    if (!is_st) in.dbits = static_cast<uint8_t>(dc.slot_bits(el[0] == kNoSlot ? el.back() : el[0]));
  } else if (is_st) {
    in.b = dc.src_op(val, t);
  } else {
    in.d = dc.dst_op(val);
    in.dbits = static_cast<uint8_t>(dc.slot_bits(in.d));
  }
  // A width of 0 would make extend work with an empty register, so fall back to the width of the
  // memory type.
  if (!is_st && !in.dbits) in.dbits = static_cast<uint8_t>(ty_bits(t));
  // The policy operand is decoded like any source, but its slot is not kept, so it cannot
  // influence the access.
  if (hint) dc.src(2, Ty::B64);
  in.fn = ldst_handler(is_st, ty_bits(t) / 8, in.vec);
  return true;
}

// ---- atomics -----------------------------------------------------------------------------

enum AtomOp : uint8_t { aAnd, aOr, aXor, aCas, aExch, aAdd, aInc, aDec, aMin, aMax };

// Computes the new memory value without touching memory, so the host-atomic and plain paths of
// h_atom share it. Operands are cut to the type's width first, since registers may hold more bits
// than the access.
uint64_t atom_apply(int op, Ty t, uint64_t old, uint64_t b, uint64_t c) {
  const int bits = ty_bits(t);
  const uint64_t wm = width_mask(bits);
  old &= wm;
  b &= wm;
  switch (op) {
    case aAnd: return old & b;
    case aOr: return old | b;
    case aXor: return old ^ b;
    // b is the expected value and c the replacement. On a mismatch the old value is returned, so
    // writing it back changes nothing.
    case aCas: return old == b ? (c & wm) : old;
    case aExch: return b;
    // Counts up to b and wraps to 0: with b = 3 memory goes 0, 1, 2, 3, 0.
    case aInc: return old >= b ? 0 : old + 1;
    // Counts down and reloads b at 0 or when above it: with b = 3, an old value of 0 or 7 becomes
    // 3, and 2 becomes 1.
    case aDec: return (old == 0 || old > b) ? b : old - 1;
    case aAdd:
      if (t == Ty::F32) return f32_bits(bits_f32(static_cast<uint32_t>(old)) + bits_f32(static_cast<uint32_t>(b)));
      if (t == Ty::F64) return f64_bits(bits_f64(old) + bits_f64(b));
      if (t == Ty::F16x2 || t == Ty::BF16x2 || t == Ty::F16 || t == Ty::BF16) {
        bool f16 = t == Ty::F16x2 || t == Ty::F16;
        int halves = ty_bits(t) / 16;
        uint64_t r = 0;
        // Each half is widened, added and rounded on its own, so nothing carries from the low half
        // into the high one. Scalar 16-bit types run the loop once.
        for (int h = 0; h < halves; ++h) {
          uint16_t ha = static_cast<uint16_t>(old >> (16 * h)), hb = static_cast<uint16_t>(b >> (16 * h));
          float s = f16 ? f16_to_f32(ha) + f16_to_f32(hb) : bf16_to_f32(ha) + bf16_to_f32(hb);
          r |= static_cast<uint64_t>(f16 ? f32_to_f16(s) : f32_to_bf16(s)) << (16 * h);
        }
        return r;
      }
      return (old + b) & wm;
    case aMin:
    case aMax: {
      bool less;
      if (t == Ty::F32) less = bits_f32(static_cast<uint32_t>(b)) < bits_f32(static_cast<uint32_t>(old));
      else if (t == Ty::F64) less = bits_f64(b) < bits_f64(old);
      else if (ty_is_signed(t)) {
        // Moves the sign bit to bit 63 and back so that the comparison is signed: a 32-bit
        // 0xFFFFFFFF compares as -1, not as 4294967295.
        int sh = 64 - bits;
        less = (static_cast<int64_t>(b << sh) >> sh) < (static_cast<int64_t>(old << sh) >> sh);
      } else {
        less = b < old;
      }
      // Min takes b when it is smaller, max when it is not. For max with old = 5 and b = 3, less
      // is true, the two sides differ and 5 stays.
      return (op == aMin) == less ? b : old;
    }
  }
  return old;
}

// Compare-and-swap loop returning the value before the update. std::atomic_ref requires p to be
// suitably aligned for W.
template <class W>
uint64_t atomic_rmw(uint8_t* p, int op, Ty t, uint64_t b, uint64_t c) {
  std::atomic_ref<W> ref(*reinterpret_cast<W*>(p));
  // This load is only a first guess and may be relaxed, because the exchange below verifies it.
  W old = ref.load(std::memory_order_relaxed);
  while (true) {
    W nv = static_cast<W>(atom_apply(op, t, old, b, c));
    // A failed or spurious exchange reloads old with the current memory value, so the next pass
    // recomputes nv from fresh data.
    if (ref.compare_exchange_weak(old, nv, std::memory_order_seq_cst)) return old;
  }
}

int h_atom(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  // red has no destination, so D stays null and the old value is dropped.
  uint64_t* D = in.d == kNoSlot ? nullptr : slot_ptr_w(x, in.d);
  const uint32_t size = static_cast<uint32_t>(ty_bits(in.type) / 8);
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    // The full translate is used because its result also names the space, which decides below
    // between a host atomic and a plain update. This matters for generic addresses.
    Access acc = translate(x, in.space, A[l] + static_cast<uint64_t>(in.imm), size, true, l);
    if (!acc.ptr) {
      st = kFault;
      return;
    }
    if (x.blk->checks) checks_access(x, acc.ptr, size, SharedAccess::Atomic, l, nullptr, in.mod);
    uint64_t c = C ? C[l] : 0;
    uint64_t old;
    // Blocks on other host threads can reach global memory at the same moment, so the update must
    // be one host atomic of the operand's size.
    if (acc.space == Space::Global) {
      if (size == 2) old = atomic_rmw<uint16_t>(acc.ptr, in.op, in.type, B[l], c);
      else if (size == 4) old = atomic_rmw<uint32_t>(acc.ptr, in.op, in.type, B[l], c);
      else old = atomic_rmw<uint64_t>(acc.ptr, in.op, in.type, B[l], c);
    } else {  // shared and local memory belong to the host thread running the block
      // memcpy fills only the low size bytes, so the rest must start at zero.
      old = 0;
      std::memcpy(&old, acc.ptr, size);
      uint64_t nv = atom_apply(in.op, in.type, old, B[l], c);
      std::memcpy(acc.ptr, &nv, size);
    }
    // Returns the value from before the operation. The lane's operands have been consumed by now,
    // so D may be the same register as A, B or C.
    if (D) D[l] = old & width_mask(in.dbits ? in.dbits : static_cast<int>(size * 8));
  });
  return st;
}

bool decode_atom(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool is_red = dc.base() == "red";
  bool hint = dc.take("L2::cache_hint");  // adds a cache-policy operand
  in.mod = take_order(dc, true);
  dc.take_cache_hints();
  Space sp = dc.take_space();
  // The index is stored as the AtomOp value, so this list must stay in the same order as the enum.
  int op = dc.take_one_of({"and", "or", "xor", "cas", "exch", "add", "inc", "dec", "min", "max"});
  dc.take("noftz");
  Ty t = dc.take_type();
  if (op < 0 || t == Ty::None) return dc.fail("needs an operation and a type");
  if (sp == Space::Const || sp == Space::Param) return dc.fail("atomics need global, shared or generic memory");
  bool fl = ty_is_float(t);
  if (fl && op != aAdd && op != aExch && op != aMin && op != aMax) return dc.fail("no float form of this operation");
  if ((op == aInc || op == aDec) && t != Ty::U32) return dc.fail(".inc/.dec need .u32");
  in.op = static_cast<uint8_t>(op);
  in.type = t;
  in.space = sp;
  size_t base = is_red ? 0 : 1;
  // Counts the address and operand b, plus c for cas, the destination for atom and the policy if
  // hinted. A hinted atom.cas needs 1 + 3 + 1 = 5 operands.
  if (!dc.need_ops(base + (op == aCas ? 3 : 2) + (hint ? 1 : 0))) return false;
  if (hint) dc.src(dc.nops() - 1, Ty::B64);
  if (!dc.address(base, &in.space)) return false;
  in.b = dc.src(base + 1, t);
  if (op == aCas) in.c = dc.src(base + 2, t);
  if (!is_red) {
    in.d = dc.dst(0);
    in.dbits = static_cast<uint8_t>(dc.slot_bits(in.d));
  }
  in.fn = &h_atom;
  return true;
}

// ---- misc --------------------------------------------------------------------------------

int h_isspacep(ExecCtx& x, const Inst& in, uint32_t m) {
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) { D[l] = generic_space(A[l]) == in.space; });
  return kNext;
}

bool decode_isspacep(DecodeCtx& dc) {
  Inst& in = dc.inst();
  Space sp = dc.take_space();
  if (sp == Space::Generic || !dc.need_ops(2)) return dc.fail("isspacep needs a space and two operands");
  // Const is folded into Global, so isspacep.const and isspacep.global give the same answer for an
  // address.
  in.space = sp == Space::Const ? Space::Global : sp;
  in.a = dc.src(1, Ty::U64);
  in.d = dc.dst(0);
  in.fn = &h_isspacep;
  return true;
}

int h_nop(ExecCtx&, const Inst&, uint32_t) { return kNext; }

// Gives createpolicy a fixed result. The load, store and atomic decoders above discard the policy
// operand, so they never depend on it.
int h_zero(ExecCtx& x, const Inst& in, uint32_t m) {
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) { D[l] = 0; });
  return kNext;
}

// membar and thread fences order nothing on the host (a block runs on one host thread, global
// atomics are sequentially consistent host atomics); racecheck takes them as fences.
int h_fence(ExecCtx& x, const Inst&, uint32_t) {
  if (x.blk->checks) checks_fence(x);
  return kNext;
}

// Proxy fences and prefetches have no effect.
bool decode_nop(DecodeCtx& dc) {
  while (!dc.leftover().empty()) dc.take(dc.leftover());
  dc.inst().fn = &h_nop;
  return true;
}

// prefetch{.global,.local}.{L1,L2} [a] (and .global.L2::evict_last/evict_normal): a hint that
// changes no state. The address is decoded for the timing model, which brings the line into the
// named cache level.
bool decode_prefetch(DecodeCtx& dc) {
  // The tensormap form has its own decoder and must be recognized before the space and cache level
  // are parsed.
  if (dc.take("tensormap")) return decode_prefetch_tensormap(dc);
  Inst& in = dc.inst();
  in.space = dc.take_space();
  if (in.space != Space::Generic && in.space != Space::Global && in.space != Space::Local)
    return dc.fail("prefetch needs a global, local or generic address");
  const bool l1 = dc.take("L1");
  // L2 spellings are tried only without L1, so one level is consumed.
  const bool l2 = !l1 && (dc.take("L2") || dc.take("L2::evict_last") || dc.take("L2::evict_normal"));
  if (!l1 && !l2) return dc.fail("prefetch needs a cache level: .L1 or .L2");
  if (!dc.need_ops(1) || !dc.address(0, &in.space)) return false;
  in.fn = &h_nop;
  return true;
}

bool decode_fence(DecodeCtx& dc) {
  bool proxy = dc.take_prefix("proxy", nullptr);
  while (!dc.leftover().empty()) dc.take(dc.leftover());
  // Proxy fences go to h_nop and so never reach the race checker; membar and thread fences do.
  dc.inst().fn = proxy ? &h_nop : &h_fence;
  return true;
}

bool decode_createpolicy(DecodeCtx& dc) {
  while (!dc.leftover().empty()) dc.take(dc.leftover());
  if (dc.nops() < 1) return dc.fail("missing destination");
  dc.inst().d = dc.dst(0);
  // The remaining operands vary in number. They are decoded but not recorded, as the result does
  // not depend on them.
  for (size_t i = 1; i < dc.nops(); ++i) dc.src(i, Ty::F32);
  dc.inst().fn = &h_zero;
  return true;
}

}  // namespace

// Binds opcode names to decoders. Where several names share one, such as atom and red, the decoder
// tells them apart through dc.base().
void register_memory_family() {
  register_decoder("ld", &decode_ldst);
  register_decoder("ldu", &decode_ldst);
  register_decoder("st", &decode_ldst);
  register_decoder("atom", &decode_atom);
  register_decoder("red", &decode_atom);
  register_decoder("isspacep", &decode_isspacep);
  register_decoder("membar", &decode_fence);
  register_decoder("fence", &decode_fence);
  for (const char* n : {"prefetchu", "discard", "applypriority"}) register_decoder(n, &decode_nop);
  register_decoder("prefetch", &decode_prefetch);
  register_decoder("createpolicy", &decode_createpolicy);
}

}  // namespace emu::ptx
