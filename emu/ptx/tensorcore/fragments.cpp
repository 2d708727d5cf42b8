// Register fragments of wgmma m64nNk16: which (row, column) each thread's registers hold.
//
// Warp w of the warpgroup owns rows 16w..16w+15. In a warp, lane l = 4*g + q (g = l/4,
// q = l%4) holds, for its element e:
//   row = 16w + g + 8*((e/2) % 2),   col = 8*(e/4) + 2*q + (e % 2)
// This one rule gives both A (e = 0..7, a 64x16 tile) and D (e = 0..N/2-1, a 64xN tile).
#include "tensorcore.h"

namespace emu::tc {

namespace {
void fragment_coord(int t, int element, int* row, int* col) {
  const int warp = t / 32, lane = t % 32;
  const int group = lane / 4, quad = lane % 4;
  *row = 16 * warp + group + 8 * ((element / 2) % 2);
  *col = 8 * (element / 4) + 2 * quad + (element % 2);
}
}  // namespace

int wgmma_d_regs_per_thread(const WgmmaForm& form) {
  return form.d_type == MmaType::F16 ? form.n / 4 : form.n / 2;
}

void wgmma_d_coord(const WgmmaForm&, int t, int element, int* row, int* col) {
  fragment_coord(t, element, row, col);
}

void wgmma_a_coord(int t, int element, int* row, int* col) { fragment_coord(t, element, row, col); }

}  // namespace emu::tc
