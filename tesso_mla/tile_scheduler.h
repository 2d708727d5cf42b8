// Tile-scheduler plan: layout and partitioning rule, shared by the metadata kernel, the
// split-KV attention kernel and the combine kernel. The walk compiles for host and device.
//
// Plan row z (TileSchedulerMetaDataSize = 8 int32 words) describes partition z:
//   [0] begin_idx          first sequence the partition touches
//   [1] begin_block        first key block (64 keys) inside sequence begin_idx
//   [2] end_idx            last sequence the partition touches (inclusive)
//   [3] end_block          key block end (exclusive) inside sequence end_idx
//   [4] begin_split_idx    split index of the piece of sequence begin_idx (0 unless the
//                          partition continues a sequence that an earlier partition started)
//   [5] num_blocks         key blocks the partition processes (informational)
//   [6], [7]               0
// A row with end_idx < begin_idx (written as begin_idx = 0, end_idx = -1) is empty.
// For a sequence idx in [begin_idx, end_idx] the partition processes key blocks
// [idx == begin_idx ? begin_block : 0, idx == end_idx ? end_block : ceil(len / 64)),
// as split number (idx == begin_idx ? begin_split_idx : 0) of that sequence.
// Every sequence appears in at least one piece, including sequences of zero keys
// (a piece of zero blocks), so every output row is written.
//
// num_splits (batch_size + 1 words) is the exclusive prefix sum of pieces per sequence:
// num_splits[0] = 0 and sequence b has num_splits[b + 1] - num_splits[b] pieces. Every
// sequence has at least one, so num_splits[batch_size] == batch_size says that no sequence is
// split (the combine kernel then stops after that one read).
// Split-versus-final rule: a sequence with one piece is written straight to out and
// softmax_lse by its partition, and the combine kernel leaves its rows alone. A sequence
// with n > 1 pieces writes piece k to scratch slot num_splits[b] + k, and the combine kernel
// merges slots num_splits[b] .. num_splits[b + 1] - 1. The total number of pieces is at most
// batch_size + num_partitions - 1, so every slot is below batch_size + num_partitions.
//
// Partitioning rule. A piece costs its key blocks plus balance_constant (C). With
//   ideal = ceil(sum_b (blocks_b + C) / num_partitions),
// partitions are filled in order, walking sequences in index order, each up to a cost budget:
// a partition takes the rest of the current sequence while its cost fits the budget;
// otherwise, if at least one block fits after paying C, it takes as many blocks as fit and
// ends (splitting the sequence); otherwise it ends. The last partition takes whatever is left.
// The budget is the smallest of ideal, ideal + 1, ..., ideal + C with which this walk needs no
// more than num_partitions partitions, so the last one takes no more than the budget either.
// ideal + C always qualifies: a partition that splits is filled to exactly that budget and one
// that ends otherwise holds at least ideal, so the last partition receives at most ideal. Hence
// no partition costs more than ideal + C, a sequence has at most num_partitions pieces, and
// the walk ends exactly at the end of the batch. (A budget below ideal cannot fit: the pieces
// cost at least the total.) The smallest budget evens out the partitions: 32 sequences of 16
// blocks over 66 partitions become 64 pieces of 8 blocks, where ideal + C would cut pieces of
// 11 and leftovers of 5 and 1.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define TESSO_HOST_DEVICE __host__ __device__
#else
#define TESSO_HOST_DEVICE
#endif

// Largest batch plus one: length of each shared array of the metadata kernel.
static constexpr int MaxBatchSize = 4096;

namespace tesso {

// Indices of the words of a plan row.
enum PlanWord : int {
  kPlanBeginIdx = 0,
  kPlanBeginBlock = 1,
  kPlanEndIdx = 2,
  kPlanEndBlock = 3,
  kPlanBeginSplitIdx = 4,
  kPlanNumBlocks = 5,
};

// Cursor of the walk over the batch.
struct PlanCursor {
  int now_idx;
  int now_block;
  int now_n_split_idx;
};

TESSO_HOST_DEVICE inline int plan_num_blocks(int seqlen_k, int key_block_size) {
  return seqlen_k <= 0 ? 0 : (seqlen_k + key_block_size - 1) / key_block_size;
}

// Cost target per partition; total_cost = sum over sequences of (blocks + balance_constant).
TESSO_HOST_DEVICE inline int64_t plan_ideal_cost(int64_t total_cost, int num_partitions) {
  return num_partitions <= 0 ? 0 : (total_cost + num_partitions - 1) / num_partitions;
}

// num_blocks[i] with i clamped to the batch (batch_size >= 1). The walks read one sequence
// ahead this way rather than behind a guard: the compiler may issue a guarded read anyway, and
// past the batch the metadata kernel's shared array holds nothing written.
TESSO_HOST_DEVICE inline int plan_blocks_ahead(const int* num_blocks, int batch_size, int i) {
  return num_blocks[i < batch_size ? i : batch_size - 1];
}

// Partitions that the walk with this budget fills when none may exceed it (the last one
// included); counting stops at limit + 1.
TESSO_HOST_DEVICE inline int plan_partitions_for_budget(const int* num_blocks, int batch_size, int balance_constant,
                                                        int64_t budget, int limit) {
  int used = 0;
  int64_t left = 0;  // budget left in the open partition (none open yet)
  // The next sequence's count is read while this one is walked (on the device the read's
  // latency is then off the loop's dependency chain).
  int next_blocks = batch_size > 0 ? num_blocks[0] : 0;
  for (int b = 0; b < batch_size; ++b) {
    int64_t rest = next_blocks;
    next_blocks = plan_blocks_ahead(num_blocks, batch_size, b + 1);
    while (rest + balance_constant > left) {
      if (left - balance_constant >= 1) rest -= left - balance_constant;  // split: fill it up
      if (++used > limit) return used;
      left = budget;
    }
    left -= rest + balance_constant;
  }
  return used;
}

// Whether the budget ideal + extra (extra < C) fits num_partitions partitions; ideal + C always
// does.
TESSO_HOST_DEVICE inline bool plan_budget_fits(const int* num_blocks, int batch_size, int num_partitions,
                                               int balance_constant, int64_t ideal, int extra) {
  return extra < balance_constant &&
         plan_partitions_for_budget(num_blocks, batch_size, balance_constant, ideal + extra, num_partitions) <=
             num_partitions;
}

// The rule's budget: the smallest of ideal .. ideal + C that fits num_partitions partitions.
TESSO_HOST_DEVICE inline int64_t plan_budget(const int* num_blocks, int batch_size, int num_partitions,
                                             int balance_constant, int64_t total_cost) {
  const int64_t ideal = plan_ideal_cost(total_cost, num_partitions);
  for (int extra = 0; extra < balance_constant; ++extra)
    if (plan_budget_fits(num_blocks, batch_size, num_partitions, balance_constant, ideal, extra)) return ideal + extra;
  return ideal + balance_constant;
}

// Fills num_partitions rows of 8 words and the per-sequence piece counts num_splits[0..batch)
// with the walk at this budget (plan_budget). num_blocks[b] holds the key blocks of sequence
// b. Returns the cursor where the walk stopped; a complete walk returns {batch_size, 0, 0}.
TESSO_HOST_DEVICE inline PlanCursor plan_walk(const int* num_blocks, int batch_size,
                                              int num_partitions, int balance_constant,
                                              int64_t budget, int* rows, int* num_splits) {
  PlanCursor cur{0, 0, 0};
  for (int b = 0; b < batch_size; ++b) num_splits[b] = 0;
  // Key blocks of sequence cur.now_idx and of the one after it, read one sequence ahead.
  int now_blocks = batch_size > 0 ? num_blocks[0] : 0;
  int next_blocks = batch_size > 0 ? plan_blocks_ahead(num_blocks, batch_size, 1) : 0;
  for (int z = 0; z < num_partitions; ++z) {
    int* row = rows + z * 8;
    for (int w = 0; w < 8; ++w) row[w] = 0;
    row[kPlanEndIdx] = -1;
    if (cur.now_idx >= batch_size) continue;
    const bool last = (z == num_partitions - 1);
    int64_t left = budget;
    int taken = 0;
    row[kPlanBeginIdx] = cur.now_idx;
    row[kPlanBeginBlock] = cur.now_block;
    row[kPlanBeginSplitIdx] = cur.now_n_split_idx;
    while (cur.now_idx < batch_size) {
      const int rest = now_blocks - cur.now_block;
      if (last || rest + balance_constant <= left) {
        // The rest of the sequence fits: close it.
        left -= rest + balance_constant;
        taken += rest;
        num_splits[cur.now_idx] = cur.now_n_split_idx + 1;
        row[kPlanEndIdx] = cur.now_idx;
        row[kPlanEndBlock] = now_blocks;
        cur.now_idx += 1;
        cur.now_block = 0;
        cur.now_n_split_idx = 0;
        now_blocks = next_blocks;
        next_blocks = plan_blocks_ahead(num_blocks, batch_size, cur.now_idx + 1);
        continue;
      }
      if (left - balance_constant >= 1) {
        // Part of the sequence fits: split it here.
        const int part = static_cast<int>(left - balance_constant);
        taken += part;
        cur.now_block += part;
        row[kPlanEndIdx] = cur.now_idx;
        row[kPlanEndBlock] = cur.now_block;
        cur.now_n_split_idx += 1;
      }
      break;
    }
    if (row[kPlanEndIdx] < row[kPlanBeginIdx]) {
      // Nothing fitted (cannot happen with a budget that plan_budget returns, kept for robustness).
      row[kPlanBeginIdx] = 0;
      row[kPlanBeginBlock] = 0;
      row[kPlanBeginSplitIdx] = 0;
      row[kPlanEndIdx] = -1;
    }
    row[kPlanNumBlocks] = taken;
  }
  return cur;
}

}  // namespace tesso
