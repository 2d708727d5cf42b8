// CuTe's GMMA shared-memory layout atoms and descriptors (host-side CuTe) against the
// emulator's operand addressing and the ISA placement of the tests: for every layout atom,
// both 16-bit types and every k-block of a tile, the element CuTe stores at an address is the
// element the emulated wgmma reads from it.
#include <gtest/gtest.h>

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#include <string>

#include "isa_layouts.h"
#include "operand_layout.h"
#include "tensorcore.h"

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

}  // namespace
