// Device printf output: buffered when a launch finishes, written to stdout when the host
// next synchronises with the device (or at exit), as the driver does with its printf FIFO.
#pragma once

#include <string>

namespace emu::rt {

void append_device_output(const std::string& text);
// Writes the buffered text to stdout and flushes it.
void flush_device_output();

}  // namespace emu::rt
