// Tensor copies through a tensor map (emu/tensor_map.h), tile mode:
//   cp.async.bulk.tensor.Nd.shared::cluster.global.tile.mbarrier::complete_tx::bytes
//   cp.async.bulk.tensor.Nd.global.shared::cta.tile.bulk_group
//   cp.reduce.async.bulk.tensor.Nd.global.shared::cta.<op>.tile.bulk_group
//   cp.async.bulk.prefetch.tensor.Nd.L2.global.tile, prefetch.tensormap
//
// The box starts at the coordinates and spans ceil(box[i] / elementStrides[i]) elements of
// dimension i (the stride of dimension 0 is always 1). In shared memory it is dense,
// dimension 0 innermost, starting at the destination; with a swizzle every 16-byte chunk
// then moves to swizzle_address() of its absolute shared address (the wgmma pattern).
// Loads fill elements outside the tensor with zero (or a NaN when the map asks for it) and
// complete the full box size on the mbarrier; stores and reductions skip them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode_ctx.h"
#include "emu/tensor_map.h"
#include "exec/memory.h"
#include "exec/shared_checks.h"
#include "isa/bulk_copy.h"
#include "isa/families.h"
#include "isa/lanes.h"
#include "tensorcore/operand_layout.h"
#include "timing/block_timer.h"

namespace emu::ptx {
namespace {

enum TensorOp : uint8_t { tLoad, tStore, tReduce, tPrefetch, tPrefetchMap };
enum ReduceOp : uint8_t { rAdd, rMin, rMax, rInc, rDec, rAnd, rOr, rXor };
const char* const kReduceNames[] = {"add", "min", "max", "inc", "dec", "and", "or", "xor"};

std::string hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

// Reads and decodes the lane's tensor map; raises the fault on failure.
bool read_map(ExecCtx& x, const Inst& in, int l, tmap::TensorMap* m) {
  uint64_t addr = R(x, in.a, l) + static_cast<uint64_t>(in.imm);
  Access a = translate(x, in.space, addr, tmap::kBytes, false, l, 64);
  if (!a.ptr) return false;
  std::string why;
  if (!tmap::decode(a.ptr, m, &why)) {
    raise_fault(x, FaultKind::IllegalInstruction, l, "the tensor map at " + hex(addr) + " does not decode: " + why);
    return false;
  }
  if (in.op == tPrefetchMap) return true;
  const char* bad = nullptr;
  if (m->mode != tmap::kTiled) bad = "is an im2col map, used by a .tile copy";
  else if (m->rank != in.mod) bad = "has a different rank than the instruction's dimension";
  else if (m->interleave != 0) bad = "uses an interleaved layout, which the emulator does not copy";
  if (bad) {
    raise_fault(x, FaultKind::IllegalInstruction, l,
                "the tensor map at " + hex(addr) + " (rank " + std::to_string(m->rank) + ") " + bad + " (." +
                    std::to_string(in.mod) + "d)");
    return false;
  }
  return true;
}

// The box of one copy: element counts per dimension and the global coordinates it starts at.
struct Box {
  int rank = 0;
  uint32_t esz = 0;
  uint32_t n[tmap::kMaxRank] = {1, 1, 1, 1, 1};
  int64_t start[tmap::kMaxRank] = {};
  uint32_t bytes = 0;
  uint32_t row_bytes() const { return n[0] * esz; }
  uint32_t rows() const { return bytes / row_bytes(); }
};

Box make_box(ExecCtx& x, const Inst& in, int l, const tmap::TensorMap& m) {
  Box b;
  b.rank = m.rank;
  b.esz = m.elem_bytes;
  const uint32_t* cs = x.prog->lists.data() + in.list;
  uint64_t total = b.esz;
  for (int i = 0; i < m.rank; ++i) {
    uint32_t es = i == 0 ? 1 : m.elem_stride[i];
    b.n[i] = (m.box[i] + es - 1) / es;
    b.start[i] = static_cast<int32_t>(static_cast<uint32_t>(R(x, cs[i], l)));
    total *= b.n[i];
  }
  b.bytes = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));  // a huge box fails the shared bounds check
  return b;
}

// Visits the box row by row (a row is the run of dimension 0): row index, the in-bounds
// element range [lo, hi) of the row and the global address of element lo (when lo < hi).
template <class F>
void for_rows(const tmap::TensorMap& m, const Box& b, F&& f) {
  uint32_t k[tmap::kMaxRank] = {};
  const uint32_t rows = b.rows();
  int64_t lo = std::max<int64_t>(0, -b.start[0]);
  int64_t hi = std::min<int64_t>(b.n[0], static_cast<int64_t>(m.dim[0]) - b.start[0]);
  for (uint32_t r = 0; r < rows; ++r) {
    bool inside = lo < hi;
    uint64_t addr = m.address;
    for (int i = 1; i < b.rank && inside; ++i) {
      int64_t g = b.start[i] + static_cast<int64_t>(k[i]) * m.elem_stride[i];
      if (g < 0 || g >= static_cast<int64_t>(m.dim[i])) inside = false;
      else addr += static_cast<uint64_t>(g) * m.stride[i];
    }
    if (inside) addr += static_cast<uint64_t>(b.start[0] + lo) * b.esz;
    f(r, inside ? static_cast<uint32_t>(lo) : 0u, inside ? static_cast<uint32_t>(hi) : 0u, addr);
    for (int i = 1; i < b.rank; ++i) {
      if (++k[i] < b.n[i]) break;
      k[i] = 0;
    }
  }
}

// Shared-memory chunks of the box at dst, in dense order; raises the fault when misaligned
// or outside the block's shared memory.
bool box_chunks(ExecCtx& x, int l, uint64_t dst_addr, const tmap::TensorMap& m, const Box& b, bool write,
                std::vector<uint32_t>* chunks, Block** cta = nullptr) {
  const uint32_t w = tmap::swizzle_bytes(m.swizzle);
  const uint32_t align = w ? 128 : 16;
  Access d = translate(x, Space::Shared, dst_addr, b.bytes, write, l, align);
  if (!d.ptr) {
    if (x.blk->fault == FaultKind::MisalignedAddress)
      x.blk->report.insert(x.blk->report.find('\n'), w ? " for a swizzled tensor copy" : " for a tensor copy");
    return false;
  }
  chunks->resize(b.bytes / 16);
  for (uint32_t c = 0; c < b.bytes / 16; ++c) {
    uint32_t s = tc::swizzle_address(d.shared_off + 16 * c, w);
    if (s + 16 > x.L->smem_size) {
      raise_fault(x, FaultKind::IllegalAddress, l,
                  "illegal address: swizzled tensor copy chunk at shared offset " + hex(s) + " is outside the " +
                      std::to_string(x.L->smem_size) + "-byte block shared memory");
      return false;
    }
    (*chunks)[c] = s;
  }
  if (cta) *cta = d.blk;
  return true;
}

void fill_oob(uint8_t* p, uint32_t n, const tmap::TensorMap& m) {
  if (!m.oob_fill || !tmap::is_float_type(m.dtype)) {
    std::memset(p, 0, n);
    return;
  }
  // A quiet NaN of the element type: every bit but the sign set.
  for (uint32_t i = 0; i < n; i += m.elem_bytes) {
    std::memset(p + i, 0xFF, m.elem_bytes);
    p[i + m.elem_bytes - 1] = 0x7F;
  }
}

int tensor_load(ExecCtx& x, const Inst& in, int l, const tmap::TensorMap& m) {
  Box b = make_box(x, in, l, m);
  PendingBulkLoad p;
  Block* dst = nullptr;
  if (!box_chunks(x, l, R(x, in.b, l) + static_cast<uint64_t>(in.imm2), m, b, true, &p.chunk_dst, &dst)) return kFault;
  p.data.resize(b.bytes);
  const uint32_t rb = b.row_bytes();
  bool ok = true;
  for_rows(m, b, [&](uint32_t r, uint32_t lo, uint32_t hi, uint64_t addr) {
    if (!ok) return;
    uint8_t* row = p.data.data() + static_cast<size_t>(r) * rb;
    if (lo < hi) {
      Access g = translate(x, Space::Global, addr, (hi - lo) * b.esz, false, l, 1);
      if (!g.ptr) {
        ok = false;
        return;
      }
      if (x.blk->checks) checks_global_read(x, g.ptr, (hi - lo) * b.esz, l);
      if (x.timer) x.timer->bulk_range(addr, (hi - lo) * b.esz);
      std::memcpy(row + lo * b.esz, g.ptr, (hi - lo) * b.esz);
    }
    if (lo > 0) fill_oob(row, lo * b.esz, m);
    if (hi < b.n[0]) fill_oob(row + hi * b.esz, (b.n[0] - hi) * b.esz, m);
  });
  if (!ok) return kFault;
  const uint64_t mbar_addr = R(x, in.e, l) + in.target;
  if (in.c == kNoSlot) return complete_bulk_load(x, l, mbar_addr, std::move(p), b.bytes, dst);
  return multicast_bulk_load(x, l, static_cast<uint16_t>(R(x, in.c, l)), mbar_addr, std::move(p), b.bytes);
}

template <class T>
T reduce_int(T a, T b, uint8_t op) {
  switch (op) {
    case rAdd: return static_cast<T>(a + b);
    case rMin: return a < b ? a : b;
    case rMax: return a > b ? a : b;
    case rInc: return a >= b ? T(0) : static_cast<T>(a + 1);
    case rDec: return (a == 0 || a > b) ? b : static_cast<T>(a - 1);
    case rAnd: return a & b;
    case rOr: return a | b;
    default: return a ^ b;
  }
}

float reduce_float(float a, float b, uint8_t op) {
  switch (op) {
    case rMin: return std::fmin(a, b);
    case rMax: return std::fmax(a, b);
    default: return a + b;
  }
}

// global[i] = global[i] op shared[i] for n elements of the map's type.
void reduce_elements(uint8_t* g, const uint8_t* s, uint32_t n, const tmap::TensorMap& m, uint8_t op) {
  for (uint32_t i = 0; i < n; ++i, g += m.elem_bytes, s += m.elem_bytes) {
    switch (m.dtype) {
#define EMU_REDUCE_INT(T)                                   \
  {                                                         \
    T a, b;                                                 \
    std::memcpy(&a, g, sizeof a);                           \
    std::memcpy(&b, s, sizeof b);                           \
    a = reduce_int<T>(a, b, op);                            \
    std::memcpy(g, &a, sizeof a);                           \
    break;                                                  \
  }
      case 0: EMU_REDUCE_INT(uint8_t)
      case 1: EMU_REDUCE_INT(uint16_t)
      case 2: EMU_REDUCE_INT(uint32_t)
      case 3: EMU_REDUCE_INT(int32_t)
      case 4: EMU_REDUCE_INT(uint64_t)
      case 5: EMU_REDUCE_INT(int64_t)
#undef EMU_REDUCE_INT
      case 6:
      case 9: {
        uint16_t a, b;
        std::memcpy(&a, g, 2);
        std::memcpy(&b, s, 2);
        bool bf = m.dtype == 9;
        float r = reduce_float(bf ? bf16_to_f32(a) : f16_to_f32(a), bf ? bf16_to_f32(b) : f16_to_f32(b), op);
        a = bf ? f32_to_bf16(r) : f32_to_f16(r);
        std::memcpy(g, &a, 2);
        break;
      }
      case 8: {
        double a, b;
        std::memcpy(&a, g, 8);
        std::memcpy(&b, s, 8);
        a = op == rMin ? std::fmin(a, b) : op == rMax ? std::fmax(a, b) : a + b;
        std::memcpy(g, &a, 8);
        break;
      }
      default: {  // 32-bit floats
        float a, b;
        std::memcpy(&a, g, 4);
        std::memcpy(&b, s, 4);
        a = reduce_float(a, b, op);
        std::memcpy(g, &a, 4);
        break;
      }
    }
  }
}

bool reduce_allowed(const tmap::TensorMap& m, uint8_t op) {
  bool fl = tmap::is_float_type(m.dtype);
  if (fl) return op == rAdd || op == rMin || op == rMax;
  if (op == rInc || op == rDec) return m.dtype == 2;
  return true;
}

int tensor_store(ExecCtx& x, const Inst& in, int l, const tmap::TensorMap& m) {
  Box b = make_box(x, in, l, m);
  if (in.op == tReduce && !reduce_allowed(m, in.vec))
    return raise_fault(x, FaultKind::IllegalInstruction, l,
                       std::string("cp.reduce.async.bulk.tensor .") + kReduceNames[in.vec] +
                           " is not defined for the tensor map's element type " + std::to_string(m.dtype));
  PendingBulkStore p;
  if (!box_chunks(x, l, R(x, in.b, l) + static_cast<uint64_t>(in.imm2), m, b, false, &p.chunk_src)) return kFault;
  if (!check_bulk_chunks(x, p.chunk_src, false, l)) return kFault;
  std::vector<uint8_t> dense(b.bytes);
  for (size_t c = 0; c < p.chunk_src.size(); ++c) {
    const uint8_t* chunk = x.blk->smem.data() + p.chunk_src[c];
    if (x.blk->checks) checks_access(x, chunk, 16, SharedAccess::Read, l, nullptr);
    std::memcpy(dense.data() + 16 * c, chunk, 16);
  }
  const uint32_t rb = b.row_bytes();
  bool ok = true;
  for_rows(m, b, [&](uint32_t r, uint32_t lo, uint32_t hi, uint64_t addr) {
    if (!ok || lo >= hi) return;
    Access g = translate(x, Space::Global, addr, (hi - lo) * b.esz, true, l, 1);
    if (!g.ptr) {
      ok = false;
      return;
    }
    if (x.timer) x.timer->bulk_range(addr, (hi - lo) * b.esz);
    const uint8_t* src = dense.data() + static_cast<size_t>(r) * rb + lo * b.esz;
    if (in.op == tReduce) reduce_elements(g.ptr, src, hi - lo, m, in.vec);
    else std::memcpy(g.ptr, src, (hi - lo) * b.esz);
  });
  if (!ok) return kFault;
  return start_bulk_store(x, l, std::move(p));
}

int h_tensor(ExecCtx& x, const Inst& in, uint32_t m) {
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    tmap::TensorMap map;
    if (!read_map(x, in, l, &map)) {
      st = kFault;
      return;
    }
    switch (in.op) {
      case tLoad: st = tensor_load(x, in, l, map); break;
      case tStore:
      case tReduce: st = tensor_store(x, in, l, map); break;
      default: break;  // prefetches: the map is checked, nothing is copied
    }
  });
  return st;
}

// [tensorMap, {coordinates}]: the map address into a/imm/space, the coordinates into list.
bool tensor_operand(DecodeCtx& dc, size_t i, int rank) {
  Inst& in = dc.inst();
  const ast::Operand& o = dc.op(i);
  if (o.kind != ast::Operand::Address || o.items.size() != 1)
    return dc.fail("operand " + std::to_string(i) + " must be [tensorMap, {coordinates}]");
  if (static_cast<int>(o.items[0].items.size()) != rank)
    return dc.fail("a ." + std::to_string(rank) + "d tensor copy needs " + std::to_string(rank) + " coordinates");
  std::vector<uint32_t> cs;
  for (const ast::Operand& c : o.items[0].items) cs.push_back(dc.src_op(c, Ty::S32));
  Space s = Space::Generic;
  if (!dc.address(i, &s, true)) return false;
  in.space = s;
  in.list = dc.add_list(cs);
  in.nlist = static_cast<uint32_t>(cs.size());
  return true;
}

}  // namespace

// After cp.async.bulk (and cp.reduce.async.bulk) and .tensor have been taken.
bool decode_bulk_tensor(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const bool reduce = dc.take("reduce");
  const bool prefetch = dc.take("prefetch");
  int dim = dc.take_one_of({"1d", "2d", "3d", "4d", "5d"});
  if (dim < 0) return dc.fail("tensor copies need a dimension .1d to .5d");
  const int rank = dim + 1;
  in.mod = static_cast<uint8_t>(rank);
  for (const char* mode : {"im2col", "im2col::w", "im2col::w::128", "im2col_no_offs", "tile::gather4", "tile::scatter4"})
    if (dc.take(mode)) return dc.fail(std::string("the .") + mode + " load mode is not supported (only .tile)");
  dc.take("tile");
  const bool hint = dc.take("L2::cache_hint");
  if (dc.take("cta_group::1") || dc.take("cta_group::2")) return dc.fail(".cta_group is not supported");
  in.c = kNoSlot;
  Space s = Space::Shared;
  if (prefetch) {
    if (!dc.take("L2") || dc.take_space() != Space::Global) return dc.fail("cp.async.bulk.prefetch.tensor needs .L2.global");
    if (!dc.need_ops(hint ? 2 : 1) || !tensor_operand(dc, 0, rank)) return false;
    if (hint) dc.src(1, Ty::B64);
    in.op = tPrefetch;
    in.fn = &h_tensor;
    return true;
  }
  Space ds = dc.take_space();
  Space ss = dc.take_space();
  if (ds == Space::Global && ss == Space::Shared) {
    if (reduce) {
      int op = dc.take_one_of({"add", "min", "max", "inc", "dec", "and", "or", "xor"});
      if (op < 0) return dc.fail("cp.reduce.async.bulk.tensor needs a reduction .add/.min/.max/.inc/.dec/.and/.or/.xor");
      in.vec = static_cast<uint8_t>(op);
    }
    if (!dc.take("bulk_group")) return dc.fail("shared-to-global tensor copies need .bulk_group");
    if (!dc.need_ops(hint ? 3 : 2) || !tensor_operand(dc, 0, rank)) return false;
    Space sa = in.space;
    int64_t map_off = in.imm;
    uint32_t map_slot = in.a;
    if (!dc.address(1, &s)) return false;
    in.b = in.a;
    in.imm2 = in.imm;
    in.a = map_slot;
    in.imm = map_off;
    in.space = sa;
    if (hint) dc.src(2, Ty::B64);
    in.op = reduce ? tReduce : tStore;
    in.fn = &h_tensor;
    return true;
  }
  if (reduce) return dc.fail("cp.reduce.async.bulk.tensor copies from shared to global only");
  if (ds != Space::Shared || ss != Space::Global || !dc.take("mbarrier::complete_tx::bytes"))
    return dc.fail("global-to-shared tensor copies need .shared::cluster.global.mbarrier::complete_tx::bytes");
  const bool multicast = dc.take("multicast::cluster");
  const size_t nops = 3 + (multicast ? 1 : 0) + (hint ? 1 : 0);
  if (!dc.need_ops(nops)) return false;
  if (!dc.address(2, &s)) return false;
  in.e = in.a;
  in.target = static_cast<uint32_t>(in.imm);
  if (!dc.address(0, &s)) return false;
  in.b = in.a;
  in.imm2 = in.imm;
  if (!tensor_operand(dc, 1, rank)) return false;
  if (multicast) in.c = dc.src(3, Ty::U16);
  if (hint) dc.src(nops - 1, Ty::B64);
  in.op = tLoad;
  in.fn = &h_tensor;
  return true;
}

// prefetch{.tensormap_space}.tensormap [a]: checks that a holds a tensor map.
bool decode_prefetch_tensormap(DecodeCtx& dc) {
  Inst& in = dc.inst();
  Space s = dc.take_space();
  if (s != Space::Generic && s != Space::Param && s != Space::Const && s != Space::Global)
    return dc.fail("prefetch.tensormap needs a generic, .param or .const address");
  if (!dc.need_ops(1)) return false;
  Space as = s;
  if (!dc.address(0, &as)) return false;
  in.space = as == Space::Const ? Space::Global : as;
  in.op = tPrefetchMap;
  in.fn = &h_tensor;
  return true;
}

}  // namespace emu::ptx
