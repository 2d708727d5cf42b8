// Racecheck and initcheck of one block's shared memory: the hooks the instruction families
// call (only when Block::checks is set), and the per-block report of what they found.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/init_shadow.h"
#include "exec/race_shadow.h"
#include "exec/state.h"

namespace emu::ptx {

struct SharedChecks {
  bool race = false, init = false;
  RaceShadow shadow;
  InitShadow written;
  std::vector<RaceConflict> conflicts;  // scratch of the current access
  std::vector<std::string> findings;    // distinct reports of this block
  std::unordered_set<uint64_t> keys;    // (kind, pc, pc) of each finding
  uint64_t suppressed = 0;              // distinct findings beyond the reported ones
};

enum class SharedAccess : uint8_t { Read, Write, Atomic };

// Memory-order flags of a load, store or atomic (Inst::mod of ld/st/atom).
enum MemoryOrder : uint8_t { kOrderStrong = 1, kOrderAcquire = 2, kOrderRelease = 4 };

// Prepares b.checks for a block of the launch (allocating it on first use), or clears it
// when the launch checks nothing.
void checks_begin_block(Block& b, const LaunchChecks& c);
// Turns the block's findings into its fault report (appended to a fault it already has).
// Returns false when the block has a fault.
bool checks_end_block(Block& b);

// A load/store/atomic by lane of the executing warp at host pointer p (ignored unless p is
// in the block's shared memory). data: the stored bytes of a store.
// order: MemoryOrder flags (strong accesses do not race each other and can synchronise).
void checks_access(ExecCtx& x, const uint8_t* p, uint32_t n, SharedAccess kind, int lane, const uint8_t* data,
                   uint8_t order = 0);
// A store of n elements of esz bytes from register slots el (before it is performed).
void checks_store(ExecCtx& x, const uint8_t* p, int esz, int n, const uint32_t* el, int lane, uint8_t order);
// Initcheck of a global read the access hooks do not see (cp.async and bulk-copy sources).
void checks_global_read(ExecCtx& x, const uint8_t* p, uint32_t n, int lane);
// membar / fence (not proxy fences) by the executing warp.
void checks_fence(ExecCtx& x);

// Asynchronous writes: cp.async checked at issue and recorded when it lands; bulk copies land
// at issue.
void checks_async_issue(ExecCtx& x, uint32_t off, uint32_t n, int lane);
void checks_async_land(Block& b, uint32_t thread, uint32_t pc, uint32_t off, uint32_t n);
// ldmatrix / stmatrix: 16-byte rows, row l given by lane l.
void checks_matrix(ExecCtx& x, const uint32_t* rows, int nrows, bool store);
// Warpgroup MMA operands of warpgroup g: checked against writes at issue, read (for later
// writers and initcheck) when wait_group retires them.
void checks_mma_issue(ExecCtx& x, uint32_t g, uint32_t pc, uint32_t lo, uint32_t hi);
void checks_mma_retire(ExecCtx& x, uint32_t g, uint32_t pc, uint32_t lo, uint32_t hi);

// Barriers: every arriving warp releases; the warps that wait acquire at completion.
void checks_barrier_arrive(Block& b, uint32_t id, uint32_t warp);
void checks_barrier_acquire(Block& b, uint32_t id, uint32_t warp);
void checks_barrier_done(Block& b, uint32_t id);
// mbarriers: init, arrivals and transaction completions release; a wait that sees the phase
// complete acquires.
void checks_mbarrier_init(Block& b, uint32_t off);
void checks_mbarrier_arrive(Block& b, uint32_t off, uint32_t warp, bool phase_completed);
void checks_mbarrier_acquire(Block& b, uint32_t off, uint32_t warp);

}  // namespace emu::ptx
