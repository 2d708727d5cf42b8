// Happens-before tracking between the warps of one block over its shared memory: a vector
// clock per warp, one per synchronisation object, and per shared byte the epoch of its last
// write and of its reads since (one epoch, or a clock per warp once reads are concurrent).
// A warp is one thread of this model: its lanes are ordered by program order, and lanes of
// one instruction are checked separately (same-instruction stores of different values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace emu::ptx {

enum class RaceKind : uint8_t { WriteWrite, ReadWrite, WriteRead, LaneOrder };

// One conflict: the current access and the earlier access it is not ordered with.
struct RaceConflict {
  RaceKind kind = RaceKind::WriteWrite;
  uint64_t offset = 0;              // first shared byte (or global address) of the conflict
  bool global = false;
  uint32_t thread = 0, pc = 0;      // the current access (block-linear thread, instruction)
  uint32_t prev_thread = 0, prev_pc = 0;
};

class RaceShadow {
 public:
  // Starts a block of nwarps warps over smem_bytes of shared memory.
  void reset(uint32_t nwarps, uint32_t smem_bytes);

  // Accesses of n bytes at off by a thread of warp (thread = warp * 32 + lane) at instruction
  // pc. serial identifies the issuing instruction execution (lanes of one st.shared share it);
  // data, when given, holds the stored bytes (a same-instruction store of other bytes by
  // another lane is then a lane-order conflict). Conflicts are appended to out (one per access).
  void read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out);
  void write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, uint64_t serial, const uint8_t* old_bytes,
             const uint8_t* data, std::vector<RaceConflict>* out);
  // Atomics conflict with plain accesses only.
  void atomic(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out);
  // Checks n bytes as a write (or a read) without recording it (operands of asynchronous
  // operations at issue, whose access is recorded when they complete).
  void check_write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out);
  void check_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out);
  // Records a write or read without checking (completion of a checked asynchronous operation).
  void record_write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n);
  void record_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n);
  // Records reads by lane 0 of warps first_warp .. first_warp + count - 1 at once (the warps of
  // a warpgroup whose MMA read the bytes).
  void record_group_read(uint32_t first_warp, uint32_t count, uint32_t pc, uint32_t off, uint32_t n);

  // Synchronisation objects: barriers 0..15 and mbarriers (by shared offset). release joins the
  // warp's clock into the object and starts a new epoch of the warp; acquire joins the
  // object's clock into the warp.
  void barrier_release(uint32_t id, uint32_t warp);
  void barrier_acquire(uint32_t id, uint32_t warp);
  void barrier_clear(uint32_t id);
  void mbarrier_init(uint32_t off);
  void mbarrier_release(uint32_t off, uint32_t warp);
  void mbarrier_phase_complete(uint32_t off);  // the arrivals so far become the completed phase
  void mbarrier_acquire(uint32_t off, uint32_t warp);
  // Synchronisation through memory (the PTX memory model's release and acquire patterns): a
  // strong store (volatile, relaxed or release st, or an atomic) publishes the warp's clock as
  // of its last fence, or its current clock when the store itself is a release; a strong load
  // takes the published clock at once when it is an acquire, else at the warp's next fence.
  void fence(uint32_t warp);
  // sync_key: shared offset / 4, or kGlobalKey | global address / 4.
  static constexpr uint64_t kGlobalKey = 1ull << 63;
  void strong_store(uint32_t warp, uint64_t sync_key, bool release);
  void strong_load(uint32_t warp, uint64_t sync_key, bool acquire);
  // Global memory of the block: writes are recorded (per byte, in a map), reads only checked
  // against them, so write/write and read-after-write conflicts are found, not write-after-read.
  // Strong loads do not conflict with strong stores or atomics (atomic: a strong store or RMW).
  void global_read(uint32_t thread, uint32_t pc, uint64_t addr, uint32_t n, bool strong,
                   std::vector<RaceConflict>* out);
  void global_write(uint32_t thread, uint32_t pc, uint64_t addr, uint32_t n, uint64_t serial,
                    const uint8_t* old_bytes, const uint8_t* data, bool atomic, std::vector<RaceConflict>* out);
  // A strong load: conflicts with plain writes only, and is not recorded.
  void check_strong_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out);

 private:
  struct Cell {
    uint32_t wclock = 0;  // 0: never written
    uint32_t wpc = 0;
    uint64_t wserial = 0;
    uint16_t wthread = 0;
    uint8_t watomic = 0;
    uint8_t rshared = 0;  // reads are in readers_ (rclock is the index)
    uint32_t rclock = 0;  // 0: no read since the write
    uint32_t rpc = 0;
    uint16_t rthread = 0;
  };
  struct ReadEpoch {
    uint32_t clock = 0, pc = 0, thread = 0;
  };
  struct SyncClock {
    uint32_t off = 0;
    std::vector<uint32_t> pending, done;
  };

  uint32_t* vc(uint32_t warp) { return &clocks_[static_cast<size_t>(warp) * nwarps_]; }
  bool ordered(uint32_t warp, uint32_t prev_thread, uint32_t prev_clock) const {
    uint32_t pw = prev_thread / 32;
    return pw == warp || prev_clock <= clocks_[static_cast<size_t>(warp) * nwarps_ + pw];
  }
  void join(uint32_t* into, const uint32_t* from);
  void tick(uint32_t warp) { ++vc(warp)[warp]; }
  SyncClock& mbar(uint32_t off);
  bool check_write_cell(const Cell& c, uint32_t warp, bool atomic, RaceConflict* r) const;
  bool check_read_cell(const Cell& c, uint32_t warp, RaceConflict* r) const;
  void add_read(Cell& c, uint32_t thread, uint32_t pc);
  ReadEpoch* new_read_set(Cell& c);  // turns c's reads into a read set
  void set_write(Cell& c, uint32_t thread, uint32_t pc, uint64_t serial, bool atomic);

  uint32_t nwarps_ = 0;
  std::vector<uint32_t> clocks_;  // nwarps x nwarps
  std::vector<Cell> cells_;
  std::vector<ReadEpoch> readers_;  // nwarps per concurrent-read set
  std::vector<uint32_t> free_sets_;  // read sets released by writes
  std::vector<uint32_t> fenced_;   // nwarps x nwarps: clock of each warp at its last fence
  std::vector<uint32_t> observed_;  // nwarps x nwarps: clocks read by strong loads since the last fence
  std::unordered_map<uint64_t, std::vector<uint32_t>> published_;  // by sync key
  std::unordered_map<uint64_t, Cell> global_;  // written global bytes of the block
  std::vector<uint32_t> bars_[16];
  std::vector<SyncClock> mbars_;
};

}  // namespace emu::ptx
