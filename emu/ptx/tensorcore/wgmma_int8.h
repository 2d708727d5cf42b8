// Integer wgmma.mma_async m64nNk32 (.s32 accumulator, .s8/.u8 inputs), called by wgmma_execute.
#pragma once

#include <string>

#include "tensorcore.h"

namespace emu::tc {

// Same contract as wgmma_execute for a validated integer form.
bool wgmma_execute_int8(const WgmmaForm& form, const SharedMemory& smem, uint64_t desc_a, uint64_t desc_b,
                        const uint32_t* a_regs, uint32_t* d_regs, bool scale_d, std::string* error);

}  // namespace emu::tc
