// Timing classes of decoded instructions, derived once per program from the instruction text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/program.h"

namespace emu::ptx::timing {

enum class Cls : uint8_t {
  Int, Fp32, Half2, Fp64, Mufu, Convert, Shuffle, Branch, Exit,
  IntDiv,       // integer div/rem: a sequence of ALU, conversion and MUFU instructions on the device
  Barrier,      // bar/barrier .sync/.red (waits), .arrive (does not)
  ClusterBarrier,  // barrier.cluster.arrive / .wait (arrive_only for .arrive)
  Load, Store, Atomic,  // by state space at issue
  CpAsync, CpCommit, CpWait,
  CpMbarArrive, // cp.async.mbarrier.arrive: arrives once the warp's prior cp.async copies land
  BulkLoad,     // cp.async.bulk{.tensor} global -> shared, completing on an mbarrier
  BulkStore,    // cp{.reduce}.async.bulk{.tensor} shared -> global, in a bulk async-group
  BulkCommit, BulkWait,  // cp.async.bulk.commit_group / wait_group{.read}
  MbarWait,     // mbarrier.test_wait / try_wait
  PrefetchL2,   // cp.async.bulk.prefetch.L2: global lines into L2, nothing to wait for
  PrefetchLine, // prefetch.{L1,L2}: each lane's line into that level (bypass_l1 for L2), no wait
  Mma, MmaCommit, MmaWait,
  LdMatrix, StMatrix,
};

struct InstTiming {
  Cls cls = Cls::Int;
  bool bypass_l1 = false;  // .cg/.cv/.volatile/.relaxed/.acquire: not cached in L1
  bool arrive_only = false;  // bar.arrive / barrier.arrive
  uint16_t n = 0;            // wgmma N
};

// Classifies one instruction text (guard predicate allowed in front).
InstTiming classify(std::string_view text);

// Per-PC classes of a program.
std::vector<InstTiming> classes_of(const Program& prog);

}  // namespace emu::ptx::timing
