// Warp-level matrix multiply-accumulate (mma.sync and wmma): the register fragments of the
// 32 lanes and the arithmetic, independent of the PTX executor.
//
// Fragment layout (the PTX ISA's mma.sync figures; wmma shapes are tiled from them).
// Lane l = 4g + q (g = l / 4, q = l % 4); element j of a 32-bit register sits in bits
// [j*w, (j+1)*w) for w-bit elements, p = 32 / w elements per register (tf32: p = 1).
//   A, 16 x K tile, register r:  row g + 8*(r % 2),  col 4p*(r / 2) + p*q + j
//   A,  8 x K tile (m8 shapes):  row g,              col 4p*r + p*q + j
//   B,  K x 8 tile, register r:  row 4p*r + p*q + j, col g
//   C/D 32-bit, 16 x 8 tile:     row g + 8*(r / 2),  col 2q + r % 2   (8 x 8 tile: r < 2)
//   C/D f16,    16 x 8 tile:     row g + 8*r,        col 2q + j       (8 x 8 tile: r < 1)
//   f64 m8n8k4: A (g, q), B (q, g), C/D register r at (g, 2q + r); f64 m16n8kK: as tf32
//   (one element per 64-bit register).
// A wmma operand larger than one tile is a sequence of tiles, each tile's registers in a run:
// A tiles go down M (16 rows, or 8 for M = 8), B tiles across N (8 columns), C/D tiles in
// row-major tile order (M tiles of 16 or 8 rows, N tiles of 8 columns). An mma.sync shape is
// exactly one tile per operand.
#pragma once

#include <cstdint>

namespace emu::tc {

enum class WarpElem : uint8_t { F16, BF16, TF32, F32, F64, S8, U8, S32, E4M3, E5M2 };
enum class WarpOperand : uint8_t { A, B, C, D };

struct WarpMmaForm {
  int m = 16, n = 8, k = 16;
  WarpElem a = WarpElem::F16, b = WarpElem::F16, c = WarpElem::F32, d = WarpElem::F32;
  bool satfinite = false;  // integer forms: clamp the result to the s32 range instead of wrapping
};

constexpr int kMaxFragmentRegs = 8;
constexpr int kMaxWarpTile = 32 * 16;  // elements of the largest operand (32 x 16, 16 x 32)

// Register values of one operand for the 32 lanes (32-bit values zero-extended; f64 as bits).
struct WarpFragments {
  uint64_t r[32][kMaxFragmentRegs] = {};
};

int warp_elem_bits(WarpElem e);
WarpElem operand_elem(const WarpMmaForm& f, WarpOperand op);
// Rows and columns of an operand: A m x k, B k x n, C/D m x n.
void operand_extent(const WarpMmaForm& f, WarpOperand op, int* rows, int* cols);
// Registers per lane that hold the operand's elements once.
int fragment_regs(const WarpMmaForm& f, WarpOperand op);
// Elements per register (1 for 32- and 64-bit elements).
int fragment_elems_per_reg(const WarpMmaForm& f, WarpOperand op);
// Position of element j of register r (r < fragment_regs) of a lane.
void fragment_coord(const WarpMmaForm& f, WarpOperand op, int lane, int r, int j, int* row, int* col);

// Fragments <-> a dense row-major rows x cols array of raw element bits. Registers at and
// beyond fragment_regs are ignored when reading; when writing, declared_regs registers are
// filled and those beyond fragment_regs repeat the first ones (r holds what r % natural holds).
void fragments_to_dense(const WarpMmaForm& f, WarpOperand op, const WarpFragments& in, uint64_t* dense);
void dense_to_fragments(const WarpMmaForm& f, WarpOperand op, const uint64_t* dense, int declared_regs,
                        WarpFragments* out);

// d = a * b + c on dense raw-bit arrays (a: m x k, b: k x n, c and d: m x n, row-major).
//   f16/bf16/tf32/e4m3/e5m2 inputs: widened exactly to float (tf32: the low 13 mantissa bits of the f32
//     register are ignored); each element starts from c and adds the k products in order in
//     float, never fused (each product is exact); an f16 result is rounded once at the end.
//   s8/u8: exact products summed with c in 64 bits, then wrapped to 32 bits, or clamped to
//     the s32 range with satfinite.
//   f64: d = fma(a[i][kk], b[kk][j], d) for kk in order, starting from c.
void warp_mma_dense(const WarpMmaForm& f, const uint64_t* a, const uint64_t* b, const uint64_t* c,
                    uint64_t* d);

}  // namespace emu::tc
