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

TESSO_HOST_DEVICE inline PlanPiece plan_piece(const int* plan_row, const int* num_splits,
                                              const int* seqlens_k, int key_block_size, int idx) {
  PlanPiece piece;
  piece.idx = idx;
  piece.seqlen_k = seqlens_k[idx];
  const bool first = idx == plan_row[kPlanBeginIdx];
  const bool last = idx == plan_row[kPlanEndIdx];
  piece.block_begin = first ? plan_row[kPlanBeginBlock] : 0;
  piece.block_end = last ? plan_row[kPlanEndBlock] : plan_num_blocks(piece.seqlen_k, key_block_size);
  const int split_idx = first ? plan_row[kPlanBeginSplitIdx] : 0;
  piece.is_split = num_splits[idx + 1] - num_splits[idx] > 1;
  piece.scratch_slot = num_splits[idx] + split_idx;
  return piece;
}

}  // namespace tesso
