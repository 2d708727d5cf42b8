// Issue trace of one block per timed launch, for reading where a block's modeled cycles go:
// HOPPER_EMU_TRACE=<file> appends, for block HOPPER_EMU_TRACE_BLOCK (linear index, default 0)
// of every timed launch, a header line and one line per issued warp instruction:
//   # <kernel> block <linear>
//   <warp> <ready cycle> <issue cycle> <PTX line> <instruction>
// The ready cycle is when the warp could have issued had nothing stalled it; the difference is
// the instruction's stall. Both variables are read at every launch.
#pragma once

#include <cstdint>
#include <string>

#include "decode/program.h"

namespace emu::ptx::timing {

class IssueTrace {
 public:
  // Starts recording when tracing is on and `linear` is the traced block.
  void begin(const Program& prog, const std::string& kernel, uint64_t linear);
  bool on() const { return prog_ != nullptr; }
  void record(uint32_t warp, uint64_t ready, uint64_t issue, const Inst& in);
  // Appends what was recorded to the trace file (one block's lines stay together).
  void end();

 private:
  const Program* prog_ = nullptr;
  std::string path_, lines_;
};

}  // namespace emu::ptx::timing
