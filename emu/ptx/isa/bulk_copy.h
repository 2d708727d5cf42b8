// Shared pieces of the bulk copy instructions (bulk_copy.cpp, bulk_tensor.cpp).
#pragma once

#include <vector>

#include "exec/state.h"

namespace emu::ptx {

class DecodeCtx;

bool decode_bulk_tensor(DecodeCtx& dc);

// Hazard check of 16-byte shared chunks about to be written (write) or read by a bulk copy, in
// CTA target (default: the executing one).
bool check_bulk_chunks(ExecCtx& x, const std::vector<uint32_t>& chunks, bool write, int lane, Block* target = nullptr);
// Queues a global-to-shared copy into CTA dst (default: the executing one) on the mbarrier at
// shared address mbar_addr, which must be in dst, and completes bytes transaction bytes on it.
// Returns kNext or kFault.
int complete_bulk_load(ExecCtx& x, int lane, uint64_t mbar_addr, PendingBulkLoad&& load, uint32_t bytes,
                       Block* dst = nullptr);
// The same with the mbarrier given by its offset in dst (multicast copies) and, in timed
// launches, the modeled cycle at which the copy lands.
int deliver_bulk_load(ExecCtx& x, int lane, Block& dst, uint32_t mbar_off, PendingBulkLoad&& load, uint32_t bytes,
                      uint64_t landing);
// Multicast: queues the copy into every CTA of ctaMask mask, at the same CTA-relative offsets,
// completing on the mbarrier at mbar_addr's CTA-relative offset in each.
int multicast_bulk_load(ExecCtx& x, int lane, uint32_t mask, uint64_t mbar_addr, PendingBulkLoad&& load, uint32_t bytes);
// The CTAs of a multicast ctaMask, by rank; raises the fault for a mask that names no CTA, a
// rank outside the cluster or a CTA that has exited.
bool multicast_targets(ExecCtx& x, int lane, uint32_t mask, std::vector<Block*>* targets);
// Records a shared-to-global copy (already performed) in the lane's open bulk async-group.
int start_bulk_store(ExecCtx& x, int lane, PendingBulkStore&& store);

}  // namespace emu::ptx
