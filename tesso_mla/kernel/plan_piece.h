// The pieces of work that one plan row assigns to its partition (layout in tile_scheduler.h).
#pragma once

#include "tesso_mla/params.h"
#include "tesso_mla/tile_scheduler.h"

namespace tesso {

// Sequences [first_idx, last_idx] of partition z; empty when last_idx < first_idx.
struct PlanRowRange {
  int first_idx;
  int last_idx;
};

// One sequence's share of a partition: key blocks [block_begin, block_end) of sequence idx.
struct PlanPiece {
  int idx;
  int seqlen_k;
  int block_begin;
  int block_end;
  bool is_split;     // the sequence has more than one piece: write a partial to scratch
  int scratch_slot;  // num_splits[idx] + split index (meaningful when is_split)
};

TESSO_HOST_DEVICE inline PlanRowRange plan_row_range(const int* plan_row) {
  return PlanRowRange{plan_row[kPlanBeginIdx], plan_row[kPlanEndIdx]};
}

// A sequence's entries in the per-sequence arrays: its key count and its split-table slots.
struct SequenceEntries {
  int seqlen_k;
  int first_slot;
  int end_slot;
};

TESSO_HOST_DEVICE inline SequenceEntries read_sequence_entries(const int* num_splits, const int* seqlens_k,
                                                               int idx) {
  return SequenceEntries{seqlens_k[idx], num_splits[idx], num_splits[idx + 1]};
}

// Sequence idx's piece of the partition, from its entries (read beforehand, so that callers
// can put other work between the reads and their use).
TESSO_HOST_DEVICE inline PlanPiece plan_piece_of(const int* plan_row, const SequenceEntries& e, int key_block_size,
                                                 int idx) {
  const int begin_idx = plan_row[kPlanBeginIdx];
  const int end_idx = plan_row[kPlanEndIdx];
  const int begin_block = plan_row[kPlanBeginBlock];
  const int end_block = plan_row[kPlanEndBlock];
  const int begin_split_idx = plan_row[kPlanBeginSplitIdx];
  const bool first = idx == begin_idx;
  const bool last = idx == end_idx;
  PlanPiece piece;
  piece.idx = idx;
  piece.seqlen_k = e.seqlen_k;
  piece.block_begin = first ? begin_block : 0;
  piece.block_end = last ? end_block : plan_num_blocks(e.seqlen_k, key_block_size);
  piece.is_split = e.end_slot - e.first_slot > 1;
  piece.scratch_slot = e.first_slot + (first ? begin_split_idx : 0);
  return piece;
}

// Every value is read before any is used, so that on the device the reads are in flight
// together rather than one after another.
TESSO_HOST_DEVICE inline PlanPiece plan_piece(const int* plan_row, const int* num_splits,
                                              const int* seqlens_k, int key_block_size, int idx) {
  return plan_piece_of(plan_row, read_sequence_entries(num_splits, seqlens_k, idx), key_block_size, idx);
}

}  // namespace tesso
