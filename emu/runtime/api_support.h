// Small helpers shared by the entry point files.
#pragma once

#include <driver_types.h>

#include "device_model.h"
#include "error_state.h"

namespace emu::rt {

// The error an entry point returns: recorded as the thread's last error.
inline cudaError_t fail(cudaError_t code) { return record_error(code); }

// cudaSuccess, or the sticky error of the current device (recorded as last error).
inline cudaError_t device_health() {
  cudaError_t s = sticky_error(current_device());
  return s == cudaSuccess ? s : record_error(s);
}

}  // namespace emu::rt

// Starts an entry point that works on the current device's context.
#define EMU_REQUIRE_HEALTHY_DEVICE()                                   \
  do {                                                                 \
    if (cudaError_t emu_health_ = ::emu::rt::device_health();          \
        emu_health_ != cudaSuccess)                                    \
      return emu_health_;                                              \
  } while (0)
