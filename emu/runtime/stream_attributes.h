// Stream attributes set through cudaStreamSetAttribute (stream_attribute_api.cpp).
#pragma once

#include "stream.h"

namespace emu::rt {

// The stream's priority: the one it was created with, unless the priority attribute was set.
int stream_priority(const Stream& s);

}  // namespace emu::rt
