// Hopper matrix instructions wired into the executor: wgmma (fence, mma_async, commit_group,
// wait_group) as warpgroup collectives with deferred completion and hazard tracking,
// ldmatrix/stmatrix as warp collectives, and setmaxnreg (warpgroup-uniform, no effect).
//
// An mma_async is issued when all 4 warps of its warpgroup reach it. Its shared-memory reads,
// register reads and accumulator writes happen when wgmma.wait_group retires its group.
// Until then: any access to its accumulator registers and any write of its A registers by
// another instruction, and any store into its shared operand bytes, are hazards.
#include <cstring>

#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "exec/shared_checks.h"
#include "isa/families.h"
#include "isa/lanes.h"
#include "tensorcore/tensorcore.h"

namespace emu::ptx {
namespace {

// Decodes and runs the matrix instructions, keeping asynchronous multiplies as records until they
// are waited for. h_wgmma_mma marks shared bytes and locks registers, then queues a PendingMma.
// The commit handler moves the queue into a group, and the wait handler passes the oldest groups
// to retire, which removes the marks, computes and writes the accumulators. Each warpgroup handler
// first goes through warpgroup_arrive, so its work is done once, by the last warp to arrive.
// ldmatrix and stmatrix complete at once within one warp, after checking for conflicts with
// pending work.
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Waits until all 4 warps of the warpgroup reach this instruction. Returns kNext in the last
// arriving warp (which then acts for the whole group), kBlock in the others.
int warpgroup_arrive(ExecCtx& x, uint32_t m) {
  Warp& w = *x.w;
  Block& b = *x.blk;
  // The first issuing lane is the one named in faults. The mask must not be zero, since
  // __builtin_ctz(0) is undefined.
  int l0 = __builtin_ctz(m);
  const std::string& text = x.prog->texts[x.prog->code[x.pc].text];
  // Both masks must be full: a warp with exited or diverged lanes cannot take part.
  if (m != 0xFFFFFFFFu || w.live != 0xFFFFFFFFu)
    return raise_fault(x, FaultKind::Hazard, l0,
                       "warpgroup misuse: " + text + " must be issued by all 128 threads of the warpgroup (warp " +
                           std::to_string(w.index) + " issues it with lanes " + hex(m) + ")");
  uint32_t g = w.index / 4;
  // Warps are grouped by four, and the last group may be short. In a block of 6 warps, warp 5 is
  // in group 1, which would need 8 warps, so it faults.
  if ((g + 1) * 4 > x.L->nwarps)
    return raise_fault(x, FaultKind::Hazard, l0, "warpgroup misuse: warp " + std::to_string(w.index) +
                                                     " belongs to an incomplete warpgroup (block of " +
                                                     std::to_string(x.L->nthreads) + " threads)");
  WarpgroupState& s = b.wgs[g];
  // A non-zero arrived mask means other warps already wait at s.pc; a different instruction could
  // never complete that group.
  if (s.arrived && s.pc != x.pc)
    return raise_fault(x, FaultKind::Hazard, l0,
                       "warpgroup misuse: warps of warpgroup " + std::to_string(g) + " issue different instructions (" +
                           x.prog->texts[x.prog->code[s.pc].text] + " at PTX line " +
                           std::to_string(x.prog->code[s.pc].line) + " and " + text + ")");
  s.pc = x.pc;
  // One bit per warp within the group, so warp 6 sets bit 2 of group 1. The group is complete at
  // 0xF.
  s.arrived |= 1u << (w.index % 4);
  if (s.arrived != 0xFu) {
    w.materialize();
    // The waiting warp stays at this instruction with all lanes blocked. The last arrival later
    // releases it at x.pc + 1, so it does not run the instruction a second time.
    for (int l = 0; l < kLanes; ++l) w.pc[l] = x.pc;
    w.blocked = 0xFFFFFFFFu;
    x.advance = 0;
    return kBlock;
  }
  // Cleared before the others are released, so the group's next collective starts with nobody
  // arrived.
  s.arrived = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t wi = g * 4 + i;
    if (wi != w.index) release_lanes(b, wi, 0xFFFFFFFFu, x.pc + 1);
  }
  return kNext;
}

// Rebuilds the library's form from the decoded record, restoring the enum types stored as bytes.
// Issue and retire both use it, so footprint and execution work from the same form.
tc::WgmmaForm form_of(const WgmmaInfo& wi) {
  tc::WgmmaForm f;
  f.n = wi.n;
  f.a_type = static_cast<tc::MmaType>(wi.a_type);
  f.b_type = static_cast<tc::MmaType>(wi.b_type);
  f.d_type = static_cast<tc::MmaType>(wi.d_type);
  f.a_from_registers = wi.a_regs;
  f.satfinite = wi.satfinite;
  f.imm_scale_a = wi.scale_a;
  f.imm_scale_b = wi.scale_b;
  f.imm_trans_a = wi.trans_a;
  f.imm_trans_b = wi.trans_b;
  return f;
}

// Called with +1 at issue and -1 at retirement. Locks are counters, not flags, because several
// pending multiplies may name the same registers, and one retiring must not release the others'
// locks. Accumulators are locked for reads and writes, A registers for writes only.
void lock_registers(ExecCtx& x, const WgmmaInfo& wi, uint32_t g, int delta) {
  const uint32_t* d = x.prog->lists.data() + wi.d_list;
  const uint32_t* a = x.prog->lists.data() + wi.a_list;
  for (uint32_t i = 0; i < 4; ++i) {
    Warp& w = x.blk->warps[g * 4 + i];
    for (uint32_t k = 0; k < wi.d_count; ++k) w.lock_rw[d[k]] = static_cast<uint16_t>(w.lock_rw[d[k]] + delta);
    if (wi.a_regs)
      for (int k = 0; k < tc::kWgmmaARegsPerThread; ++k) w.lock_w[a[k]] = static_cast<uint16_t>(w.lock_w[a[k]] + delta);
    // Counts pending multiplies per warp, not locked registers.
    w.nlocks = static_cast<uint32_t>(static_cast<int>(w.nlocks) + delta);
  }
}

// The fence only makes the four warps meet; it changes no other state.
int h_wgmma_fence(ExecCtx& x, const Inst&, uint32_t m) { return warpgroup_arrive(x, m); }

int h_wgmma_commit(ExecCtx& x, const Inst&, uint32_t m) {
  int st = warpgroup_arrive(x, m);
  // Anything but kNext means this warp is waiting or has faulted. Going on would commit the group
  // more than once.
  if (st != kNext) return st;
  WarpgroupState& s = x.blk->wgs[x.w->index / 4];
  // An empty list is pushed too, so a commit with nothing before it still counts as a group for
  // wait_group.
  s.groups.push_back(std::move(s.uncommitted));
  // A moved-from vector has an unspecified value, so it is emptied explicitly for the next
  // multiplies.
  s.uncommitted.clear();
  return kNext;
}

// Completes one multiply. The order is: drop its marks, check its operands, unlock its registers,
// read them, execute, write the accumulators back.
int retire(ExecCtx& x, uint32_t g, const PendingMma& p) {
  Block& b = *x.blk;
  const Inst& in = x.prog->code[p.inst_pc];
  const WgmmaInfo& wi = x.prog->wgmma[in.target];
  tc::WgmmaForm f = form_of(wi);
  // Undoes exactly what issue added. The shadow counts per byte, while mma_pending_total counts
  // ranges, so each range lowers it by one.
  for (auto [lo, hi] : p.footprint) {
    for (uint32_t i = lo; i < hi; ++i) b.mma_shadow[i]--;
    b.mma_pending_total--;
  }
  // The operands are really read now, so they are checked as reads against copies still pending.
  // On failure the report also names the line that issued the multiply.
  for (auto [lo, hi] : p.footprint)
    if (b.cp_pending_total && !check_shared_hazard(x, lo, hi - lo, false, 0)) {
      b.report += "\n  (operand of the wgmma.mma_async issued at PTX line " + std::to_string(p.line) + ")";
      return kFault;
    }
  if (b.checks)
    for (auto [lo, hi] : p.footprint) checks_mma_retire(x, g, p.inst_pc, lo, hi);
  lock_registers(x, wi, g, -1);
  const int nd = static_cast<int>(wi.d_count);
  std::vector<uint32_t> d(static_cast<size_t>(128) * nd), a;
  const uint32_t* ds = x.prog->lists.data() + wi.d_list;
  for (int t = 0; t < 128; ++t) {
    Warp& w = b.warps[g * 4 + t / 32];
    // Thread t is lane t % 32 of warp t / 32 in the group, so thread 70 is lane 6 of its third
    // warp. The buffer holds all nd accumulators of one thread together.
    for (int k = 0; k < nd; ++k) d[static_cast<size_t>(t) * nd + k] = static_cast<uint32_t>(w.r[static_cast<size_t>(ds[k]) * kLanes + t % 32]);
  }
  // A is fetched only here, not at issue, which is why its registers stay locked against writes
  // until retirement.
  if (wi.a_regs) {
    a.resize(128 * tc::kWgmmaARegsPerThread);
    const uint32_t* as = x.prog->lists.data() + wi.a_list;
    for (int t = 0; t < 128; ++t) {
      Warp& w = b.warps[g * 4 + t / 32];
      for (int k = 0; k < tc::kWgmmaARegsPerThread; ++k)
        a[static_cast<size_t>(t) * tc::kWgmmaARegsPerThread + k] = static_cast<uint32_t>(w.r[static_cast<size_t>(as[k]) * kLanes + t % 32]);
    }
  }
  tc::SharedMemory sm{b.smem.data(), static_cast<uint32_t>(b.smem.size())};
  std::string err;
  if (!tc::wgmma_execute(f, sm, p.desc_a, p.desc_b, wi.a_regs ? a.data() : nullptr, d.data(), p.scale_d, &err))
    return raise_fault(x, FaultKind::IllegalAddress, 0, err + " (wgmma.mma_async issued at PTX line " + std::to_string(p.line) + ")");
  // d is updated in place by the execution and copied back only when it succeeds, so a fault
  // leaves the accumulator registers as they were.
  for (int t = 0; t < 128; ++t) {
    Warp& w = b.warps[g * 4 + t / 32];
    for (int k = 0; k < nd; ++k) w.r[static_cast<size_t>(ds[k]) * kLanes + t % 32] = d[static_cast<size_t>(t) * nd + k];
  }
  return kNext;
}

int h_wgmma_wait(ExecCtx& x, const Inst& in, uint32_t m) {
  int st = warpgroup_arrive(x, m);
  if (st != kNext) return st;
  uint32_t g = x.w->index / 4;
  WarpgroupState& s = x.blk->wgs[g];
  // The immediate is how many groups may stay pending. With 3 groups and wait_group 1 the two
  // oldest retire; with 0 all do. Multiplies not yet committed are left alone.
  while (s.groups.size() > static_cast<size_t>(in.imm)) {
    // The group is moved out before its entry is erased, so the loop below owns the records it
    // walks.
    std::vector<PendingMma> grp = std::move(s.groups.front());
    s.groups.erase(s.groups.begin());
    for (const PendingMma& p : grp)
      if (retire(x, g, p) != kNext) return kFault;
  }
  return kNext;
}

int h_wgmma_mma(ExecCtx& x, const Inst& in, uint32_t m) {
  int st = warpgroup_arrive(x, m);
  if (st != kNext) return st;
  Block& b = *x.blk;
  uint32_t g = x.w->index / 4;
  const WgmmaInfo& wi = x.prog->wgmma[in.target];
  PendingMma p;
  // Retirement happens under a different instruction, so the record keeps the program counter that
  // leads back to this one and its WgmmaInfo.
  p.inst_pc = x.pc;
  p.line = in.line;
  // Descriptors and scale-d must agree across the warpgroup.
  for (int t = 0; t < 128; ++t) {
    Warp& w = b.warps[g * 4 + t / 32];
    int l = t % 32;
    // With A in registers there is no A descriptor; 0 makes the comparison below hold for every
    // thread.
    uint64_t da = wi.a_regs ? 0 : w.r[static_cast<size_t>(wi.a_desc) * kLanes + l];
    uint64_t db = w.r[static_cast<size_t>(wi.b_desc) * kLanes + l];
    bool sd = (w.r[static_cast<size_t>(wi.scale_d) * kLanes + l] & 1) != 0;
    // Thread 0 supplies the reference values for the other 127.
    if (t == 0) {
      p.desc_a = da;
      p.desc_b = db;
      p.scale_d = sd;
    } else if (da != p.desc_a || db != p.desc_b || sd != p.scale_d) {
      return raise_fault(x, FaultKind::Hazard, l,
                         "wgmma misuse: descriptors or scale-d differ across the warpgroup (thread " + std::to_string(t) + ")");
    }
  }
  tc::WgmmaForm f = form_of(wi);
  std::vector<tc::ByteRange> ranges;
  std::string err;
  // The operand ranges are worked out at issue, so a form or descriptor the library rejects faults
  // here and not at the later wait.
  if (!tc::wgmma_footprint(f, p.desc_a, p.desc_b, static_cast<uint32_t>(b.smem.size()), &ranges, &err))
    return raise_fault(x, FaultKind::IllegalAddress, 0, err);
  for (const auto& r : ranges) {
    // Counters let pending multiplies share operand bytes. The same ranges go into p.footprint,
    // and retire relies on them to bring the counts back down.
    for (uint32_t i = r.begin; i < r.end; ++i) b.mma_shadow[i]++;
    b.mma_pending_total++;
    p.footprint.emplace_back(r.begin, r.end);
    if (b.checks) checks_mma_issue(x, g, x.pc, r.begin, r.end);
  }
  lock_registers(x, wi, g, +1);
  b.wgs[g].uncommitted.push_back(std::move(p));
  return kNext;
}

// .dtype.atype.btype{.satfinite} of an m64nNk32 form: .f32/.f16 with .e4m3/.e5m2 inputs, or
// .s32 with .s8/.u8 inputs.
bool decode_wgmma_k32_types(DecodeCtx& dc, WgmmaInfo* wi) {
  // The 8-bit float names are gathered by scanning, in written order, before anything is consumed.
  // An empty list means the integer form. For .f32.e4m3.e5m2 the list gives A as E4M3 and B as
  // E5M2.
  std::vector<tc::MmaType> types;
  for (const auto& m : dc.mods())
    if (m == "e4m3" || m == "e5m2") types.push_back(m == "e4m3" ? tc::MmaType::E4M3 : tc::MmaType::E5M2);
  const Ty dt = dc.take_type();
  if (types.empty()) {
    const Ty at = dc.take_type(), bt = dc.take_type();
    const auto int8 = [](Ty t) { return t == Ty::S8 || t == Ty::U8; };
    if (dt != Ty::S32 || !int8(at) || !int8(bt))
      return dc.fail("m64nNk32 needs .f32/.f16 with .e4m3/.e5m2 A and B types, or .s32 with .s8/.u8");
    wi->d_type = static_cast<uint8_t>(tc::MmaType::S32);
    wi->a_type = static_cast<uint8_t>(at == Ty::S8 ? tc::MmaType::S8 : tc::MmaType::U8);
    wi->b_type = static_cast<uint8_t>(bt == Ty::S8 ? tc::MmaType::S8 : tc::MmaType::U8);
    // .satfinite is looked for only on this integer path.
    wi->satfinite = dc.take("satfinite");
    return true;
  }
  if (dt != Ty::F32 && dt != Ty::F16) return dc.fail("8-bit float inputs accumulate into .f32 or .f16");
  wi->d_type = static_cast<uint8_t>(dt == Ty::F16 ? tc::MmaType::F16 : tc::MmaType::F32);
  if (types.size() != 2) return dc.fail("m64nNk32 needs .e4m3/.e5m2 A and B types");
  dc.take(types[0] == tc::MmaType::E4M3 ? "e4m3" : "e5m2");
  dc.take(types[1] == tc::MmaType::E4M3 ? "e4m3" : "e5m2");
  wi->a_type = static_cast<uint8_t>(types[0]);
  wi->b_type = static_cast<uint8_t>(types[1]);
  return true;
}

bool decode_wgmma(DecodeCtx& dc) {
  Inst& in = dc.inst();
  in.hazard_exempt = true;
  in.collective = true;
  if (!dc.take("sync") || !dc.take("aligned")) return dc.fail("wgmma needs .sync.aligned");
  if (dc.take("fence")) {
    in.fn = &h_wgmma_fence;
    return dc.need_ops(0);
  }
  if (dc.take("commit_group")) {
    in.fn = &h_wgmma_commit;
    return dc.need_ops(0);
  }
  if (dc.take("wait_group")) {
    if (!dc.need_ops(1) || dc.op(0).kind != ast::Operand::Int) return dc.fail("wait_group needs an immediate");
    in.imm = dc.op(0).ival;
    in.fn = &h_wgmma_wait;
    return true;
  }
  if (!dc.take("mma_async")) return dc.fail("unsupported wgmma operation");
  WgmmaInfo wi;
  std::string shape;
  if (!dc.take_prefix("m64n", &shape)) return dc.fail("needs an m64nNkK shape");
  // shape holds the text after m64n. For m64n128k16 that is "128k16", so the digits before k give
  // N = 128 and the rest selects the K variant.
  size_t kpos = shape.find('k');
  const bool fp8 = kpos != std::string::npos && shape.substr(kpos) == "k32";  // any 8-bit form
  if (kpos == std::string::npos || (shape.substr(kpos) != "k16" && !fp8))
    return dc.fail("supported shapes: m64nNk16 (.f16/.bf16), m64nNk32 (.e4m3/.e5m2, .s8/.u8)");
  wi.n = std::atoi(shape.substr(0, kpos).c_str());
  if (wi.n < 8 || wi.n > 256 || wi.n % 8) return dc.fail("invalid N " + std::to_string(wi.n));
  if (fp8) {
    if (!decode_wgmma_k32_types(dc, &wi)) return false;
  } else {
    Ty dt = dc.take_type(), at = dc.take_type(), bt = dc.take_type();
    auto mt = [](Ty t) { return t == Ty::F16 ? tc::MmaType::F16 : t == Ty::BF16 ? tc::MmaType::BF16 : tc::MmaType::F32; };
    if ((dt != Ty::F32 && dt != Ty::F16) || (at != Ty::F16 && at != Ty::BF16) || bt != at)
      return dc.fail("supported types: .f32/.f16 accumulator with .f16.f16 or .bf16.bf16 inputs");
    if (dt == Ty::F16 && at == Ty::BF16) return dc.fail(".f16 accumulation needs .f16 inputs");
    wi.a_type = static_cast<uint8_t>(mt(at));
    wi.d_type = static_cast<uint8_t>(mt(dt));
  }
  const bool integer = wi.d_type == static_cast<uint8_t>(tc::MmaType::S32);
  const ast::Operand& d = dc.op(0);
  if (d.kind != ast::Operand::Vector) return dc.fail("accumulator must be a vector");
  tc::WgmmaForm probe;
  // Only N and the accumulator type are filled in, as they are what the register count is asked
  // for.
  probe.n = wi.n;
  probe.d_type = static_cast<tc::MmaType>(wi.d_type);
  int nd = tc::wgmma_d_regs_per_thread(probe);
  if (static_cast<int>(d.items.size()) != nd) return dc.fail("accumulator needs " + std::to_string(nd) + " registers");
  std::vector<uint32_t> ds;
  for (const auto& e : d.items) ds.push_back(dc.dst_op(e));
  // Accumulators are inputs as well as outputs, so they are recorded as reads too.
  for (uint32_t s : ds) dc.reads.push_back(s);
  // Stored as an offset into the program's shared list array; lock_registers and retire add it to
  // lists.data().
  wi.d_list = dc.add_list(ds);
  wi.d_count = static_cast<uint32_t>(ds.size());
  wi.a_regs = dc.nops() > 1 && dc.op(1).kind == ast::Operand::Vector;
  // 8-bit forms have no imm-trans operands, integer ones no imm-scale operands either.
  size_t need = integer ? 4 : fp8 ? 6 : wi.a_regs ? 7 : 8;
  if (dc.nops() != need) return dc.fail("expects " + std::to_string(need) + " operands");
  if (wi.a_regs) {
    if (dc.op(1).items.size() != tc::kWgmmaARegsPerThread) return dc.fail("A fragment needs 4 registers");
    std::vector<uint32_t> as;
    for (const auto& e : dc.op(1).items) as.push_back(dc.src_op(e, Ty::B32));
    wi.a_list = dc.add_list(as);
  } else {
    wi.a_desc = dc.src(1, Ty::B64);
  }
  wi.b_desc = dc.src(2, Ty::B64);
  bool neg = false;
  // scale-d may be a literal or a predicate register. Either way it ends up in a slot, and the
  // handler tests only its lowest bit.
  wi.scale_d = dc.op(3).kind == ast::Operand::Int ? dc.src(3, Ty::Pred) : dc.pred_src(3, &neg);
  if (neg) return dc.fail("negated scale-d is not supported");
  // sign selects the allowed set: 1 or -1 for scales, 0 or 1 for transpose flags.
  auto imm = [&](size_t i, int* out, bool sign) {
    const ast::Operand& o = dc.op(i);
    if (o.kind != ast::Operand::Int) return dc.fail("operand " + std::to_string(i) + " must be an immediate");
    if (sign ? (o.ival != 1 && o.ival != -1) : (o.ival != 0 && o.ival != 1)) return dc.fail("invalid immediate");
    *out = static_cast<int>(o.ival);
    return true;
  };
  if (!integer && (!imm(4, &wi.scale_a, true) || !imm(5, &wi.scale_b, true))) return false;
  // A in registers has no transpose flag of its own, so operand 6 then belongs to B.
  if (!fp8 && wi.a_regs) {
    if (!imm(6, &wi.trans_b, false)) return false;
  } else if (!fp8 && (!imm(6, &wi.trans_a, false) || !imm(7, &wi.trans_b, false))) {
    return false;
  }
  // The index must be taken before push_back, as it is the position the new record will occupy.
  in.target = static_cast<uint32_t>(dc.prog().wgmma.size());
  dc.prog().wgmma.push_back(wi);
  in.fn = &h_wgmma_mma;
  return true;
}

// ---- ldmatrix / stmatrix -----------------------------------------------------------------

int h_matrix(ExecCtx& x, const Inst& in, uint32_t m) {
  Warp& w = *x.w;
  int l0 = __builtin_ctz(m);
  bool is_st = in.op == 1;
  // The issuing mask, the live lanes and the present lanes must all be the full 32, so a partly
  // filled warp is refused as well.
  if (m != w.present || w.live != w.present || w.present != 0xFFFFFFFFu)
    return raise_fault(x, FaultKind::Hazard, l0,
                       std::string(is_st ? "stmatrix" : "ldmatrix") + " misuse: .aligned needs all 32 lanes of the warp (lanes " + hex(m) + ")");
  const int num = in.vec;
  const bool trans = in.mod != 0;
  uint32_t rows[32];
  for (int l = 0; l < kLanes; ++l) {
    uint64_t addr = R(x, in.a, l) + static_cast<uint64_t>(in.imm);
    if (in.space == Space::Generic) {
      if (addr < kSharedWindow || addr >= kSharedWindow + kWindowSize)
        return raise_fault(x, FaultKind::IllegalAddress, l, "matrix row address " + hex(addr) + " is not in shared memory");
      // Turns a generic address into an offset from the start of shared memory, the same form a
      // .shared address already has.
      addr -= kSharedWindow;
    }
    rows[l] = static_cast<uint32_t>(addr);
  }
  Block& b = *x.blk;
  const char* name = is_st ? "stmatrix" : "ldmatrix";
  // Each 8x8 matrix takes its row addresses from 8 lanes, so .x2 uses lanes 0 to 15 here.
  for (int l = 0; l < 8 * num; ++l) {
    if (rows[l] % 16)
      return raise_fault(x, FaultKind::MisalignedAddress, l,
                         std::string("misaligned address: ") + name + " row address " + hex(rows[l]) +
                             " of lane " + std::to_string(l) + " is not 16-byte aligned");
    // A row is 8 elements of 2 bytes. The sum is formed in 64 bits so that an offset near 2^32
    // cannot wrap round and pass.
    if (static_cast<uint64_t>(rows[l]) + 16 > b.smem.size())
      return raise_fault(x, FaultKind::IllegalAddress, l,
                         std::string("illegal address: ") + name + " row [" + hex(rows[l]) + ", " +
                             hex(static_cast<uint64_t>(rows[l]) + 16) + ") of lane " + std::to_string(l) +
                             " is outside the " + std::to_string(b.smem.size()) + "-byte block shared memory");
  }
  // The footprint is built only when something is pending. Loads can clash with copies only, since
  // a pending multiply merely reads its operands; stores can clash with both.
  if (b.cp_pending_total || (is_st && b.mma_pending_total)) {
    std::vector<tc::ByteRange> fp;
    tc::matrix_rows_footprint(num, rows, &fp);
    for (const auto& r : fp)
      if (r.end <= b.smem.size() && !check_shared_hazard(x, r.begin, r.end - r.begin, is_st, l0)) return kFault;
  }
  if (b.checks) checks_matrix(x, rows, 8 * num, is_st);
  tc::SharedMemory sm{b.smem.data(), static_cast<uint32_t>(b.smem.size())};
  uint32_t regs[32][4] = {};
  const uint32_t* el = x.prog->lists.data() + in.list;
  std::string err;
  if (is_st) {
    for (int l = 0; l < kLanes; ++l)
      for (int i = 0; i < num; ++i) regs[l][i] = static_cast<uint32_t>(R(x, el[i], l));
    if (!tc::stmatrix_execute(num, trans, sm, rows, regs, &err)) return raise_fault(x, FaultKind::IllegalAddress, l0, err);
  } else {
    if (!tc::ldmatrix_execute(num, trans, sm, rows, regs, &err)) return raise_fault(x, FaultKind::IllegalAddress, l0, err);
    // Registers are written only after the load has succeeded. The row addresses were copied
    // beforehand, so a destination may reuse the address register.
    for (int l = 0; l < kLanes; ++l)
      for (int i = 0; i < num; ++i) R(x, el[i], l) = regs[l][i];
  }
  return kNext;
}

bool decode_matrix(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool is_st = dc.base() == "stmatrix";
  in.op = is_st;
  if (!dc.take("sync") || !dc.take("aligned")) return dc.fail("needs .sync.aligned");
  if (!dc.take("m8n8")) return dc.fail("only .m8n8 is supported");
  int num = dc.take_one_of({"x1", "x2", "x4"});
  if (num < 0) return dc.fail("needs .x1, .x2 or .x4");
  // The list position becomes a register count: .x1, .x2 and .x4 give 1, 2 and 4.
  in.vec = static_cast<uint8_t>(1 << num);
  in.mod = dc.take("trans");
  in.space = dc.take_space();
  if (in.space != Space::Shared && in.space != Space::Generic) return dc.fail("needs shared memory");
  if (!dc.take("b16")) return dc.fail("only .b16 is supported");
  if (!dc.need_ops(2)) return false;
  // The operand order is mirrored: stmatrix names the address first, ldmatrix the registers.
  size_t ai = is_st ? 0 : 1, ri = is_st ? 1 : 0;
  Space s = in.space;
  if (!dc.address(ai, &s)) return false;
  const ast::Operand& r = dc.op(ri);
  std::vector<const ast::Operand*> items;
  // A single register may be written without braces, so it is treated as a list of one.
  if (r.kind == ast::Operand::Vector)
    for (const auto& e : r.items) items.push_back(&e);
  else
    items.push_back(&r);
  if (items.size() != in.vec) return dc.fail("register count does not match ." + std::string(num == 0 ? "x1" : num == 1 ? "x2" : "x4"));
  std::vector<uint32_t> el;
  for (const auto* e : items) el.push_back(is_st ? dc.src_op(*e, Ty::B32) : dc.dst_op(*e));
  in.list = dc.add_list(el);
  in.nlist = static_cast<uint32_t>(el.size());
  in.collective = true;
  in.fn = &h_matrix;
  return true;
}

// The warps only meet here; the register count is checked at decode time and not kept.
int h_setmaxnreg(ExecCtx& x, const Inst&, uint32_t m) { return warpgroup_arrive(x, m); }

bool decode_setmaxnreg(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (dc.take_one_of({"inc", "dec"}) < 0 || !dc.take("sync") || !dc.take("aligned") || !dc.take("u32"))
    return dc.fail("needs .inc/.dec.sync.aligned.u32");
  if (!dc.need_ops(1) || dc.op(0).kind != ast::Operand::Int || dc.op(0).ival < 24 || dc.op(0).ival > 256 || dc.op(0).ival % 8)
    return dc.fail("register count must be an immediate multiple of 8 in 24..256");
  in.collective = true;
  in.fn = &h_setmaxnreg;
  return true;
}

}  // namespace

void register_matrix_family() {
  register_decoder("wgmma", &decode_wgmma);
  register_decoder("ldmatrix", &decode_matrix);
  register_decoder("stmatrix", &decode_matrix);
  register_decoder("setmaxnreg", &decode_setmaxnreg);
}

}  // namespace emu::ptx
