// Persistent host threads shared by all launches, so that a launch does not pay for thread
// creation and each thread keeps its block buffers from one launch to the next.
#pragma once

#include <functional>

namespace emu::ptx {

// Calls body(i) for i in [0, n): i = 0 on the calling thread, the others on pool threads.
// Returns when every call has finished. A call that has not started by the time the caller's
// own call returns is dropped (its work is taken from the same shared queue of blocks), so
// the caller never waits for threads busy with other launches.
void run_on_workers(int n, const std::function<void(int)>& body);

}  // namespace emu::ptx
