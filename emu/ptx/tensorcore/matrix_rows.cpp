// ldmatrix / stmatrix .m8n8 .b16: one to four 8x8 matrices of 16-bit elements, each row
// 16 contiguous bytes at an address supplied by one lane (lane 8*i + r gives row r of
// matrix i). Lane l = 4*g + q holds, per matrix, one 32-bit register:
//   plain:   row g, columns 2q (low half) and 2q+1 (high half)
//   .trans:  column g of rows 2q (low half) and 2q+1 (high half)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tensorcore.h"

namespace emu::tc {

namespace {

enum class MatrixRowsFault { None, Misaligned, OutOfRange };

// Index of the first addressing lane whose row is bad, or -1.
int first_bad_row(int num, uint32_t smem_size, const uint32_t row_addr[32], MatrixRowsFault* why) {
  for (int lane = 0; lane < 8 * num; ++lane) {
    const uint32_t a = row_addr[lane];
    if (a % 16 != 0) {
      *why = MatrixRowsFault::Misaligned;
      return lane;
    }
    if (uint64_t(a) + 16 > smem_size) {
      *why = MatrixRowsFault::OutOfRange;
      return lane;
    }
  }
  *why = MatrixRowsFault::None;
  return -1;
}

bool check_rows(const char* op, int num, bool trans, uint32_t smem_size,
                const uint32_t row_addr[32], std::string* error) {
  if (num != 1 && num != 2 && num != 4) {
    if (error) *error = std::string(op) + ": .num must be x1, x2 or x4";
    return false;
  }
  MatrixRowsFault why;
  const int lane = first_bad_row(num, smem_size, row_addr, &why);
  if (lane < 0) return true;
  if (error) {
    const uint32_t a = row_addr[lane];
    char buf[160];
    if (why == MatrixRowsFault::Misaligned) {
      std::snprintf(buf, sizeof buf, ": row address 0x%x of lane %d is not 16-byte aligned", a, lane);
    } else {
      std::snprintf(buf, sizeof buf, ": row [0x%x, 0x%llx) of lane %d lies outside the %u-byte shared window",
                    a, static_cast<unsigned long long>(uint64_t(a) + 16), lane, smem_size);
    }
    *error = std::string(op) + ".sync.aligned.m8n8.x" + std::to_string(num) + (trans ? ".trans" : "") +
             ".shared.b16" + buf;
  }
  return false;
}

uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

bool ldmatrix_execute(int num, bool trans, const SharedMemory& smem, const uint32_t row_addr[32],
                      uint32_t regs[32][4], std::string* error) {
  if (!check_rows("ldmatrix", num, trans, smem.size, row_addr, error)) return false;
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4, q = lane % 4;
    for (int i = 0; i < num; ++i) {
      const uint32_t* rows = row_addr + 8 * i;
      uint32_t lo, hi;
      if (!trans) {
        lo = load16(smem.data + rows[g] + 4 * q);
        hi = load16(smem.data + rows[g] + 4 * q + 2);
      } else {
        lo = load16(smem.data + rows[2 * q] + 2 * g);
        hi = load16(smem.data + rows[2 * q + 1] + 2 * g);
      }
      regs[lane][i] = lo | (hi << 16);
    }
  }
  return true;
}

bool stmatrix_execute(int num, bool trans, SharedMemory& smem, const uint32_t row_addr[32],
                      const uint32_t regs[32][4], std::string* error) {
  if (!check_rows("stmatrix", num, trans, smem.size, row_addr, error)) return false;
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4, q = lane % 4;
    for (int i = 0; i < num; ++i) {
      const uint32_t* rows = row_addr + 8 * i;
      const uint16_t lo = uint16_t(regs[lane][i] & 0xffffu);
      const uint16_t hi = uint16_t(regs[lane][i] >> 16);
      if (!trans) {
        store16(smem.data + rows[g] + 4 * q, lo);
        store16(smem.data + rows[g] + 4 * q + 2, hi);
      } else {
        store16(smem.data + rows[2 * q] + 2 * g, lo);
        store16(smem.data + rows[2 * q + 1] + 2 * g, hi);
      }
    }
  }
  return true;
}

void matrix_rows_footprint(int num, const uint32_t row_addr[32], std::vector<ByteRange>* ranges) {
  ranges->clear();
  const int rows = (num == 1 || num == 2 || num == 4) ? 8 * num : 0;
  for (int lane = 0; lane < rows; ++lane) ranges->push_back({row_addr[lane], row_addr[lane] + 16});
}

}  // namespace emu::tc
