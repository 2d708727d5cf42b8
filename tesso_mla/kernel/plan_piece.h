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

// Every value is read before any is used, so that on the device the reads are in flight
// together rather than one after another.
TESSO_HOST_DEVICE inline PlanPiece plan_piece(const int* plan_row, const int* num_splits,
                                              const int* seqlens_k, int key_block_size, int idx) {
  const int seqlen_k = seqlens_k[idx];
  const int first_slot = num_splits[idx];
  const int end_slot = num_splits[idx + 1];
  const int begin_idx = plan_row[kPlanBeginIdx];
  const int end_idx = plan_row[kPlanEndIdx];
  const int begin_block = plan_row[kPlanBeginBlock];
  const int end_block = plan_row[kPlanEndBlock];
  const int begin_split_idx = plan_row[kPlanBeginSplitIdx];
  const bool first = idx == begin_idx;
  const bool last = idx == end_idx;
  PlanPiece piece;
  piece.idx = idx;
  piece.seqlen_k = seqlen_k;
  piece.block_begin = first ? begin_block : 0;
  piece.block_end = last ? end_block : plan_num_blocks(seqlen_k, key_block_size);
  piece.is_split = end_slot - first_slot > 1;
  piece.scratch_slot = first_slot + (first ? begin_split_idx : 0);
  return piece;
}

}  // namespace tesso
