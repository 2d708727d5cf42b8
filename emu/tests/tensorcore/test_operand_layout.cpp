// Descriptor decoding and operand addressing, checked against values worked out by hand
// from the descriptor format and the canonical layouts.
#include <gtest/gtest.h>

#include "isa_layouts.h"
#include "operand_layout.h"
#include "tensorcore.h"

namespace {

using emu::tc::decode_descriptor;
using emu::tc::MatrixDescriptor;

struct DecodeCase {
  const char* name;
  uint64_t desc;
  MatrixDescriptor expected;
};

TEST(Descriptor, DecodesEveryField) {
  const DecodeCase cases[] = {
      {"zero", 0, {0, 0, 0, 0, 0}},
      // start 0x1230 >> 4 = 0x123; LBO 16 -> 1; SBO 1024 -> 64; 128B swizzle = mode 1.
      {"cute_sw128", 0x4000004000010123ull, {0x1230, 16, 1024, 0, 128}},
      // mode 2 = 64B, base offset 5 in bits 49..51, SBO 512 -> 0x20.
      {"sw64_base5", (2ull << 62) | (5ull << 49) | (0x20ull << 32) | 0x40ull, {0x400, 0, 512, 5, 64}},
      // mode 3 = 32B; every 14-bit field saturated.
      {"sw32_full_fields", (3ull << 62) | (0x3fffull << 32) | (0x3fffull << 16) | 0x3fffull,
       {0x3fff0, 0x3fff0, 0x3fff0, 0, 32}},
      // Bits outside the fields (14-15, 30-31, 46-48, 52-61) are ignored.
      {"ignores_reserved_bits", 0x3ff1c000c000c000ull, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MatrixDescriptor d = decode_descriptor(c.desc);
    EXPECT_EQ(d.start_address, c.expected.start_address);
    EXPECT_EQ(d.leading_byte_offset, c.expected.leading_byte_offset);
    EXPECT_EQ(d.stride_byte_offset, c.expected.stride_byte_offset);
    EXPECT_EQ(d.base_offset, c.expected.base_offset);
    EXPECT_EQ(d.swizzle_bytes, c.expected.swizzle_bytes);
  }
}

struct AddressCase {
  const char* name;
  isa::Placement p;
  uint32_t base_offset;
  uint32_t i, k;
  uint32_t expected;  // worked out by hand in the comment
};

TEST(OperandLayout, HandComputedAddresses) {
  const AddressCase cases[] = {
      // core (1,1): 256 + 128, row 1 -> +16, k%8 = 2 -> +4
      {"k_none", {0, 128, 256, 0, false}, 0, 9, 10, 404},
      // atom 2048 + 1024, row 1 (+128), byte 20 = chunk 1 ^ 1 = 0, +4
      {"k_sw128", {2048, 16, 1024, 128, false}, 0, 9, 10, 3204},
      // atom 0, row 3 (+192), byte 24 = chunk 1 ^ (3/2) = 0, +8
      {"k_sw64", {0, 16, 512, 64, false}, 0, 3, 12, 200},
      // atom 256 + 256, row 5 (+160), byte 18 = chunk 1 ^ (5/4) = 0, +2
      {"k_sw32", {256, 16, 256, 32, false}, 0, 13, 9, 674},
      // 16 + 2*128 (SBO) + 1*1024 (LBO) + row k%8=1 (+16) + i%8=5 (+10)
      {"mn_none", {16, 1024, 128, 0, true}, 0, 21, 9, 1322},
      // atom 2048 (LBO, i/64) + 1024 (SBO, k/8), row 3 (+384), byte 12 = chunk 0 ^ 3, +12
      {"mn_sw128", {0, 2048, 1024, 128, true}, 0, 70, 11, 3516},
      // atom 512 + 1024 (i/32 = 1), row 3 (+192), byte 16 = chunk 1 ^ 1 = 0
      {"mn_sw64", {512, 1024, 512, 64, true}, 0, 40, 3, 1728},
      // atom 512 (LBO, i/16 = 1) + 256 (SBO, k/8 = 1), row 6 (+192), byte 14 = chunk 0 ^ 1
      // (+16), +14
      {"mn_sw32", {0, 512, 256, 32, true}, 0, 23, 14, 990},
      // Pattern starting at 2432 = 2048 + 3*128 with base offset 3: row 0 is unswizzled.
      {"k_sw128_base3_row0", {2432, 16, 1024, 128, false}, 3, 0, 0, 2432},
      // row 5 of that pattern: 2432 + 640, chunk 0 ^ 5 -> +80
      {"k_sw128_base3_row5", {2432, 16, 1024, 128, false}, 3, 5, 0, 3152},
      // Same pattern described with base offset 0: the phase comes from the absolute address
      // bits 7..9 of 2432 (= 3), so chunk 0 is read from chunk 3.
      {"k_sw128_unaligned_no_base", {2432, 16, 1024, 128, false}, 0, 0, 0, 2480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MatrixDescriptor d = decode_descriptor(isa::encode_descriptor(c.p, c.base_offset));
    EXPECT_EQ(emu::tc::operand_element_address(d, c.p.mn_major, c.i, c.k), c.expected);
  }
}

}  // namespace
