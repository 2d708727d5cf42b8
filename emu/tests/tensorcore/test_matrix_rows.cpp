// ldmatrix / stmatrix m8n8 b16, x1/x2/x4 with and without .trans: register contents worked
// out from the ISA fragment description, round trips, footprints and faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tensorcore.h"

namespace {

// Element (matrix i, row r, col c) of the test matrices: distinct 16-bit values.
uint16_t element(int i, int r, int c) { return uint16_t(0x1000 * (i + 1) + 0x10 * r + c); }

// Rows of the matrices at scattered, 16-byte-aligned addresses (not contiguous, not ordered).
void row_addresses(uint32_t addr[32]) {
  // 7 is coprime to 32, so the 32 slots are distinct and no two rows overlap. Lane 0 gets 48, lane
  // 1 gets 160 and lane 16 gets 16 * 19 + 1024 = 1328. The highest row ends at 1536, inside the
  // 2048-byte window.
  for (int l = 0; l < 32; ++l) addr[l] = 16 * uint32_t((l * 7 + 3) % 32) + (l >= 16 ? 1024 : 0);
}

// One instruction form: num is the matrix count (1, 2 or 4), which is also the number of registers
// each lane uses and, times 8, the number of lanes that supply a row address.
struct Case {
  int num;
  bool trans;
};

class MatrixRows : public testing::TestWithParam<Case> {};

TEST_P(MatrixRows, LoadGivesTheIsaFragments) {
  const Case c = GetParam();
  std::vector<uint8_t> smem(2048, 0);
  uint32_t addr[32];
  row_addresses(addr);
  // Lane 8 * i + r supplies the address of row r of matrix i, and a row is 8 elements of 2 bytes.
  for (int i = 0; i < c.num; ++i)
    for (int r = 0; r < 8; ++r)
      for (int col = 0; col < 8; ++col) {
        const uint16_t v = element(i, r, col);
        std::memcpy(smem.data() + addr[8 * i + r] + 2 * col, &v, 2);
      }
  uint32_t regs[32][4];
  // The fill pattern makes registers that the load must leave alone recognisable in the last check
  // of the lane loop.
  std::memset(regs, 0xee, sizeof regs);
  std::string error;
  ASSERT_TRUE(emu::tc::ldmatrix_execute(c.num, c.trans, {smem.data(), 2048}, addr, regs, &error)) << error;
  for (int lane = 0; lane < 32; ++lane) {
    // Lane 13 has g = 3 and q = 1. For matrix 0 the plain form expects row 3, columns 2 and 3, or
    // 0x10331032; the transposed form expects column 3 of rows 2 and 3, or 0x10331023. The lower
    // index sits in the low half.
    const int g = lane / 4, q = lane % 4;
    for (int i = 0; i < c.num; ++i) {
      // Plain: row g, columns 2q and 2q+1. Transposed: column g of rows 2q and 2q+1.
      const uint32_t expected = c.trans ? element(i, 2 * q, g) | uint32_t(element(i, 2 * q + 1, g)) << 16
                                        : element(i, g, 2 * q) | uint32_t(element(i, g, 2 * q + 1)) << 16;
      EXPECT_EQ(regs[lane][i], expected) << "lane " << lane << " matrix " << i;
    }
    for (int i = c.num; i < 4; ++i) EXPECT_EQ(regs[lane][i], 0xeeeeeeeeu) << "register beyond .num written";
  }
}

TEST_P(MatrixRows, StoreWritesTheIsaFragmentsAndNothingElse) {
  const Case c = GetParam();
  std::vector<uint8_t> smem(2048, 0xab);
  uint32_t addr[32];
  row_addresses(addr);
  uint32_t regs[32][4];
  // Every register starts with a lane-specific filler; the ones at or beyond num keep it, so
  // storing one of them by mistake would show up in memory.
  for (int lane = 0; lane < 32; ++lane)
    for (int i = 0; i < 4; ++i) regs[lane][i] = 0xfeed0000u + uint32_t(lane * 4 + i);
  // What lane (4g + q) register i holds, per element position.
  for (int lane = 0; lane < 32; ++lane) {
    const int g = lane / 4, q = lane % 4;
    for (int i = 0; i < c.num; ++i) {
      // The transposed form swaps the row and column arguments, so the same matrices must end up
      // in memory for both forms.
      const uint16_t lo = element(i, c.trans ? 2 * q : g, c.trans ? g : 2 * q);
      const uint16_t hi = element(i, c.trans ? 2 * q + 1 : g, c.trans ? g : 2 * q + 1);
      regs[lane][i] = lo | uint32_t(hi) << 16;
    }
  }
  std::string error;
  emu::tc::SharedMemory smem_view{smem.data(), 2048};
  ASSERT_TRUE(emu::tc::stmatrix_execute(c.num, c.trans, smem_view, addr, regs, &error)) << error;
  // Marks each byte that belongs to a row, so that the remaining bytes can be checked for the 0xab
  // fill. With x1 the rows cover 128 bytes and 1920 must stay unchanged.
  std::vector<bool> written(2048, false);
  for (int i = 0; i < c.num; ++i)
    for (int r = 0; r < 8; ++r)
      for (int col = 0; col < 8; ++col) {
        uint16_t v;
        std::memcpy(&v, smem.data() + addr[8 * i + r] + 2 * col, 2);
        EXPECT_EQ(v, element(i, r, col)) << "matrix " << i << " row " << r << " col " << col;
        written[addr[8 * i + r] + 2 * col] = written[addr[8 * i + r] + 2 * col + 1] = true;
      }
  for (int b = 0; b < 2048; ++b)
    if (!written[b]) ASSERT_EQ(smem[b], 0xab) << "byte " << b << " written outside the rows";

  // And ldmatrix with the same form reads the registers back.
  uint32_t back[32][4];
  // The registers at or beyond num in back are not initialised here, so only the first num are
  // compared.
  ASSERT_TRUE(emu::tc::ldmatrix_execute(c.num, c.trans, smem_view, addr, back, &error)) << error;
  for (int lane = 0; lane < 32; ++lane)
    for (int i = 0; i < c.num; ++i) EXPECT_EQ(back[lane][i], regs[lane][i]);
}

TEST_P(MatrixRows, FootprintIsOneRowPerAddressingLane) {
  const Case c = GetParam();
  uint32_t addr[32];
  row_addresses(addr);
  std::vector<emu::tc::ByteRange> ranges;
  emu::tc::matrix_rows_footprint(c.num, addr, &ranges);
  // The exact count together with the search below rules out extra ranges, because the row
  // addresses are all distinct. The order of the ranges is left open.
  ASSERT_EQ(ranges.size(), size_t(8 * c.num));
  for (int l = 0; l < 8 * c.num; ++l) {
    bool found = false;
    // Ranges are half-open: end is one past the last of the row's 16 bytes.
    for (const auto& r : ranges) found |= r.begin == addr[l] && r.end == addr[l] + 16;
    EXPECT_TRUE(found) << "lane " << l;
  }
}

INSTANTIATE_TEST_SUITE_P(AllForms, MatrixRows,
                         testing::Values(Case{1, false}, Case{2, false}, Case{4, false},
                                         Case{1, true}, Case{2, true}, Case{4, true}),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Gives names such as x2_trans; gtest accepts only letters, digits and
                           // underscores here, so the dot of .trans cannot be used.
                           return "x" + std::to_string(info.param.num) + (info.param.trans ? "_trans" : "");
                         });

// Lanes past 8*num supply no address: garbage there must neither fault nor be used.
TEST(MatrixRowsUnusedLanes, AddressesOfUnusedLanesAreIgnored) {
  // x4 is left out because it takes an address from all 32 lanes.
  for (int num : {1, 2})
    for (bool trans : {false, true}) {
      SCOPED_TRACE("x" + std::to_string(num) + (trans ? ".trans" : ""));
      std::vector<uint8_t> smem(2048, 0);
      uint32_t addr[32];
      row_addresses(addr);
      // This address is both misaligned and far outside the window, so either check would fail if
      // it looked at an unused lane.
      for (int l = 8 * num; l < 32; ++l) addr[l] = 0xfffffff3u;
      uint32_t regs[32][4] = {};
      std::string error;
      EXPECT_TRUE(emu::tc::ldmatrix_execute(num, trans, {smem.data(), 2048}, addr, regs, &error)) << error;
      emu::tc::SharedMemory view{smem.data(), 2048};
      EXPECT_TRUE(emu::tc::stmatrix_execute(num, trans, view, addr, regs, &error)) << error;
    }
}

TEST(MatrixRowsFaults, BadRowAddressesAreReportedAndNothingIsWritten) {
  // In each entry lane is below 8 * num, so the bad address is one the instruction really uses;
  // message is a fragment the error text must contain.
  struct Fault {
    const char* name;
    int num;
    int lane;
    uint32_t address;
    const char* message;
  };
  // Alignment is reported ahead of range: 2040 would run past the end, but it is also 8 off a
  // 16-byte boundary and gives the alignment message. An aligned row cannot straddle the end,
  // since 2048 is a multiple of 16.
  const Fault faults[] = {
      {"misaligned_by_8", 4, 5, 0x108, "not 16-byte aligned"},
      {"misaligned_by_2", 1, 7, 0x22, "not 16-byte aligned"},
      {"row_straddles_end", 2, 12, 2048 - 8, "not 16-byte aligned"},
      {"row_past_end", 2, 15, 2048, "outside"},
      {"far_out", 4, 31, 0x80000000u, "outside"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> smem(2048, 0x5a);
    uint32_t addr[32];
    row_addresses(addr);
    // Only this lane is bad, so the error must name it.
    addr[f.lane] = f.address;
    uint32_t regs[32][4] = {};
    std::string error;
    EXPECT_FALSE(emu::tc::ldmatrix_execute(f.num, false, {smem.data(), 2048}, addr, regs, &error));
    EXPECT_NE(error.find(f.message), std::string::npos) << error;
    EXPECT_NE(error.find("lane " + std::to_string(f.lane)), std::string::npos) << error;
    // Without this the checks on the store could match text left by the load.
    error.clear();
    emu::tc::SharedMemory view{smem.data(), 2048};
    EXPECT_FALSE(emu::tc::stmatrix_execute(f.num, true, view, addr, regs, &error));
    EXPECT_NE(error.find(f.message), std::string::npos) << error;
    // Holds even when the bad lane is 31, the last one, so the store has to check every address
    // before it writes the first row. The registers are zero, so any stored row would replace the
    // 0x5a fill.
    for (uint8_t b : smem) ASSERT_EQ(b, 0x5a) << "a faulting stmatrix wrote memory";
  }
  // The last row of the window is still in range.
  std::vector<uint8_t> smem(2048, 0);
  uint32_t addr[32];
  row_addresses(addr);
  // 2032 + 16 = 2048, so the row ends exactly at the window's end.
  addr[3] = 2048 - 16;
  uint32_t regs_ok[32][4];
  std::string first_error;
  EXPECT_TRUE(emu::tc::ldmatrix_execute(1, false, {smem.data(), 2048}, addr, regs_ok, &first_error)) << first_error;
  // The first bad lane decides: lane 2 misaligned comes before lane 6 out of range.
  addr[2] = 0x24;
  // 4096 is aligned, so lane 6 fails on range alone, while 0x24 in lane 2 is 4 bytes off
  // alignment. Lane order, not the kind of fault, picks the message.
  addr[6] = 4096;
  EXPECT_FALSE(emu::tc::ldmatrix_execute(1, false, {smem.data(), 2048}, addr, regs_ok, &first_error));
  EXPECT_NE(first_error.find("lane 2 is not 16-byte aligned"), std::string::npos) << first_error;
  // Rebuilding the addresses removes both bad lanes, and the same boundary load must then succeed
  // after a rejected call.
  row_addresses(addr);
  addr[3] = 2048 - 16;
  uint32_t regs[32][4];
  std::string error;
  EXPECT_TRUE(emu::tc::ldmatrix_execute(1, false, {smem.data(), 2048}, addr, regs, &error)) << error;
}

}  // namespace
