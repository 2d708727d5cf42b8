// wmma: warp-wide matrix loads, stores and multiply-accumulate on opaque fragments.
//   wmma.load.{a,b,c}.sync.aligned.{row,col}.shape{.global,.shared{::cta}}.type r, [p]{, stride}
//   wmma.store.d.sync.aligned.{row,col}.shape{.global,.shared{::cta}}.type [p], r{, stride}
//   wmma.mma.sync.aligned.{row,col}.{row,col}.shape.dtype{.atype.btype}.ctype{.satfinite|.rn} d, a, b, c
// Shapes: m16n16k16, m32n8k16, m8n32k16 (f16 with f16/f32 accumulators, bf16 with f32, s8/u8
// with s32), m16n16k8 (tf32, f32), m8n8k4 (f64).
//
// Fragments follow the tiled mma.sync layout of tensorcore/warp_mma.h, whatever the memory
// layout: a fragment holds logical elements, so the layout qualifiers of wmma.mma have no
// effect (a program whose loads and mma disagree on a layout is undefined in PTX anyway).
// f16 A and B fragments are declared with 8 registers; registers past the ones needed
// repeat them, and wmma.mma reads the first copy.
//
// Memory: element (row, col) of a row-major operand is at p + (row * stride + col) * size,
// of a column-major one at p + (col * stride + row) * size; stride (in elements) defaults to
// the operand's row (column) length. p must be 16-byte aligned and stride * size a multiple
// of 16 bytes (so every row or column starts 16-byte aligned; 8-bit tiles stepping along K
// and 8-column tiles of a row-major 16-bit B advance p by 16 bytes); p and stride must be the
// same in every lane.
#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "isa/families.h"
#include "isa/warp_mma_ops.h"

namespace emu::ptx {
namespace {

using tc::WarpElem;
using tc::WarpOperand;

enum WmmaOp : uint8_t { kLoadA, kLoadB, kLoadC, kStoreD, kMma };

WarpOperand operand_of(uint8_t op) {
  static const WarpOperand kOps[] = {WarpOperand::A, WarpOperand::B, WarpOperand::C, WarpOperand::D};
  return kOps[op];
}

const char* name_of(uint8_t op) {
  static const char* const kNames[] = {"wmma.load.a", "wmma.load.b", "wmma.load.c", "wmma.store.d", "wmma.mma"};
  return kNames[op];
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Moves one operand between memory and a dense array (rows x cols, row-major element bits).
int transfer(ExecCtx& x, const Inst& in, const tc::WarpMmaForm& f, WarpOperand op, bool store, uint64_t* dense) {
  const char* name = name_of(in.op);
  const int l0 = 0;
  uint64_t base = R(x, in.a, 0) + static_cast<uint64_t>(in.imm2);
  uint64_t stride_v = in.b == kNoSlot ? 0 : static_cast<uint32_t>(R(x, in.b, 0));
  for (int l = 1; l < kLanes; ++l) {
    const uint64_t b = R(x, in.a, l) + static_cast<uint64_t>(in.imm2);
    const uint64_t s = in.b == kNoSlot ? 0 : static_cast<uint32_t>(R(x, in.b, l));
    if (b != base || s != stride_v)
      return raise_fault(x, FaultKind::Hazard, l,
                         std::string(name) + " misuse: the address or stride of lane " + std::to_string(l) + " (" + hex(b) +
                             ", " + std::to_string(s) + ") differs from lane 0 (" + hex(base) + ", " + std::to_string(stride_v) + ")");
  }
  int rows, cols;
  tc::operand_extent(f, op, &rows, &cols);
  const bool row_major = packed_row_a(in.imm);
  const int lines = row_major ? rows : cols, run = row_major ? cols : rows;
  const uint64_t stride = in.b == kNoSlot ? static_cast<uint64_t>(run) : stride_v;
  const int esize = tc::warp_elem_bits(operand_elem(f, op)) / 8;
  if (base % 16)
    return raise_fault(x, FaultKind::MisalignedAddress, l0,
                       std::string("misaligned address: ") + name + " matrix address " + hex(base) + " is not 16-byte aligned");
  if ((stride * esize) % 16)
    return raise_fault(x, FaultKind::MisalignedAddress, l0,
                       std::string("misaligned address: ") + name + " stride of " + std::to_string(stride) +
                           " elements is not a multiple of 16 bytes");
  const uint32_t bytes = static_cast<uint32_t>(run * esize);
  for (int i = 0; i < lines; ++i) {
    const uint64_t addr = base + static_cast<uint64_t>(i) * stride * esize;
    const Access acc = translate(x, in.space, addr, bytes, store, l0, 16);
    if (!acc.ptr) return kFault;
    for (int j = 0; j < run; ++j) {
      uint64_t& e = row_major ? dense[i * cols + j] : dense[j * cols + i];
      if (store) std::memcpy(acc.ptr + j * esize, &e, static_cast<size_t>(esize));
      else {
        e = 0;
        std::memcpy(&e, acc.ptr + j * esize, static_cast<size_t>(esize));
      }
    }
  }
  return kNext;
}

int h_wmma_load(ExecCtx& x, const Inst& in, uint32_t m) {
  if (int st = check_warp_converged(x, m, name_of(in.op)); st != kNext) return st;
  const tc::WarpMmaForm f = unpack_form(in.imm);
  const WarpOperand op = operand_of(in.op);
  uint64_t dense[tc::kMaxWarpTile];
  if (int st = transfer(x, in, f, op, false, dense); st != kNext) return st;
  tc::WarpFragments frag;
  tc::dense_to_fragments(f, op, dense, static_cast<int>(in.nlist), &frag);
  write_fragments(x, x.prog->lists.data() + in.list, static_cast<int>(in.nlist), in.dbits, frag);
  return kNext;
}

int h_wmma_store(ExecCtx& x, const Inst& in, uint32_t m) {
  if (int st = check_warp_converged(x, m, name_of(in.op)); st != kNext) return st;
  const tc::WarpMmaForm f = unpack_form(in.imm);
  tc::WarpFragments frag;
  read_fragments(x, x.prog->lists.data() + in.list, static_cast<int>(in.nlist), &frag);
  uint64_t dense[tc::kMaxWarpTile];
  tc::fragments_to_dense(f, WarpOperand::D, frag, dense);
  return transfer(x, in, f, WarpOperand::D, true, dense);
}

int h_wmma_mma(ExecCtx& x, const Inst& in, uint32_t m) {
  if (int st = check_warp_converged(x, m, "wmma.mma"); st != kNext) return st;
  const tc::WarpMmaForm f = unpack_form(in.imm);
  const uint32_t* slots = x.prog->lists.data() + in.list;
  // Declared register counts: D, A, B, C in order, 4 bits each in in.target.
  int count[4];
  for (int i = 0; i < 4; ++i) count[i] = static_cast<int>((in.target >> (4 * i)) & 0xF);
  tc::WarpFragments frag;
  uint64_t a[tc::kMaxWarpTile], b[tc::kMaxWarpTile], c[tc::kMaxWarpTile], d[tc::kMaxWarpTile];
  const uint32_t* s = slots + count[0];
  read_fragments(x, s, count[1], &frag);
  tc::fragments_to_dense(f, WarpOperand::A, frag, a);
  s += count[1];
  read_fragments(x, s, count[2], &frag);
  tc::fragments_to_dense(f, WarpOperand::B, frag, b);
  s += count[2];
  read_fragments(x, s, count[3], &frag);
  tc::fragments_to_dense(f, WarpOperand::C, frag, c);
  tc::warp_mma_dense(f, a, b, c, d);
  tc::dense_to_fragments(f, WarpOperand::D, d, count[0], &frag);
  write_fragments(x, slots, count[0], f.d == WarpElem::F64 ? 64 : 32, frag);
  return kNext;
}

bool is_int8(WarpElem e) { return e == WarpElem::S8 || e == WarpElem::U8; }

// Shape modifier -> form dimensions.
bool take_shape(DecodeCtx& dc, tc::WarpMmaForm* f) {
  static const struct {
    const char* name;
    int m, n, k;
  } kShapes[] = {{"m16n16k16", 16, 16, 16}, {"m32n8k16", 32, 8, 16}, {"m8n32k16", 8, 32, 16},
                 {"m16n16k8", 16, 16, 8},   {"m8n8k4", 8, 8, 4}};
  for (const auto& s : kShapes)
    if (dc.take(s.name)) {
      f->m = s.m, f->n = s.n, f->k = s.k;
      return true;
    }
  return dc.fail("supported wmma shapes: .m16n16k16, .m32n8k16, .m8n32k16, .m16n16k8, .m8n8k4");
}

// Whether the input type `in` goes with the shape, and the accumulator types with both.
bool valid_combination(const tc::WarpMmaForm& f, WarpElem in, WarpElem c, WarpElem d) {
  const bool k16 = f.k == 16;
  switch (in) {
    case WarpElem::F16: return k16 && (c == WarpElem::F16 || c == WarpElem::F32) && (d == WarpElem::F16 || d == WarpElem::F32);
    case WarpElem::BF16: return k16 && c == WarpElem::F32 && d == WarpElem::F32;
    case WarpElem::S8: case WarpElem::U8: return k16 && c == WarpElem::S32 && d == WarpElem::S32;
    case WarpElem::TF32: return f.k == 8 && c == WarpElem::F32 && d == WarpElem::F32;
    case WarpElem::F64: return f.k == 4 && c == WarpElem::F64 && d == WarpElem::F64;
    default: return false;
  }
}

// Registers a fragment is declared with: f16 A/B always 8, else what the elements need.
int declared_regs(const tc::WarpMmaForm& f, WarpOperand op) {
  if ((op == WarpOperand::A && f.a == WarpElem::F16) || (op == WarpOperand::B && f.b == WarpElem::F16)) return 8;
  return tc::fragment_regs(f, op);
}

bool decode_layout(DecodeCtx& dc, bool* row) {
  const int l = dc.take_one_of({"row", "col"});
  if (l < 0) return dc.fail("wmma needs a .row or .col layout");
  *row = l == 0;
  return true;
}

bool decode_load_store(DecodeCtx& dc, bool store) {
  Inst& in = dc.inst();
  const int which = store ? (dc.take("d") ? 3 : -1) : dc.take_one_of({"a", "b", "c"});
  if (which < 0) return dc.fail(store ? "wmma.store needs .d" : "wmma.load needs .a, .b or .c");
  in.op = static_cast<uint8_t>(which);
  if (!dc.take("sync") || !dc.take("aligned")) return dc.fail("wmma needs .sync.aligned");
  bool row = true;
  tc::WarpMmaForm f;
  if (!decode_layout(dc, &row) || !take_shape(dc, &f)) return false;
  in.space = dc.take_space();
  if (in.space != Space::Generic && in.space != Space::Global && in.space != Space::Shared)
    return dc.fail("wmma accesses generic, global or shared memory");
  const std::vector<WarpElem> types = take_warp_types(dc);
  if (types.size() != 1) return dc.fail("wmma.load/store needs one element type");
  const WarpElem t = types[0];
  const WarpOperand op = operand_of(in.op);
  bool ok;
  if (op == WarpOperand::A || op == WarpOperand::B) {
    // Any accumulator the inputs allow: the fragment layout does not depend on it.
    const WarpElem acc = is_int8(t) ? WarpElem::S32 : t == WarpElem::F64 ? t : WarpElem::F32;
    ok = valid_combination(f, t, acc, acc);
    f.a = f.b = t;
    f.c = f.d = acc;
  } else {
    // An input type the accumulator allows for the shape (only .f64 changes the layout).
    const WarpElem in_t = t == WarpElem::F64 ? t : t == WarpElem::S32 ? WarpElem::S8 : f.k == 8 ? WarpElem::TF32 : WarpElem::F16;
    ok = valid_combination(f, in_t, t, t);
    f.a = f.b = in_t;
    f.c = f.d = t;
  }
  if (!ok) return dc.fail("unsupported element type for this wmma shape and matrix");
  if (!dc.need_ops(2, 3)) return false;
  const size_t ai = store ? 0 : 1, ri = store ? 1 : 0;
  Space sp = in.space;
  if (!dc.address(ai, &sp)) return false;
  in.imm2 = in.imm;
  in.b = dc.nops() == 3 ? dc.src(2, Ty::U32) : kNoSlot;
  const int bits = t == WarpElem::F64 ? 64 : 32;
  std::vector<uint32_t> slots;
  if (!take_register_vector(dc, ri, declared_regs(f, op), bits, !store, name_of(in.op), &slots)) return false;
  in.list = dc.add_list(slots);
  in.nlist = static_cast<uint32_t>(slots.size());
  in.dbits = static_cast<uint8_t>(bits);
  in.imm = pack_form(f, row);
  in.collective = true;
  in.fn = store ? &h_wmma_store : &h_wmma_load;
  return true;
}

bool decode_mma(DecodeCtx& dc) {
  Inst& in = dc.inst();
  in.op = kMma;
  if (!dc.take("sync") || !dc.take("aligned")) return dc.fail("wmma needs .sync.aligned");
  bool row_a = true, row_b = true;
  tc::WarpMmaForm f;
  if (!decode_layout(dc, &row_a) || !decode_layout(dc, &row_b) || !take_shape(dc, &f)) return false;
  f.satfinite = dc.take("satfinite");
  const bool rn = dc.take("rn");
  const std::vector<WarpElem> t = take_warp_types(dc);
  if (t.size() == 2) {  // f16 inputs: .dtype.ctype
    f.d = t[0], f.c = t[1], f.a = f.b = WarpElem::F16;
  } else if (t.size() == 4) {
    f.d = t[0], f.a = t[1], f.b = t[2], f.c = t[3];
    if (f.a == WarpElem::F16 || f.a != f.b) return dc.fail("wmma.mma: unsupported type combination");
  } else {
    return dc.fail("wmma.mma needs .dtype.ctype (f16 inputs) or .dtype.atype.btype.ctype");
  }
  if (!valid_combination(f, f.a, f.c, f.d)) return dc.fail("wmma.mma: unsupported type combination for this shape");
  if (f.satfinite && !is_int8(f.a)) return dc.fail(".satfinite applies to integer wmma.mma only");
  if (rn && f.a != WarpElem::F64) return dc.fail(".rn applies to the .f64 wmma.mma only");
  if (!dc.need_ops(4)) return false;
  const WarpOperand ops[4] = {WarpOperand::D, WarpOperand::A, WarpOperand::B, WarpOperand::C};
  const char* names[4] = {"wmma.mma D", "wmma.mma A", "wmma.mma B", "wmma.mma C"};
  const int bits = f.a == WarpElem::F64 ? 64 : 32;
  std::vector<uint32_t> slots;
  in.target = 0;
  for (int i = 0; i < 4; ++i) {
    const int n = declared_regs(f, ops[i]);
    if (!take_register_vector(dc, static_cast<size_t>(i), n, bits, i == 0, names[i], &slots)) return false;
    in.target |= static_cast<uint32_t>(n) << (4 * i);
  }
  in.list = dc.add_list(slots);
  in.nlist = static_cast<uint32_t>(slots.size());
  in.imm = pack_form(f, row_a, row_b);
  in.collective = true;
  in.fn = &h_wmma_mma;
  return true;
}

bool decode_wmma(DecodeCtx& dc) {
  if (dc.take("load")) return decode_load_store(dc, false);
  if (dc.take("store")) return decode_load_store(dc, true);
  if (dc.take("mma")) return decode_mma(dc);
  return dc.fail("supported wmma operations: load, store, mma");
}

}  // namespace

void register_wmma_family() { register_decoder("wmma", &decode_wmma); }

}  // namespace emu::ptx
