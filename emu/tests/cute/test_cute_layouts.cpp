// CuTe's GMMA shared-memory layout atoms and descriptors (host-side CuTe) against the
// emulator's operand addressing and the ISA placement of the tests: for every layout atom,
// both 16-bit types and every k-block of a tile, the element CuTe stores at an address is the
// element the emulated wgmma reads from it. Also CuTe's SM80 mma.sync atoms against the emulator's
// warp MMA fragments.
#include <gtest/gtest.h>

#include <cute/atom/mma_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#include <string>

#include "isa_layouts.h"
#include "operand_layout.h"
#include "tensorcore.h"
#include "warp_mma.h"

namespace {

using namespace cute;

template <class T, class Atom, int MN, int K, bool MnMajor>
void check_layout(const char* name) {
  SCOPED_TRACE(name);
  alignas(1024) static T buffer[MN * K];
  Tensor s = make_tensor(make_smem_ptr(buffer), tile_to_shape(Atom{}, make_shape(Int<MN>{}, Int<K>{})));
  for (int kb = 0; kb < K / 16; ++kb) {
    SCOPED_TRACE("k-block " + std::to_string(kb));
    Tensor block = local_tile(s, make_shape(Int<MN>{}, Int<16>{}), make_coord(0, kb));
    // On the host CuTe cannot take a shared address (it prints a notice and uses 0); the start
    // address is the byte offset of the block's first element, as a device descriptor has it.
    testing::internal::CaptureStdout();
    const uint64_t fields =
        SM90::GMMA::make_gmma_desc<MnMajor ? SM90::GMMA::Major::MN : SM90::GMMA::Major::K>(block);
    testing::internal::GetCapturedStdout();
    const auto offset_of = [&](int i, int k) {
      return uint32_t(reinterpret_cast<const char*>(&block(i, k)) - reinterpret_cast<const char*>(buffer));
    };
    const uint64_t desc = fields | (offset_of(0, 0) >> 4);
    const emu::tc::MatrixDescriptor d = emu::tc::decode_descriptor(desc);
    isa::Placement p{d.start_address, d.leading_byte_offset, d.stride_byte_offset, d.swizzle_bytes, MnMajor};
    for (int i = 0; i < MN; ++i)
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(emu::tc::operand_element_address(d, MnMajor, i, k), offset_of(i, k)) << "(" << i << ", " << k << ")";
        // The ISA placement describes atom-aligned blocks, i.e. the first k-block.
        if (kb == 0) ASSERT_EQ(isa::element_address(p, i, k), offset_of(i, k)) << "(" << i << ", " << k << ")";
      }
  }
}

TEST(CuteLayouts, GmmaAtomsAgreeWithTheEmulator) {
  using namespace SM90::GMMA;
  using bf16 = cutlass::bfloat16_t;
  using f16 = cutlass::half_t;
  check_layout<bf16, Layout_K_SW128_Atom<bf16>, 64, 64, false>("bf16 K SW128 64x64");
  check_layout<f16, Layout_K_SW128_Atom<f16>, 256, 128, false>("f16 K SW128 256x128");
  check_layout<bf16, Layout_K_SW64_Atom<bf16>, 128, 64, false>("bf16 K SW64 128x64");
  check_layout<f16, Layout_K_SW32_Atom<f16>, 64, 32, false>("f16 K SW32 64x32");
  check_layout<bf16, Layout_K_INTER_Atom<bf16>, 64, 32, false>("bf16 K INTER 64x32");
  check_layout<f16, Layout_MN_SW128_Atom<f16>, 64, 64, true>("f16 MN SW128 64x64");
  check_layout<bf16, Layout_MN_SW128_Atom<bf16>, 256, 32, true>("bf16 MN SW128 256x32");
  check_layout<f16, Layout_MN_SW64_Atom<f16>, 64, 32, true>("f16 MN SW64 64x32");
  check_layout<bf16, Layout_MN_SW32_Atom<bf16>, 64, 48, true>("bf16 MN SW32 64x48");
  check_layout<f16, Layout_MN_INTER_Atom<f16>, 64, 32, true>("f16 MN INTER 64x32");
}

// CuTe's SM80 atoms map (thread, value) to a column-major (m, k), (n, k) or (m, n) index; value
// v of a thread is element v % p of its register v / p. The emulator's mma.sync fragments must
// put every value where CuTe expects it.
template <class Op>
void check_warp_atom(const char* name, emu::tc::WarpMmaForm form) {
  SCOPED_TRACE(name);
  using Traits = MMA_Traits<Op>;
  using emu::tc::WarpOperand;
  const auto check = [&](auto layout, WarpOperand op, int rows) {
    const int per = emu::tc::fragment_elems_per_reg(form, op);
    const int values = int(size<1>(layout));
    ASSERT_EQ(values, emu::tc::fragment_regs(form, op) * per);
    for (int t = 0; t < 32; ++t)
      for (int v = 0; v < values; ++v) {
        const int idx = int(layout(t, v));
        int row, col;
        emu::tc::fragment_coord(form, op, t, v / per, v % per, &row, &col);
        // B is indexed (n, k) by CuTe and stored k x n by the emulator.
        const int want_row = op == WarpOperand::B ? idx / rows : idx % rows;
        const int want_col = op == WarpOperand::B ? idx % rows : idx / rows;
        ASSERT_EQ(row, want_row) << "operand " << int(op) << " thread " << t << " value " << v;
        ASSERT_EQ(col, want_col) << "operand " << int(op) << " thread " << t << " value " << v;
      }
  };
  check(typename Traits::ALayout{}, WarpOperand::A, form.m);
  check(typename Traits::BLayout{}, WarpOperand::B, form.n);
  check(typename Traits::CLayout{}, WarpOperand::C, form.m);
}

TEST(CuteLayouts, Sm80MmaAtomsAgreeWithTheEmulator) {
  using emu::tc::WarpElem;
  const auto form = [](int m, int n, int k, WarpElem in, WarpElem acc) {
    emu::tc::WarpMmaForm f;
    f.m = m, f.n = n, f.k = k, f.a = f.b = in, f.c = f.d = acc;
    return f;
  };
  check_warp_atom<SM80_16x8x16_F32BF16BF16F32_TN>("16x8x16 bf16", form(16, 8, 16, WarpElem::BF16, WarpElem::F32));
  check_warp_atom<SM80_16x8x8_F32F16F16F32_TN>("16x8x8 f16", form(16, 8, 8, WarpElem::F16, WarpElem::F32));
  check_warp_atom<SM80_16x8x16_F16F16F16F16_TN>("16x8x16 f16 acc", form(16, 8, 16, WarpElem::F16, WarpElem::F16));
  check_warp_atom<SM80_16x8x4_F32TF32TF32F32_TN>("16x8x4 tf32", form(16, 8, 4, WarpElem::TF32, WarpElem::F32));
  check_warp_atom<SM80_16x8x8_F32TF32TF32F32_TN>("16x8x8 tf32", form(16, 8, 8, WarpElem::TF32, WarpElem::F32));
  check_warp_atom<SM80_16x8x16_S32S8S8S32_TN>("16x8x16 s8", form(16, 8, 16, WarpElem::S8, WarpElem::S32));
  check_warp_atom<SM80_16x8x32_S32U8U8S32_TN>("16x8x32 u8", form(16, 8, 32, WarpElem::U8, WarpElem::S32));
  check_warp_atom<SM80_8x8x4_F64F64F64F64_TN>("8x8x4 f64", form(8, 8, 4, WarpElem::F64, WarpElem::F64));
  check_warp_atom<SM90_16x8x4_F64F64F64F64_TN>("16x8x4 f64", form(16, 8, 4, WarpElem::F64, WarpElem::F64));
  check_warp_atom<SM90_16x8x8_F64F64F64F64_TN>("16x8x8 f64", form(16, 8, 8, WarpElem::F64, WarpElem::F64));
  check_warp_atom<SM90_16x8x16_F64F64F64F64_TN>("16x8x16 f64", form(16, 8, 16, WarpElem::F64, WarpElem::F64));
}

}  // namespace
