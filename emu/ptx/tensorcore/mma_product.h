// The arithmetic core of wgmma.mma_async m64nNk16 on dense float tiles.
#pragma once

namespace emu::tc {

// d[m * n + j] += a[m * 16 + k] * b[k * n + j] for k = 0..15 in order, for every m < 64 and
// j < n (n a multiple of 8): one float multiply and one float add per term, never fused, so
// the result is the same bits on every host and for every vector width.
void multiply_64xnx16(const float* a, const float* b, float* d, int n);

}  // namespace emu::tc
