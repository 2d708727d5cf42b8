// The answer of every runtime entry point the emulator does not implement.
#pragma once

#include <driver_types.h>

namespace emu::rt {

// Sets cudaErrorNotSupported as the calling thread's last error and returns it. With
// HOPPER_EMU_LOG_UNSUPPORTED=1 the entry point's name is written to stderr once.
cudaError_t unsupported_entry_point(const char* name);

}  // namespace emu::rt
