// Device printf: formats a vprintf call from its format string and argument buffer, the way
// the device runtime lays them out (each argument aligned to its size; float as double).
#pragma once

#include <cstdint>
#include <string>

#include "exec/state.h"

namespace emu::ptx {

// Appends the formatted text to *out. Returns the number of arguments consumed, or -1 after
// raising a fault for an unreadable format string or argument buffer.
int device_printf(ExecCtx& x, int lane, uint64_t fmt, uint64_t args, std::string* out);

}  // namespace emu::ptx
