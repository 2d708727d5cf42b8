// Stands in for the PTX engine in builds without emu/ptx: every module load fails with a
// message saying so, so a launch reports cudaErrorInvalidPtx instead of running nothing.
#include "emu/engine.h"

namespace emu {

std::unique_ptr<Module> load_module(const std::string&, std::string* error) {
  *error = "this build of the emulated runtime has no PTX engine (emu_engine was not built)";
  return nullptr;
}

LaunchResult launch(const LaunchRequest&) {
  LaunchResult r;
  r.fault = FaultKind::Trap;
  r.report = "hopper-emu: no PTX engine in this build\n";
  return r;
}

void note_l2_traffic(int, const void*, size_t) {}

}  // namespace emu
