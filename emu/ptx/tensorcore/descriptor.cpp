// Matrix descriptor decoding and wgmma form checks.
#include <string>

#include "operand_layout.h"
#include "tensorcore.h"

namespace emu::tc {

MatrixDescriptor decode_descriptor(uint64_t desc) {
  MatrixDescriptor d;
  d.start_address = uint32_t(desc & 0x3fffu) << 4;
  d.leading_byte_offset = uint32_t((desc >> 16) & 0x3fffu) << 4;
  d.stride_byte_offset = uint32_t((desc >> 32) & 0x3fffu) << 4;
  d.base_offset = uint32_t((desc >> 49) & 0x7u);
  switch ((desc >> 62) & 0x3u) {
    case 0: d.swizzle_bytes = 0; break;
    case 1: d.swizzle_bytes = 128; break;
    case 2: d.swizzle_bytes = 64; break;
    default: d.swizzle_bytes = 32; break;
  }
  return d;
}

bool validate_form(const WgmmaForm& form, std::string* error) {
  const bool fp8 = is_fp8(form.a_type) || is_int8(form.a_type);
  auto fail = [&](const std::string& why) {
    if (error) *error = "wgmma.mma_async m64n" + std::to_string(form.n) + (fp8 ? "k32: " : "k16: ") + why;
    return false;
  };
  if (form.n < 8 || form.n > 256 || form.n % 8 != 0) return fail("N must be a multiple of 8 in 8..256");
  if (is_int8(form.a_type)) {
    if (!is_int8(form.b_type)) return fail("an .s8/.u8 A needs an .s8/.u8 B");
    if (form.d_type != MmaType::S32) return fail("integer inputs accumulate into .s32");
    if (form.imm_scale_a != 1 || form.imm_scale_b != 1 || form.imm_trans_a != 0 || form.imm_trans_b != 0)
      return fail("integer forms have no imm-scale or imm-trans (K-major only)");
    return form.n % 8 == 0 || fail("N must be a multiple of 8");
  }
  if (form.satfinite) return fail(".satfinite applies to integer forms only");
  if (fp8) {
    if (!is_fp8(form.b_type)) return fail("an 8-bit A needs an 8-bit B (.e4m3 or .e5m2)");
    if (form.imm_trans_a != 0 || form.imm_trans_b != 0) return fail("8-bit operands are K-major only");
  } else if (form.a_type != MmaType::F16 && form.a_type != MmaType::BF16) {
    return fail("A and B must be .f16 or .bf16");
  }
  if (form.d_type != MmaType::F32 && form.d_type != MmaType::F16)
    return fail("the accumulator must be .f32 or .f16");
  if (form.d_type == MmaType::F16 && form.a_type == MmaType::BF16)
    return fail("an .f16 accumulator requires .f16 inputs");
  if ((form.imm_scale_a != 1 && form.imm_scale_a != -1) ||
      (form.imm_scale_b != 1 && form.imm_scale_b != -1))
    return fail("imm-scale-a/b must be 1 or -1");
  if ((form.imm_trans_a != 0 && form.imm_trans_a != 1) ||
      (form.imm_trans_b != 0 && form.imm_trans_b != 1))
    return fail("imm-trans-a/b must be 0 or 1");
  if (form.a_from_registers && form.imm_trans_a != 0)
    return fail("imm-trans-a is not available when A comes from registers");
  return true;
}

}  // namespace emu::tc
