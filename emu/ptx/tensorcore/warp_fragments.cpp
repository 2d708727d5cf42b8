// Register fragments of mma.sync and wmma: the tiled layout described in warp_mma.h.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "warp_mma.h"

namespace emu::tc {

// Maps between the registers held by a warp's 32 lanes and dense row-major matrices, for each
// operand of a warp-level matrix multiply. The form gives an operand's element type and extent,
// which fix how many tiles it splits into and how many registers a lane holds per tile.
// fragment_coord turns lane, register and packed element into a row and column. fragment_table
// caches those results as flat indices, and the two converters at the end walk that table in the
// order it was filled.
int warp_elem_bits(WarpElem e) {
  switch (e) {
    case WarpElem::F16: case WarpElem::BF16: return 16;
    case WarpElem::S8: case WarpElem::U8: case WarpElem::E4M3: case WarpElem::E5M2: return 8;
    case WarpElem::F64: return 64;
    default: return 32;
  }
}

WarpElem operand_elem(const WarpMmaForm& f, WarpOperand op) {
  switch (op) {
    case WarpOperand::A: return f.a;
    case WarpOperand::B: return f.b;
    case WarpOperand::C: return f.c;
    default: return f.d;
  }
}

void operand_extent(const WarpMmaForm& f, WarpOperand op, int* rows, int* cols) {
  switch (op) {
    case WarpOperand::A: *rows = f.m, *cols = f.k; break;
    case WarpOperand::B: *rows = f.k, *cols = f.n; break;
    default: *rows = f.m, *cols = f.n; break;
  }
}

namespace {

// The m8n8k4 .f64 shape has a layout of its own; m16n8kK .f64 follows the tf32 tiles.
bool is_f64(const WarpMmaForm& f) { return f.a == WarpElem::F64 && f.m == 8; }
int tile_rows(const WarpMmaForm& f) { return f.m == 8 ? 8 : 16; }

// Registers of one tile of the operand.
int tile_regs(const WarpMmaForm& f, WarpOperand op) {
  // Counted in 64-bit values: the 8x4 elements of A spread over 32 lanes give one each, the 8x8 of
  // C or D give two.
  if (is_f64(f)) return op == WarpOperand::A || op == WarpOperand::B ? 1 : 2;
  const int p = fragment_elems_per_reg(f, op);
  switch (op) {
    // Tile elements over 32 lanes times p per register: 16-bit A with m = 16, k = 16 gives 16 * 16
    // / (32 * 2) = 4.
    case WarpOperand::A: return f.k * tile_rows(f) / (32 * p);
    // A B tile is k x 8, so k * 8 / (32 * p) reduces to this.
    case WarpOperand::B: return f.k / (4 * p);
    default: return tile_rows(f) * 8 / (32 * p);
  }
}

int tile_count(const WarpMmaForm& f, WarpOperand op) {
  switch (op) {
    case WarpOperand::A: return f.m / tile_rows(f);
    case WarpOperand::B: return f.n / 8;
    default: return (f.m / tile_rows(f)) * (f.n / 8);
  }
}

}  // namespace

int fragment_regs(const WarpMmaForm& f, WarpOperand op) { return tile_regs(f, op) * tile_count(f, op); }

int fragment_elems_per_reg(const WarpMmaForm& f, WarpOperand op) {
  const int w = warp_elem_bits(operand_elem(f, op));
  return w >= 32 ? 1 : 32 / w;
}

void fragment_coord(const WarpMmaForm& f, WarpOperand op, int lane, int r, int j, int* row, int* col) {
  const int g = lane / 4, q = lane % 4;
  const int per_tile = tile_regs(f, op);
  // Registers are numbered tile after tile, so r splits into a tile index and a register within
  // that tile.
  const int t = r / per_tile;
  r %= per_tile;
  if (is_f64(f)) {
    if (op == WarpOperand::A) *row = g, *col = q;
    else if (op == WarpOperand::B) *row = q, *col = g;
    else *row = g, *col = 2 * q + r;
    return;
  }
  const int p = fragment_elems_per_reg(f, op);
  const int rows = tile_rows(f);
  switch (op) {
    case WarpOperand::A:
      // For 16-bit A with k = 16, lane 5 (g = 1, q = 1), r = 3, j = 1 lands on row 1 + 8 = 9,
      // column 8 + 2 + 1 = 11.
      if (rows == 16) *row = g + 8 * (r % 2), *col = 4 * p * (r / 2) + p * q + j;
      else *row = g, *col = 4 * p * r + p * q + j;
      *row += t * rows;
      break;
    case WarpOperand::B:
      *row = 4 * p * r + p * q + j;
      *col = g + 8 * t;
      break;
    default: {
      if (p == 1) *row = g + 8 * (r / 2), *col = 2 * q + r % 2;
      else *row = g + 8 * r, *col = 2 * q + j;
      // Tiles advance along the columns first: with n = 16, tile 3 sits one tile down and 8
      // columns right.
      const int n_tiles = f.n / 8;
      *row += (t / n_tiles) * rows;
      *col += (t % n_tiles) * 8;
      break;
    }
  }
}

namespace {

// Dense index of every (lane, register, element) of one operand, built once per form and host
// thread: index[(lane * regs + r) * per + j].
struct FragmentTable {
  int regs = 0, per = 0, bits = 0, cols = 0;
  std::vector<uint16_t> index;
};

const FragmentTable& fragment_table(const WarpMmaForm& f, WarpOperand op) {
  const WarpElem e = operand_elem(f, op);
  // Sizes get 8 bits each, so they must stay below 256 to keep keys distinct. The f64 flag is
  // needed because it depends on A's type even when op is another operand.
  const uint64_t key = uint64_t(f.m) | uint64_t(f.n) << 8 | uint64_t(f.k) << 16 | uint64_t(op) << 24 |
                       uint64_t(e) << 28 | uint64_t(is_f64(f)) << 32;
  thread_local std::unordered_map<uint64_t, FragmentTable> cache;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  FragmentTable t;
  int rows;
  operand_extent(f, op, &rows, &t.cols);
  t.regs = fragment_regs(f, op);
  t.per = fragment_elems_per_reg(f, op);
  t.bits = warp_elem_bits(e);
  t.index.resize(std::size_t(32) * t.regs * t.per);
  for (int l = 0; l < 32; ++l)
    for (int r = 0; r < t.regs; ++r)
      for (int j = 0; j < t.per; ++j) {
        int row, col;
        fragment_coord(f, op, l, r, j, &row, &col);
        t.index[(std::size_t(l) * t.regs + r) * t.per + j] = uint16_t(row * t.cols + col);
      }
  // Map nodes do not move on rehash, so references returned earlier stay valid as the cache grows.
  return cache.emplace(key, std::move(t)).first->second;
}

}  // namespace

void fragments_to_dense(const WarpMmaForm& f, WarpOperand op, const WarpFragments& in, uint64_t* dense) {
  const FragmentTable& t = fragment_table(f, op);
  const int w = t.bits;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
  const uint16_t* idx = t.index.data();
  for (int l = 0; l < 32; ++l)
    for (int r = 0; r < t.regs; ++r) {
      const uint64_t v = in.r[l][r];
      for (int j = 0; j < t.per; ++j) dense[*idx++] = (v >> (j * w)) & mask;
    }
}

void dense_to_fragments(const WarpMmaForm& f, WarpOperand op, const uint64_t* dense, int declared_regs,
                        WarpFragments* out) {
  const FragmentTable& t = fragment_table(f, op);
  const int w = t.bits;
  const uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
  const uint16_t* idx = t.index.data();
  for (int l = 0; l < 32; ++l) {
    for (int r = 0; r < t.regs; ++r) {
      uint64_t v = 0;
      for (int j = 0; j < t.per; ++j) v |= (dense[*idx++] & mask) << (j * w);
      out->r[l][r] = v;
    }
    // Registers declared beyond the fragment repeat it cyclically: with 2 computed and 4 declared,
    // r2 copies r0 and r3 copies r1.
    for (int r = t.regs; r < declared_regs; ++r) out->r[l][r] = out->r[l][r % t.regs];
  }
}

}  // namespace emu::tc
