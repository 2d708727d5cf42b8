// Invariants of the tile-scheduler walk, compiled for the host, on random batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tesso_mla/tile_scheduler.h"

namespace {

constexpr int kKeyBlock = 64;
constexpr int kBalance = 5;

struct Plan {
  std::vector<int> rows;        // num_partitions x 8
  std::vector<int> num_splits;  // batch_size + 1, prefix form as the kernel writes it
  tesso::PlanCursor end{};
  int64_t total_cost = 0;
  int64_t total_blocks = 0;
  int64_t budget = 0;
  bool whole = false;       // the rule chose the plan that splits nothing
  int piece_cost = kBalance;  // what the chosen walk charges a piece
  int64_t split_budget = 0;  // the split plan's budget, chosen or not
};

Plan make_plan(const std::vector<int>& seqlens, int num_partitions) {
  const int batch = static_cast<int>(seqlens.size());
  std::vector<int> blocks(batch);
  Plan plan;
  int64_t max_cost = 0;
  for (int b = 0; b < batch; ++b) {
    blocks[b] = tesso::plan_num_blocks(seqlens[b], kKeyBlock);
    plan.total_cost += blocks[b] + kBalance;
    plan.total_blocks += blocks[b];
    max_cost = std::max<int64_t>(max_cost, blocks[b] + kBalance);
  }
  plan.rows.assign(static_cast<size_t>(num_partitions) * 8, 0x7eadbeef);
  std::vector<int> pieces(std::max(batch, 1), -7);
  const tesso::PlanChoice choice =
      tesso::plan_choice(blocks.data(), batch, num_partitions, kBalance, plan.total_cost, max_cost);
  plan.budget = choice.budget;
  plan.whole = choice.whole;
  plan.piece_cost = choice.piece_cost;
  plan.split_budget = tesso::plan_budget(blocks.data(), batch, num_partitions, kBalance, plan.total_cost);
  plan.end = tesso::plan_walk(blocks.data(), batch, num_partitions, plan.piece_cost, plan.budget, plan.whole,
                              plan.rows.data(), pieces.data());
  plan.num_splits.assign(batch + 1, 0);
  for (int b = 0; b < batch; ++b) plan.num_splits[b + 1] = plan.num_splits[b] + pieces[b];
  return plan;
}

// Decodes the plan the way the attention and combine kernels read it and checks every
// requirement; returns the cost of the most loaded partition at the plan's piece cost.
int64_t check_plan(const std::vector<int>& seqlens, int num_partitions, const Plan& plan) {
  const int batch = static_cast<int>(seqlens.size());
  EXPECT_EQ(plan.end.now_idx, batch);
  EXPECT_EQ(plan.end.now_block, 0);
  EXPECT_EQ(plan.end.now_n_split_idx, 0);

  std::vector<int> next_block(batch, 0);   // coverage cursor per sequence
  std::vector<int> seen_pieces(batch, 0);
  int64_t worst = 0;
  for (int z = 0; z < num_partitions; ++z) {
    const int* row = &plan.rows[static_cast<size_t>(z) * 8];
    EXPECT_EQ(row[6], 0);
    EXPECT_EQ(row[7], 0);
    const int begin_idx = row[tesso::kPlanBeginIdx];
    const int end_idx = row[tesso::kPlanEndIdx];
    if (end_idx < begin_idx) {
      EXPECT_EQ(row[tesso::kPlanNumBlocks], 0);
      continue;
    }
    EXPECT_GE(begin_idx, 0);
    EXPECT_LT(end_idx, batch);
    int64_t cost = 0;
    int blocks_in_row = 0;
    for (int idx = begin_idx; idx <= end_idx; ++idx) {
      const int n_blocks = tesso::plan_num_blocks(seqlens[idx], kKeyBlock);
      const int first = idx == begin_idx ? row[tesso::kPlanBeginBlock] : 0;
      const int last = idx == end_idx ? row[tesso::kPlanEndBlock] : n_blocks;
      const int split = idx == begin_idx ? row[tesso::kPlanBeginSplitIdx] : 0;
      EXPECT_EQ(first, next_block[idx]) << "sequence " << idx << " row " << z;
      EXPECT_LE(last, n_blocks);
      EXPECT_TRUE(last > first || n_blocks == 0) << "empty piece of a non-empty sequence";
      EXPECT_EQ(split, seen_pieces[idx]) << "split index of sequence " << idx;
      next_block[idx] = last;
      seen_pieces[idx] += 1;
      const int n_split = plan.num_splits[idx + 1] - plan.num_splits[idx];
      if (n_split > 1) {
        const int slot = plan.num_splits[idx] + split;
        EXPECT_LT(slot, batch + num_partitions);
        EXPECT_LT(split, n_split);
      }
      cost += (last - first) + plan.piece_cost;
      blocks_in_row += last - first;
    }
    EXPECT_EQ(row[tesso::kPlanNumBlocks], blocks_in_row);
    worst = std::max(worst, cost);
  }
  EXPECT_EQ(plan.num_splits[0], 0);
  for (int b = 0; b < batch; ++b) {
    EXPECT_EQ(next_block[b], tesso::plan_num_blocks(seqlens[b], kKeyBlock)) << "sequence " << b << " not covered";
    EXPECT_EQ(seen_pieces[b], plan.num_splits[b + 1] - plan.num_splits[b]);
    EXPECT_GE(seen_pieces[b], 1);
    EXPECT_LE(seen_pieces[b], num_partitions);
  }
  EXPECT_LE(plan.num_splits[batch], batch + num_partitions - 1);
  return worst;
}

TEST(PlanWalk, RandomBatchesMeetEveryRequirement) {
  std::mt19937_64 rng(20261220);
  double worst_ratio = 0.0, ratio_sum = 0.0, worst_ratio_big = 0.0, ratio_sum_big = 0.0;
  int cases = 0, cases_big = 0, whole_plans = 0, light_plans = 0;
  int64_t worst_excess = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    // Mix of shapes: tiny batches, full batches, short and long sequences, empty ones.
    std::uniform_int_distribution<int> batch_dist(1, iter % 4 == 0 ? 4095 : 300);
    const int batch = batch_dist(rng);
    const int num_partitions = std::uniform_int_distribution<int>(1, 160)(rng);
    const int max_len = std::vector<int>{0, 1, 64, 700, 8192, 65536}[iter % 6];
    std::uniform_int_distribution<int> len_dist(0, max_len);
    std::vector<int> seqlens(batch);
    for (int& s : seqlens) s = (rng() % 8 == 0) ? 0 : len_dist(rng);
    const Plan plan = make_plan(seqlens, num_partitions);
    const int64_t worst = check_plan(seqlens, num_partitions, plan);
    // The ideal cost at the piece cost the plan was walked with.
    const int64_t ideal = tesso::plan_ideal_cost(
        plan.total_blocks + static_cast<int64_t>(plan.piece_cost) * batch, num_partitions);
    ASSERT_LE(worst, plan.budget) << "batch " << batch << " partitions " << num_partitions;
    std::vector<int> blocks(batch);
    for (int b = 0; b < batch; ++b) blocks[b] = tesso::plan_num_blocks(seqlens[b], kKeyBlock);
    if (plan.whole) {
      // Enough partitions, no sequence split, within twice the split budget, the smallest such
      // budget, and no partition above twice the mean blocks.
      ASSERT_GE(num_partitions, tesso::kWholePlanMinPartitions);
      ASSERT_EQ(plan.num_splits[batch], batch) << "batch " << batch << " partitions " << num_partitions;
      ASSERT_LE(plan.budget, 2 * plan.split_budget);
      ASSERT_FALSE(tesso::plan_whole_fits(blocks.data(), batch, num_partitions, kBalance, plan.budget - 1))
          << "a smaller whole budget fits: batch " << batch << " partitions " << num_partitions;
      int max_blocks = 0;
      for (int z = 0; z < num_partitions; ++z)
        max_blocks = std::max(max_blocks, plan.rows[z * 8 + tesso::kPlanNumBlocks]);
      ASSERT_LE(max_blocks, 2 * tesso::plan_ideal_cost(plan.total_blocks, num_partitions));
      ++whole_plans;
    } else {
      // The smallest budget from ideal to ideal + the piece cost that fits, and no partition
      // above it; the light walk charges ceil(C / 2).
      const int c = plan.piece_cost;
      ASSERT_TRUE(c == kBalance || c == tesso::plan_light_cost(kBalance));
      light_plans += c != kBalance ? 1 : 0;
      ASSERT_LE(plan.budget, ideal + c) << "batch " << batch << " partitions " << num_partitions;
      if (plan.budget > ideal) {
        ASSERT_GT(tesso::plan_partitions_for_budget(blocks.data(), batch, c, plan.budget - 1, num_partitions),
                  num_partitions)
            << "a smaller budget fits: batch " << batch << " partitions " << num_partitions;
      }
    }
    const double ratio = static_cast<double>(worst) / static_cast<double>(ideal);
    worst_ratio = std::max(worst_ratio, ratio);
    ratio_sum += ratio;
    ++cases;
    worst_excess = std::max(worst_excess, worst - ideal);
    if (ideal >= 10 * kBalance) {  // partitions with real work, where the ratio is meaningful
      worst_ratio_big = std::max(worst_ratio_big, ratio);
      ratio_sum_big += ratio;
      ++cases_big;
    }
    if (HasFailure()) break;
  }
  std::printf("most-loaded / ideal over %d batches (%d whole plans, %d light): worst %.4f, mean %.4f; "
              "worst excess %lld\n",
              cases, whole_plans, light_plans, worst_ratio, ratio_sum / cases, static_cast<long long>(worst_excess));
  EXPECT_GT(whole_plans, 0) << "no random batch took the whole plan";
  EXPECT_GT(light_plans, 0) << "no random batch took the light plan";
  if (cases_big > 0)
    std::printf("  batches with ideal >= %d: %d, worst %.4f, mean %.4f\n", 10 * kBalance, cases_big,
                worst_ratio_big, ratio_sum_big / cases_big);
}

TEST(PlanWalk, EdgeCases) {
  struct Case {
    std::vector<int> seqlens;
    int num_partitions;
  };
  const std::vector<Case> cases = {
      {{0}, 1},                       // one empty sequence
      {{0, 0, 0}, 160},               // only empty sequences, many partitions
      {{1}, 160},                     // one key, many partitions
      {{65536}, 160},                 // one long sequence split many ways
      {{65536}, 1},                   // one partition takes everything
      {{63, 64, 65, 0, 129}, 3},      // partial last pages
      {std::vector<int>(4095, 64), 132},
      {std::vector<int>(4095, 0), 7},
  };
  for (const Case& c : cases) {
    const Plan plan = make_plan(c.seqlens, c.num_partitions);
    const int64_t worst = check_plan(c.seqlens, c.num_partitions, plan);
    EXPECT_LE(worst, plan.budget);
    if (!plan.whole) {
      const int64_t total = plan.total_blocks + static_cast<int64_t>(plan.piece_cost) * c.seqlens.size();
      EXPECT_LE(plan.budget, tesso::plan_ideal_cost(total, c.num_partitions) + plan.piece_cost);
    }
  }
}

TEST(PlanWalk, LongSequenceIsSplitAcrossPartitions) {
  // 4096 keys = 64 blocks over 4 partitions: every partition gets a share, one split each.
  const Plan plan = make_plan({4096}, 4);
  EXPECT_EQ(plan.num_splits[1], 4);
  for (int z = 0; z < 4; ++z) {
    EXPECT_EQ(plan.rows[z * 8 + tesso::kPlanBeginIdx], 0);
    EXPECT_EQ(plan.rows[z * 8 + tesso::kPlanEndIdx], 0);
    EXPECT_EQ(plan.rows[z * 8 + tesso::kPlanBeginSplitIdx], z);
  }
  // ideal = ceil((64 + 5) / 4) = 18; budgets 18 to 20 leave blocks for a fifth partition, 21
  // fits: four pieces of 16 (ideal + C = 23 would cut 18, 18, 18 and 10).
  EXPECT_EQ(plan.budget, 21);
  EXPECT_EQ(plan.rows[0 * 8 + tesso::kPlanEndBlock], 16);
  EXPECT_EQ(plan.rows[1 * 8 + tesso::kPlanEndBlock], 32);
  EXPECT_EQ(plan.rows[2 * 8 + tesso::kPlanEndBlock], 48);
  EXPECT_EQ(plan.rows[3 * 8 + tesso::kPlanEndBlock], 64);
}

TEST(PlanWalk, EqualSequencesAreSplitEvenlyOrKeptWhole) {
  // 16 sequences of 16 blocks over 33 partitions: two pieces of 8 blocks each, one partition
  // left empty. Over 64 partitions or more the whole plan keeps them on half the partitions:
  // 32 sequences over 66 and 64 over 132, one per partition. 64 sequences over 66 or 33
  // partitions stay whole under either plan, one or two per partition.
  struct Case {
    int batch, num_partitions, pieces, blocks_per_row;
  };
  for (const Case& c : {Case{16, 33, 32, 8}, Case{32, 66, 32, 16}, Case{64, 132, 64, 16}, Case{64, 66, 64, 16},
                        Case{64, 33, 64, 32}}) {
    const std::vector<int> seqlens(c.batch, 1024);
    const Plan plan = make_plan(seqlens, c.num_partitions);
    check_plan(seqlens, c.num_partitions, plan);
    EXPECT_EQ(plan.num_splits[c.batch], c.pieces) << c.batch << " over " << c.num_partitions;
    int busy = 0;
    for (int z = 0; z < c.num_partitions; ++z) {
      const int blocks = plan.rows[z * 8 + tesso::kPlanNumBlocks];
      if (blocks == 0) continue;
      ++busy;
      EXPECT_EQ(blocks, c.blocks_per_row) << c.batch << " over " << c.num_partitions << ", row " << z;
    }
    EXPECT_EQ(busy, 16 * c.batch / c.blocks_per_row);
  }
}

TEST(PlanWalk, AnUnevenBatchIsSplitEvenOverManyPartitions) {
  // 64 sequences of 16 blocks over 132 partitions stay whole, one per partition. Make the first
  // one 32 blocks long and the whole plan would hold 32 blocks in one partition against a mean
  // of 8: the split plan is made instead.
  std::vector<int> seqlens(64, 1024);
  Plan plan = make_plan(seqlens, 132);
  check_plan(seqlens, 132, plan);
  EXPECT_TRUE(plan.whole);
  EXPECT_EQ(plan.num_splits[64], 64);
  seqlens[0] = 2048;
  plan = make_plan(seqlens, 132);
  check_plan(seqlens, 132, plan);
  EXPECT_FALSE(plan.whole);
  EXPECT_GT(plan.num_splits[64], 64);
}

TEST(PlanWalk, TheLightPlanFillsIdlePartitionsWithoutCuttingWholeSequences) {
  // 20480 + 5 x 2048 keys (320 + 5 x 32 blocks). Over 33 partitions the split plan (C = 5)
  // fills 30 with 16 blocks and leaves 3 idle; the light plan uses all 33, at most 15 blocks in
  // a partition of one piece and 12 in one of two. Over 16 partitions the split plan keeps the
  // short sequences whole (32 blocks each, like seq 0's pieces), which the light plan would cut:
  // the split plan stays.
  struct Case {
    int num_partitions;
    bool light;
    int busy, max_one_piece, max_two_pieces, split_sequences;
  };
  std::vector<int> seqlens(6, 2048);
  seqlens[0] = 20480;
  for (const Case& c : {Case{33, true, 33, 15, 12, 6}, Case{16, false, 15, 32, 0, 1}}) {
    const Plan plan = make_plan(seqlens, c.num_partitions);
    check_plan(seqlens, c.num_partitions, plan);
    EXPECT_EQ(plan.piece_cost, c.light ? tesso::plan_light_cost(kBalance) : kBalance) << c.num_partitions;
    int busy = 0, max_one = 0, max_two = 0;
    for (int z = 0; z < c.num_partitions; ++z) {
      const int* row = &plan.rows[static_cast<size_t>(z) * 8];
      if (row[tesso::kPlanEndIdx] < row[tesso::kPlanBeginIdx]) continue;
      ++busy;
      const int pieces = row[tesso::kPlanEndIdx] - row[tesso::kPlanBeginIdx] + 1;
      ASSERT_LE(pieces, 2) << "row " << z;
      int& max = pieces == 1 ? max_one : max_two;
      max = std::max(max, row[tesso::kPlanNumBlocks]);
    }
    int split_sequences = 0;
    for (int b = 0; b < 6; ++b) split_sequences += plan.num_splits[b + 1] - plan.num_splits[b] > 1 ? 1 : 0;
    EXPECT_EQ(busy, c.busy) << c.num_partitions;
    EXPECT_EQ(max_one, c.max_one_piece) << c.num_partitions;
    EXPECT_EQ(max_two, c.max_two_pieces) << c.num_partitions;
    EXPECT_EQ(split_sequences, c.split_sequences) << c.num_partitions;
  }
}

TEST(PlanWalk, NoPartitionsLeavesTheWalkAtTheStart) {
  // A plan without rows cannot cover a batch; the kernel's check reports it.
  const Plan plan = make_plan({100, 200}, 0);
  EXPECT_EQ(plan.end.now_idx, 0);
}

}  // namespace
