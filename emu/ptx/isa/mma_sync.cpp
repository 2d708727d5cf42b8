// mma.sync.aligned: one warp multiplies register fragments, D = A * B + C.
//   m16n8k4   .row.col  tf32 (f32)
//   m16n8k8   .row.col  f16 (f16/f32 accumulators), bf16 and tf32 (f32)
//   m16n8k16  .row.col  f16 (f16/f32 accumulators), bf16 (f32), s8/u8 (s32, {.satfinite})
//   m16n8k32  .row.col  s8/u8 (s32, {.satfinite}); e4m3/e5m2 in any A/B combination (f32 or f16
//                       accumulators, C and D of the same type)
//   m8n8k4, m16n8k4, m16n8k8, m16n8k16  .row.col  f64 {.rn}
// Fragment layout and arithmetic: tensorcore/warp_mma.h.
#include "decode/decode_ctx.h"
#include "isa/families.h"
#include "isa/warp_mma_ops.h"

namespace emu::ptx {
namespace {

using tc::WarpElem;
using tc::WarpOperand;

// Gathers the fragments of the whole warp into dense matrices, multiplies once and scatters the
// result. The form and the slot list come from decode_mma.
int h_mma_sync(ExecCtx& x, const Inst& in, uint32_t m) {
  // Every lane holds part of each matrix, so the multiply cannot run unless the warp passes this
  // check; its status is returned unchanged.
  if (int st = check_warp_converged(x, m, "mma.sync"); st != kNext) return st;
  const tc::WarpMmaForm f = unpack_form(in.imm);
  const uint32_t* slots = x.prog->lists.data() + in.list;
  // The slot list holds D, A, B and C back to back. These counts give the offsets: A starts at nd,
  // B at nd + na and C at nd + na + nb.
  const int nd = tc::fragment_regs(f, WarpOperand::D), na = tc::fragment_regs(f, WarpOperand::A);
  const int nb = tc::fragment_regs(f, WarpOperand::B), nc = tc::fragment_regs(f, WarpOperand::C);
  tc::WarpFragments frag;
  uint64_t a[tc::kMaxWarpTile], b[tc::kMaxWarpTile], c[tc::kMaxWarpTile], d[tc::kMaxWarpTile];
  // frag is reused for every operand, so each read must be converted to its dense array before the
  // next one overwrites it.
  read_fragments(x, slots + nd, na, &frag);
  tc::fragments_to_dense(f, WarpOperand::A, frag, a);
  read_fragments(x, slots + nd + na, nb, &frag);
  tc::fragments_to_dense(f, WarpOperand::B, frag, b);
  read_fragments(x, slots + nd + na + nb, nc, &frag);
  tc::fragments_to_dense(f, WarpOperand::C, frag, c);
  tc::warp_mma_dense(f, a, b, c, d);
  // Registers are written only after all inputs were read, so D may name the same registers as C,
  // as an accumulating loop does.
  tc::dense_to_fragments(f, WarpOperand::D, d, nd, &frag);
  write_fragments(x, slots, nd, f.d == WarpElem::F64 ? 64 : 32, frag);
  return kNext;
}

bool is_int8(WarpElem e) { return e == WarpElem::S8 || e == WarpElem::U8; }
bool is_fp8(WarpElem e) { return e == WarpElem::E4M3 || e == WarpElem::E5M2; }

// Checks the type combination against the shape; on success fills the form's types.
bool check_types(DecodeCtx& dc, tc::WarpMmaForm* f, const std::vector<WarpElem>& t) {
  if (t.size() != 4) return dc.fail("mma.sync needs .dtype.atype.btype.ctype");
  f->d = t[0], f->a = t[1], f->b = t[2], f->c = t[3];
  // Accumulator types allowed with 16-bit and 8-bit float inputs.
  const auto acc16 = [](WarpElem e) { return e == WarpElem::F16 || e == WarpElem::F32; };
  const std::string shape = "m" + std::to_string(f->m) + "n" + std::to_string(f->n) + "k" + std::to_string(f->k);
  // Stays false when no branch matches, so unlisted combinations are rejected.
  bool ok = false;
  // Tested first because the 8-row shape exists only for f64, while f64 is also accepted with 16
  // rows for k of 4, 8 and 16.
  if (f->m == 8 || f->a == WarpElem::F64) {
    ok = f->a == WarpElem::F64 && f->b == WarpElem::F64 && f->c == WarpElem::F64 && f->d == WarpElem::F64 && f->k != 32;
  } else if (is_fp8(f->a) || is_fp8(f->b)) {
    // A and B may be different 8-bit formats, but the accumulator and the result must match.
    ok = f->k == 32 && is_fp8(f->a) && is_fp8(f->b) && acc16(f->c) && f->d == f->c;
  } else if (is_int8(f->a) || is_int8(f->b)) {
    // Signedness is chosen per input, so s8 with u8 is accepted; C and D must both be s32.
    ok = (f->k == 16 || f->k == 32) && is_int8(f->a) && is_int8(f->b) && f->c == WarpElem::S32 && f->d == WarpElem::S32;
  } else if (f->a == WarpElem::F16 && f->b == WarpElem::F16) {
    // C and D are tested separately, so an f16 accumulator with an f32 result passes.
    ok = (f->k == 8 || f->k == 16) && acc16(f->c) && acc16(f->d);
  } else if ((f->a == WarpElem::BF16 && f->b == WarpElem::BF16) || (f->a == WarpElem::TF32 && f->b == WarpElem::TF32)) {
    // bf16 takes k of 8 or 16 and tf32 takes 4 or 8, so m16n8k4 is refused for bf16.
    ok = (f->a == WarpElem::BF16 ? f->k == 8 || f->k == 16 : f->k == 4 || f->k == 8) && f->c == WarpElem::F32 &&
         f->d == WarpElem::F32;
  }
  if (!ok) return dc.fail("unsupported type combination for mma.sync ." + shape);
  return true;
}

bool decode_mma(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sync") || !dc.take("aligned")) return dc.fail("mma needs .sync.aligned");
  tc::WarpMmaForm f;
  const int shape = dc.take_one_of({"m16n8k8", "m16n8k16", "m16n8k32", "m8n8k4", "m16n8k4"});
  if (shape < 0) return dc.fail("supported mma.sync shapes: .m16n8k4 (.tf32), .m16n8k8, .m16n8k16, .m16n8k32, .m8n8k4 (.f64)");
  // Rows follow the order of the names above, as shape is the index: m16n8k32 is index 2 and gives
  // {16, 8, 32}.
  static const int kShapes[5][3] = {{16, 8, 8}, {16, 8, 16}, {16, 8, 32}, {8, 8, 4}, {16, 8, 4}};
  f.m = kShapes[shape][0], f.n = kShapes[shape][1], f.k = kShapes[shape][2];
  int row = -1, col = -1;
  for (size_t i = 0; i < dc.mods().size(); ++i) {
    if (dc.mods()[i] == "row" && row < 0) row = static_cast<int>(i);
    if (dc.mods()[i] == "col" && col < 0) col = static_cast<int>(i);
  }
  // A missing .col leaves col at -1, which is below any valid row, so one comparison covers both
  // absence and wrong order. The second pair of takes catches duplicates.
  if (row < 0 || col < row || !dc.take("row") || !dc.take("col") || dc.take("row") || dc.take("col"))
    return dc.fail("mma.sync needs the .row.col layouts");
  f.satfinite = dc.take("satfinite");
  // Only remembered for the type check below; it is not stored in the form.
  const bool rn = dc.take("rn");
  if (!check_types(dc, &f, take_warp_types(dc))) return false;
  if (f.satfinite && !is_int8(f.a)) return dc.fail(".satfinite applies to integer mma.sync only");
  if (rn && f.a != WarpElem::F64) return dc.fail(".rn applies to the .f64 mma.sync only");
  if (!dc.need_ops(4)) return false;
  // This order fixes the layout of the slot list, and h_mma_sync computes its offsets from it.
  const WarpOperand ops[4] = {WarpOperand::D, WarpOperand::A, WarpOperand::B, WarpOperand::C};
  const char* names[4] = {"mma.sync D", "mma.sync A", "mma.sync B", "mma.sync C"};
  const int bits = f.a == WarpElem::F64 ? 64 : 32;
  std::vector<uint32_t> slots;
  for (int i = 0; i < 4; ++i)
    if (!take_register_vector(dc, static_cast<size_t>(i), tc::fragment_regs(f, ops[i]), bits, i == 0, names[i], &slots))
      return false;
  in.list = dc.add_list(slots);
  in.nlist = static_cast<uint32_t>(slots.size());
  // The whole form travels in the immediate, so the handler can rebuild it without parsing
  // qualifiers again.
  in.imm = pack_form(f);
  in.collective = true;
  in.fn = &h_mma_sync;
  return true;
}

}  // namespace

void register_mma_sync_family() { register_decoder("mma", &decode_mma); }

}  // namespace emu::ptx
