// Registers per thread that ptxas allocated for each kernel of an sm_* ELF image (the
// EIATTR_REGCOUNT attributes of its .nv.info section), for the timing model's residency.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace emu::rt {

// Kernel name -> registers. Empty for anything that is not a readable 64-bit CUDA ELF.
std::unordered_map<std::string, uint32_t> cubin_register_counts(std::string_view elf);

}  // namespace emu::rt
