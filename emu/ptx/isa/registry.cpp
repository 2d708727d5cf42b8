#include "isa/families.h"

namespace emu::ptx {

void register_all_families() {
  register_int_family();
  register_bit_family();
  register_float_family();
  register_convert_family();
  register_compare_family();
  register_memory_family();
  register_control_family();
  register_collective_family();
  register_async_family();
  register_cluster_family();
#ifdef EMU_PTX_HAVE_TENSORCORE
  register_matrix_family();  // without emu_tensorcore, wgmma/ldmatrix/stmatrix fail to load by name
  register_mma_sync_family();
  register_wmma_family();
#endif
}

}  // namespace emu::ptx
