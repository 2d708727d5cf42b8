// Semantics of Hopper's matrix instructions, independent of the PTX executor:
// warpgroup MMA (wgmma.mma_async) with shared-memory matrix descriptors, and the
// m8n8 b16 matrix loads and stores (ldmatrix / stmatrix).
//
// Shared memory is seen as one byte array; a shared address is an offset into it.
// The executor owns asynchrony (when an MMA completes) and hazard tracking; these
// functions only compute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu::tc {

enum class MmaType { F16, BF16, F32, E4M3, E5M2, S8, U8, S32 };

inline bool is_fp8(MmaType t) { return t == MmaType::E4M3 || t == MmaType::E5M2; }
inline bool is_int8(MmaType t) { return t == MmaType::S8 || t == MmaType::U8; }

// One wgmma.mma_async form: m64nNk16 for 16-bit inputs, m64nNk32 for 8-bit (E4M3/E5M2 with
// f32/f16 accumulators, S8/U8 with an S32 accumulator) ones.
struct WgmmaForm {
  int n = 64;                    // 8..256, multiple of 8
  MmaType a_type = MmaType::BF16;  // F16, BF16, E4M3, E5M2, S8 or U8
  MmaType b_type = MmaType::BF16;  // 8-bit forms: E4M3/E5M2 or S8/U8; 16-bit forms use a_type for B
  MmaType d_type = MmaType::F32;   // F32 or F16 accumulator; S32 for S8/U8 inputs
  bool satfinite = false;          // S32 accumulator: clamp instead of wrapping
  bool a_from_registers = false;   // RS form: A fragments in registers
  int imm_scale_a = 1;             // +1 or -1
  int imm_scale_b = 1;             // +1 or -1
  int imm_trans_a = 0;             // 0: A is K-major, 1: A is M-major (SS, 16-bit only)
  int imm_trans_b = 0;             // 0: B is K-major, 1: B is N-major (16-bit only)
};

// Fields of a 64-bit shared-memory matrix descriptor, decoded as the ISA defines them.
struct MatrixDescriptor {
  uint32_t start_address = 0;   // bytes
  uint32_t leading_byte_offset = 0;  // bytes
  uint32_t stride_byte_offset = 0;   // bytes
  uint32_t base_offset = 0;     // 3 bits
  int swizzle_bytes = 0;        // 0 (none), 32, 64 or 128
};

struct SharedMemory {
  uint8_t* data = nullptr;
  uint32_t size = 0;
};

struct ByteRange {
  uint32_t begin = 0;  // inclusive
  uint32_t end = 0;    // exclusive
};

MatrixDescriptor decode_descriptor(uint64_t desc);

// 32-bit registers per thread holding the accumulator: n/2 for F32, n/4 for F16.
int wgmma_d_regs_per_thread(const WgmmaForm& form);
// 32-bit registers per thread holding A in the RS form: 4.
constexpr int kWgmmaARegsPerThread = 4;

// Accumulator element held by thread t (0..127) in accumulator register index i
// (F32: one element per register; F16: element 2*i and 2*i+1 packed, lower half first).
void wgmma_d_coord(const WgmmaForm& form, int t, int element, int* row, int* col);
// A-fragment element (RS form, 16-bit inputs) held by thread t in element index e (0..7, two
// per register). 8-bit inputs: register r byte j of thread t (warp w, lane 4g + q) holds
// row 16w + g + 8*(r % 2), column 16*(r / 2) + 4q + j.
void wgmma_a_coord(int t, int element, int* row, int* col);

// Shared-memory bytes the MMA reads through its descriptors (A only in the SS form).
// Fails (false, *error set) if any byte lies outside smem_size or an address is misaligned.
bool wgmma_footprint(const WgmmaForm& form, uint64_t desc_a, uint64_t desc_b, uint32_t smem_size,
                     std::vector<ByteRange>* ranges, std::string* error);

// Executes the MMA of one warpgroup: D = A*B + (scale_d ? D : 0).
// a_regs: 128 threads x kWgmmaARegsPerThread (RS form only, else may be null).
// d_regs: 128 threads x wgmma_d_regs_per_thread, read and written in place.
bool wgmma_execute(const WgmmaForm& form, const SharedMemory& smem, uint64_t desc_a,
                   uint64_t desc_b, const uint32_t* a_regs, uint32_t* d_regs, bool scale_d,
                   std::string* error);

// ldmatrix.sync.aligned.m8n8.x{num}[.trans].shared.b16: lane l supplies the row address of
// row (l % 8) of matrix (l / 8) (lanes beyond 8*num ignored); regs[l][i] receives lane l's
// fragment of matrix i. Fails on an out-of-range or non-16-byte-aligned row address.
bool ldmatrix_execute(int num, bool trans, const SharedMemory& smem, const uint32_t row_addr[32],
                      uint32_t regs[32][4], std::string* error);

// stmatrix.sync.aligned.m8n8.x{num}[.trans].shared.b16: the inverse mapping.
bool stmatrix_execute(int num, bool trans, SharedMemory& smem, const uint32_t row_addr[32],
                      const uint32_t regs[32][4], std::string* error);

// Bytes written/read by one ldmatrix/stmatrix (for hazard tracking).
void matrix_rows_footprint(int num, const uint32_t row_addr[32], std::vector<ByteRange>* ranges);

}  // namespace emu::tc
