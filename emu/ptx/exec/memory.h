// Memory spaces of the emulated device: address translation with bounds, alignment and
// asynchronous-hazard checks for global, shared, local, param and const accesses.
#pragma once

#include <cstdint>

#include "exec/state.h"

namespace emu::ptx {

struct Access {
  uint8_t* ptr = nullptr;   // host pointer, null on fault
  Space space = Space::Global;  // resolved space
  uint32_t shared_off = 0;  // when space == Shared
};

// Translates addr (in space sp; Generic is resolved by window) for an access of n bytes by
// lane. n must be a power of two for the natural-alignment check, or align gives it.
// On a violation raises the fault and returns an Access with ptr == nullptr.
Access translate(ExecCtx& x, Space sp, uint64_t addr, uint32_t n, bool write, int lane, uint32_t align = 0);

// Shared-memory hazard checks against pending cp.async writes and in-flight wgmma reads.
// Return false after raising a Hazard fault.
bool check_shared_hazard(ExecCtx& x, uint32_t off, uint32_t n, bool write, int lane);

// Classifies a generic address (for isspacep and cvta).
Space generic_space(uint64_t addr);

}  // namespace emu::ptx
