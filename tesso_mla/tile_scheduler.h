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
//   [5] num_blocks         key blocks the partition processes (when positive, the attention
//                          kernel looks up the first cache page from this row alone)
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
// cost at least the total.) The smallest budget evens out the partitions: 16 sequences of 16
// blocks over 33 partitions become 32 pieces of 8 blocks, where ideal + C would cut pieces of
// 11 and leftovers of 5.
//
// Light plans. C prices a piece as if it started cold. Inside a partition only the first piece
// does: the attention kernel copies the next piece's Q tile and first page during a piece's last
// page, so a later piece adds the previous one's drain and output, about half of C. Every busy
// partition pays its first piece, which does not tell partitions apart. The rule therefore also
// makes the light plan: the same walk with L = ceil(C / 2) in place of C (ideal and budgets
// worked out with L). Priced at L per piece, it is taken when its costliest partition costs
// less than the split plan's and it cuts no more sequences into pieces: a sequence that the
// split plan keeps whole would gain a float partial output and a merge pass over its rows,
// which cost more than the partition time saved. Over 33 partitions, 20480 + 5 x 2048 keys
// make 30 partitions of 16 blocks under C = 5 (the 2048-key sequences cost 37 whole, halves
// 21), and 33 of at most 15 (one piece) or 12 (two) with L = 3.
//
// Whole plans. Over at least kWholePlanMinPartitions partitions the rule also considers keeping
// every sequence whole: partitions filled in order with whole sequences while they fit the
// budget, none split. Its budget is the smallest with which this walk needs no more than
// num_partitions partitions (the count only falls as the budget grows); it lies between
// max(ideal, the costliest sequence's blocks + C) and ideal plus that cost, which always fits.
// The whole plan is made instead of the split plan above when the split plan splits a sequence,
// the whole budget is at most twice the split budget, and no partition of the whole plan holds
// more than twice the mean key blocks per partition, rounded up. With num_partitions =
// multiprocessors / query tiles, so many partitions mean at most two 64-row query tiles per key
// block on devices of up to 160 multiprocessors: at most 128 rows, a memory-bound product on
// H100/H800 (about 240 FLOPs per cache byte against their ~300). There half the multiprocessors
// keep the DRAM busy, while every split piece adds a float partial output written and read
// back: 64 sequences of 16 blocks over 132 partitions stay whole on 64 of them instead of
// becoming 128 pieces of 8.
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

// What the walk with this budget fills when no partition may exceed it (the last one
// included): partitions used (counting stops at limit + 1), the most key blocks in one
// partition and whether a sequence was split. The whole walk splits none, and a sequence that
// costs more than the budget makes it stop at limit + 1.
// With eval_cost it also prices the partitions as blocks + eval_cost per piece (the costliest
// one) and counts the sequences it cuts into several pieces.
struct PlanCount {
  int used;
  int max_blocks;
  bool splits;
  int64_t max_cost;
  int split_sequences;
};

TESSO_HOST_DEVICE inline PlanCount plan_count(const int* num_blocks, int batch_size, int balance_constant,
                                              int64_t budget, int limit, bool whole, int eval_cost = 0) {
  PlanCount c{0, 0, false, 0, 0};
  int64_t left = 0;  // budget left in the open partition (none open yet)
  int in_partition = 0;
  int pieces = 0;  // in the open partition
  auto add_piece = [&](int blocks) {
    in_partition += blocks;
    ++pieces;
    c.max_blocks = in_partition > c.max_blocks ? in_partition : c.max_blocks;
    const int64_t cost = in_partition + static_cast<int64_t>(eval_cost) * pieces;
    c.max_cost = cost > c.max_cost ? cost : c.max_cost;
  };
  // The next sequence's count is read while this one is walked (on the device the read's
  // latency is then off the loop's dependency chain).
  int next_blocks = batch_size > 0 ? num_blocks[0] : 0;
  for (int b = 0; b < batch_size; ++b) {
    int64_t rest = next_blocks;
    next_blocks = plan_blocks_ahead(num_blocks, batch_size, b + 1);
    if (whole && rest + balance_constant > budget) {
      c.used = limit + 1;
      return c;
    }
    bool cut = false;
    while (rest + balance_constant > left) {
      if (!whole && left - balance_constant >= 1) {  // split: fill it up
        rest -= left - balance_constant;
        add_piece(static_cast<int>(left - balance_constant));
        c.splits = true;
        cut = true;
      }
      if (++c.used > limit) return c;
      left = budget;
      in_partition = 0;
      pieces = 0;
    }
    left -= rest + balance_constant;
    add_piece(static_cast<int>(rest));
    c.split_sequences += cut ? 1 : 0;
  }
  return c;
}

// Partitions that the split walk with this budget fills; *splits tells whether it splits.
TESSO_HOST_DEVICE inline int plan_partitions_for_budget(const int* num_blocks, int batch_size, int balance_constant,
                                                        int64_t budget, int limit, bool* splits = nullptr) {
  const PlanCount c = plan_count(num_blocks, batch_size, balance_constant, budget, limit, false);
  if (splits) *splits = c.splits;
  return c.used;
}

// Plans over this many partitions or more keep sequences whole when balance allows (above).
static constexpr int kWholePlanMinPartitions = 64;

// Whether the whole walk at this budget fits num_partitions partitions.
TESSO_HOST_DEVICE inline bool plan_whole_fits(const int* num_blocks, int batch_size, int num_partitions,
                                              int balance_constant, int64_t budget) {
  return plan_count(num_blocks, batch_size, balance_constant, budget, num_partitions, true).used <= num_partitions;
}

// The whole plan's search range: no budget below ideal or below the costliest sequence fits,
// and ideal + that cost always does (every partition the walk closes before the last holds
// more than ideal, so the last receives less than ideal).
TESSO_HOST_DEVICE inline int64_t plan_whole_lowest(int64_t ideal, int64_t max_cost) {
  return ideal > max_cost ? ideal : max_cost;
}
TESSO_HOST_DEVICE inline int64_t plan_whole_highest(int64_t ideal, int64_t max_cost) { return ideal + max_cost; }

// The most key blocks a whole plan may put in one partition: twice the mean, rounded up.
TESSO_HOST_DEVICE inline int64_t plan_whole_block_limit(int64_t total_blocks, int num_partitions) {
  return 2 * plan_ideal_cost(total_blocks, num_partitions);
}

// Whether the smallest fitting whole budget, with the most key blocks it puts in a partition,
// is taken over the split plan: over enough partitions, when the split plan splits a sequence
// (with the budget ideal + C it is taken to), within twice the split budget and within the
// block limit.
TESSO_HOST_DEVICE inline bool plan_whole_taken(int num_partitions, int64_t split_budget, bool split_plan_splits,
                                               int64_t whole_budget, int whole_max_blocks, int64_t total_blocks) {
  return num_partitions >= kWholePlanMinPartitions && split_plan_splits && whole_budget <= 2 * split_budget &&
         whole_max_blocks <= plan_whole_block_limit(total_blocks, num_partitions);
}

// Whether the budget ideal + extra (extra < C) fits num_partitions partitions (ideal + C always
// does); *splits tells whether that walk splits a sequence.
TESSO_HOST_DEVICE inline bool plan_budget_fits(const int* num_blocks, int batch_size, int num_partitions,
                                               int balance_constant, int64_t ideal, int extra,
                                               bool* splits = nullptr) {
  if (splits) *splits = true;
  return extra < balance_constant &&
         plan_partitions_for_budget(num_blocks, batch_size, balance_constant, ideal + extra, num_partitions,
                                    splits) <= num_partitions;
}

// The split plan's budget: the smallest of ideal .. ideal + C that fits num_partitions
// partitions. *splits tells whether its walk splits a sequence (taken as so for ideal + C).
TESSO_HOST_DEVICE inline int64_t plan_budget(const int* num_blocks, int batch_size, int num_partitions,
                                             int balance_constant, int64_t total_cost, bool* splits = nullptr) {
  const int64_t ideal = plan_ideal_cost(total_cost, num_partitions);
  for (int extra = 0; extra < balance_constant; ++extra)
    if (plan_budget_fits(num_blocks, batch_size, num_partitions, balance_constant, ideal, extra, splits))
      return ideal + extra;
  if (splits) *splits = true;
  return ideal + balance_constant;
}

// The light walk's piece cost (see the rule above): half the balance constant, rounded up.
TESSO_HOST_DEVICE inline int plan_light_cost(int balance_constant) { return (balance_constant + 1) / 2; }

// Whether the light plan is taken over the split plan, both priced at the light cost: when its
// costliest partition costs less and it cuts no more sequences.
TESSO_HOST_DEVICE inline bool plan_light_taken(int64_t split_max_cost, int split_cut, int64_t light_max_cost,
                                               int light_cut) {
  return light_max_cost < split_max_cost && light_cut <= split_cut;
}

// The rule's choice: the whole plan's budget, or else the split or the light plan's, and the
// piece cost to walk it with.
struct PlanChoice {
  int64_t budget;
  bool whole;  // no sequence is split
  int piece_cost;
};

// The rule on the host, one budget at a time (the metadata kernel tries 32 side by side and
// arrives at the same choice). max_cost is the largest blocks + C of a sequence.
TESSO_HOST_DEVICE inline PlanChoice plan_choice(const int* num_blocks, int batch_size, int num_partitions,
                                                int balance_constant, int64_t total_cost, int64_t max_cost) {
  bool splits = true;
  const int64_t split_budget = plan_budget(num_blocks, batch_size, num_partitions, balance_constant, total_cost,
                                           &splits);
  if (num_partitions >= kWholePlanMinPartitions && batch_size > 0) {
    // The smallest fitting whole budget: the count falls as the budget grows.
    const int64_t ideal = plan_ideal_cost(total_cost, num_partitions);
    int64_t lo = plan_whole_lowest(ideal, max_cost), hi = plan_whole_highest(ideal, max_cost);
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (plan_whole_fits(num_blocks, batch_size, num_partitions, balance_constant, mid)) hi = mid;
      else lo = mid + 1;
    }
    const int64_t total_blocks = total_cost - static_cast<int64_t>(balance_constant) * batch_size;
    const PlanCount c = plan_count(num_blocks, batch_size, balance_constant, hi, num_partitions, true);
    if (plan_whole_taken(num_partitions, split_budget, splits, hi, c.max_blocks, total_blocks))
      return PlanChoice{hi, true, balance_constant};
  }
  const int light = plan_light_cost(balance_constant);
  if (light < balance_constant && batch_size > 0 && num_partitions > 0) {
    const int64_t light_total = total_cost - static_cast<int64_t>(balance_constant - light) * batch_size;
    const int64_t light_budget = plan_budget(num_blocks, batch_size, num_partitions, light, light_total);
    const PlanCount s =
        plan_count(num_blocks, batch_size, balance_constant, split_budget, num_partitions, false, light);
    const PlanCount l = plan_count(num_blocks, batch_size, light, light_budget, num_partitions, false, light);
    if (plan_light_taken(s.max_cost, s.split_sequences, l.max_cost, l.split_sequences))
      return PlanChoice{light_budget, false, light};
  }
  return PlanChoice{split_budget, false, balance_constant};
}

// Fills num_partitions rows of 8 words and the per-sequence piece counts num_splits[0..batch)
// with the walk at this budget and piece cost (plan_choice); a whole walk splits no sequence.
// num_blocks[b] holds the key blocks of sequence b. Returns the cursor where the walk stopped; a
// complete walk returns {batch_size, 0, 0}.
TESSO_HOST_DEVICE inline PlanCursor plan_walk(const int* num_blocks, int batch_size,
                                              int num_partitions, int balance_constant,
                                              int64_t budget, bool whole, int* rows, int* num_splits) {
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
      if (!whole && left - balance_constant >= 1) {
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
      // Nothing fitted (cannot happen with a budget that plan_choice returns, kept for robustness).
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
