// fp16 instantiation of the split-KV MLA launcher and its seven kernels.
#include "tesso_mla/tesso_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Tesso_fwd_mla_params& params, cudaStream_t stream);
