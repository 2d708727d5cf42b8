// Bookkeeping of a block's in-flight bulk copies (cp.async.bulk and cp.async.bulk.tensor).
//
// Global-to-shared copies read global memory at issue and land in shared memory when the
// phase of their mbarrier completes; until then their destination bytes are pending in the
// block's cp.async shadow (any access is a hazard). Shared-to-global copies read shared
// memory and write global memory at issue; their source bytes stay marked in the in-flight
// read shadow (writes are a hazard) until a cp.async.bulk.wait_group of the issuing thread
// retires their bulk async-group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu::ptx {

struct Block;

struct PendingBulkLoad {
  uint32_t mbar = 0;                // shared offset of the mbarrier it completes on
  uint32_t line = 0;                // PTX line of the issuing instruction
  std::vector<uint32_t> chunk_dst;  // shared offset of each 16-byte chunk
  std::vector<uint8_t> data;        // 16 bytes per chunk
};

struct PendingBulkStore {
  uint32_t thread = 0;
  uint32_t group = 0;  // 0: not committed yet, else the thread's commit number
  uint32_t line = 0;
  std::vector<uint32_t> chunk_src;  // shared offset of each 16-byte chunk read
};

struct BulkCopies {
  std::vector<PendingBulkLoad> loads;
  std::vector<PendingBulkStore> stores;
  std::vector<uint32_t> commits;  // per thread: bulk async-groups committed so far
  void clear() {
    loads.clear();
    stores.clear();
    commits.clear();
  }
};

// Marks a load's destination chunks pending and queues it on its mbarrier.
void queue_bulk_load(Block& b, PendingBulkLoad&& load);
// Lands the loads queued on the mbarrier at shared offset mbar (its phase just completed).
void land_bulk_loads(Block& b, uint32_t mbar);
// Marks a store's source chunks as being read and records it in the thread's open group.
void queue_bulk_store(Block& b, PendingBulkStore&& store);

// Retires the thread's committed stores of groups 1..newest_retired.
void retire_bulk_stores(Block& b, uint32_t thread, uint32_t newest_retired);

// For hazard reports: describes the bulk copy whose pending bytes overlap [off, off+n), or
// returns an empty string.
std::string bulk_load_overlapping(const Block& b, uint32_t off, uint32_t n);
std::string bulk_store_overlapping(const Block& b, uint32_t off, uint32_t n);

}  // namespace emu::ptx
