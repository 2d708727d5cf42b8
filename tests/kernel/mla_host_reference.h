// Host-side pieces shared by the tiling model test and the device harness: random paged
// problems with their plan, and direct double-precision attention.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "tesso_mla/params.h"
#include "tesso_mla/tile_scheduler.h"

namespace mla_ref {

// Builds random paged attention problems together with their partition plan, computes the expected
// answer directly in double precision, and compares a result against it. make_problem turns a Case
// into a Problem that owns the inputs, page table and plan; run_direct reads it through qv and key
// and ignores the plan, so its answer does not depend on how the work was split. expect_close then
// checks another Results laid out in the same index order. Keys have kD columns, and the first kDv
// of them double as the values.
constexpr int kD = 576;
constexpr int kDv = 512;
constexpr int kPage = 64;
constexpr int kBlockM = 64;
constexpr float kInf = std::numeric_limits<float>::infinity();

// The query has query_len * q_heads_per_kv rows for each of the num_heads_k heads. balance is a
// fixed cost added to every sequence's page count when planning.
struct Case {
  std::string name;
  std::vector<int> seqlens;
  int num_partitions;
  int balance;
  int num_heads_k;
  int q_heads_per_kv;
  int query_len;
  bool causal;
};

// Passing through Element leaves a float that Element represents exactly, so code reading 16-bit
// inputs and the double reference start from the same numbers.
template <typename Element>
float round_to(float x) {
  return static_cast<float>(static_cast<Element>(x));
}

struct Problem {
  Case c;
  int batch = 0;
  int seqlen_q = 0;
  int max_blocks = 0;
  int num_pages = 0;
  std::vector<float> q;      // [batch][seqlen_q][heads][kD], packed
  std::vector<float> cache;  // [num_pages][kPage][heads][kD]
  std::vector<int> block_table;  // [batch][max_blocks]
  std::vector<int> plan;         // [num_partitions][8]
  std::vector<int> num_splits;   // [batch + 1], prefix form
  Tesso_fwd_mla_params params{};

  float qv(int b, int r, int h, int col) const {
    return q[((static_cast<size_t>(b) * seqlen_q + r) * c.num_heads_k + h) * kD + col];
  }
  // Looks key j up through the page table: with 64-key pages, j = 130 is slot 2 of the page in
  // table entry 2. j must be below the sequence's length, since entries past its pages hold -1.
  const float* key(int b, int h, int j) const {
    const int page = block_table[b * max_blocks + j / kPage];
    return &cache[((static_cast<size_t>(page) * kPage + j % kPage) * c.num_heads_k + h) * kD];
  }
};

template <typename Element>
Problem make_problem(const Case& c, uint32_t seed) {
  Problem p;
  p.c = c;
  p.batch = static_cast<int>(c.seqlens.size());
  p.seqlen_q = c.query_len * c.q_heads_per_kv;
  std::vector<int> blocks(p.batch);
  int64_t total_cost = 0, max_cost = 0;
  for (int b = 0; b < p.batch; ++b) {
    blocks[b] = tesso::plan_num_blocks(c.seqlens[b], kPage);
    p.max_blocks = std::max(p.max_blocks, blocks[b]);
    p.num_pages += blocks[b];
    total_cost += blocks[b] + c.balance;
    max_cost = std::max<int64_t>(max_cost, blocks[b] + c.balance);
  }
  // Keeps one table column even when every sequence is empty.
  p.max_blocks = std::max(p.max_blocks, 1);
  // One generator feeds queries, cache and page shuffle in that order, so reordering the draws
  // changes the problem a seed produces.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  p.q.resize(static_cast<size_t>(p.batch) * p.seqlen_q * c.num_heads_k * kD);
  for (float& x : p.q) x = round_to<Element>(dist(rng));
  // Pages are scattered through the cache in a random order, with one spare page.
  p.cache.resize(static_cast<size_t>(p.num_pages + 1) * kPage * c.num_heads_k * kD);
  for (float& x : p.cache) x = round_to<Element>(dist(rng));
  std::vector<int> pages(p.num_pages + 1);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), rng);
  p.block_table.assign(static_cast<size_t>(p.batch) * p.max_blocks, -1);
  // next runs on across sequences, so no page is shared and the last shuffled page stays
  // unreferenced.
  for (int b = 0, next = 0; b < p.batch; ++b)
    for (int i = 0; i < blocks[b]; ++i) p.block_table[b * p.max_blocks + i] = pages[next++];

  p.plan.assign(static_cast<size_t>(c.num_partitions) * 8, 0);
  std::vector<int> counts(p.batch);
  const tesso::PlanChoice choice =
      tesso::plan_choice(blocks.data(), p.batch, c.num_partitions, c.balance, total_cost, max_cost);
  const tesso::PlanCursor end = tesso::plan_walk(blocks.data(), p.batch, c.num_partitions, choice.piece_cost,
                                                 choice.budget, choice.whole, p.plan.data(), counts.data());
  // The walk has to get past the last sequence, otherwise some keys would belong to no partition.
  EXPECT_EQ(end.now_idx, p.batch);
  p.num_splits.assign(p.batch + 1, 0);
  // Counts {1, 3, 2} become {0, 1, 4, 6}: sequence b owns splits num_splits[b] up to, but not
  // including, num_splits[b + 1].
  for (int b = 0; b < p.batch; ++b) p.num_splits[b + 1] = p.num_splits[b] + counts[b];

  p.params.batch_size = p.batch;
  p.params.seqlen_q = p.seqlen_q;
  p.params.q_heads_per_kv_head = c.q_heads_per_kv;
  p.params.num_heads = c.num_heads_k;
  p.params.num_partitions = c.num_partitions;
  return p;
}

struct Results {
  std::vector<float> out;  // [batch][seqlen_q][heads][kDv]
  std::vector<float> lse;  // [batch][heads][seqlen_q]
};

// Starting from NaN makes an entry that is never written fail expect_close.
Results nan_results(const Problem& p) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Results r;
  r.out.assign(static_cast<size_t>(p.batch) * p.seqlen_q * p.c.num_heads_k * kDv, nan);
  r.lse.assign(static_cast<size_t>(p.batch) * p.c.num_heads_k * p.seqlen_q, nan);
  return r;
}

// Direct attention in double over the keys each row sees, with the mask written out
// independently of key_visibility.h.
Results run_direct(const Problem& p, float softmax_scale) {
  Results res = nan_results(p);
  const int heads = p.c.num_heads_k;
  std::vector<double> s;
  for (int b = 0; b < p.batch; ++b) {
    const int n = p.c.seqlens[b];
    for (int h = 0; h < heads; ++h) {
      for (int r = 0; r < p.seqlen_q; ++r) {
        const int t = r / p.c.q_heads_per_kv;
        // Row r belongs to token t, and the query tokens are the last query_len keys. With n = 2
        // and query_len = 4, tokens 0 to 3 see 0, 0, 1 and 2 keys.
        const int visible = p.c.causal ? std::clamp(n - p.c.query_len + t + 1, 0, n) : n;
        s.assign(visible, 0.0);
        double m = -INFINITY;
        for (int j = 0; j < visible; ++j) {
          const float* k = p.key(b, h, j);
          double dot = 0;
          for (int col = 0; col < kD; ++col) dot += static_cast<double>(p.qv(b, r, h, col)) * k[col];
          s[j] = dot * softmax_scale;
          // Subtracting the maximum keeps every exponential at or below 1, so large scores cannot
          // overflow; lse adds m back after the log.
          m = std::max(m, s[j]);
        }
        double sum = 0;
        for (int j = 0; j < visible; ++j) sum += std::exp(s[j] - m);
        // lse is indexed head before row, while out is row before head. A row with no visible keys
        // gets -inf here and zeros in out, avoiding 0 / 0.
        res.lse[(static_cast<size_t>(b) * heads + h) * p.seqlen_q + r] =
            visible == 0 ? -kInf : static_cast<float>(m + std::log(sum));
        float* out = &res.out[((static_cast<size_t>(b) * p.seqlen_q + r) * heads + h) * kDv];
        for (int col = 0; col < kDv; ++col) {
          double acc = 0;
          for (int j = 0; j < visible; ++j) acc += std::exp(s[j] - m) * p.key(b, h, j)[col];
          out[col] = visible == 0 ? 0.f : static_cast<float>(acc / sum);
        }
      }
    }
  }
  return res;
}

void expect_close(const Problem& p, const Results& got, const Results& want) {
  int bad_lse = 0, bad_out = 0;
  for (size_t i = 0; i < want.lse.size(); ++i) {
    const float g = got.lse[i], w = want.lse[i];
    // Infinities are compared by equality because inf - inf is NaN. The tolerance is absolute up
    // to magnitude 1 and relative above: 2e-4 for 0.5, 2e-3 for 10.
    const bool ok = std::isinf(w) ? g == w : std::fabs(g - w) <= 2e-4f * std::max(1.f, std::fabs(w));
    if (!ok && bad_lse++ < 5) ADD_FAILURE() << p.c.name << ": lse[" << i << "] = " << g << ", want " << w;
  }
  for (size_t i = 0; i < want.out.size(); ++i) {
    const float g = got.out[i], w = want.out[i];
    // The negated <= also rejects NaN. Only the first five mismatches are printed, but the count
    // covers all of them.
    if (!(std::fabs(g - w) <= 1e-2f + 1e-2f * std::fabs(w)) && bad_out++ < 5)
      ADD_FAILURE() << p.c.name << ": out[" << i << "] = " << g << ", want " << w;
  }
  EXPECT_EQ(bad_lse, 0) << p.c.name;
  EXPECT_EQ(bad_out, 0) << p.c.name;
}

// Problems that cover splitting, empty and partial pages, causal masks and several heads.
inline const std::vector<Case>& cases() {
  // The two-head case has 2 * 40 = 80 query rows, which is one full tile of 64 and 16 rows of a
  // second.
  static const std::vector<Case> kCases = {
      {"one long sequence split four ways", {1000}, 4, 5, 1, 16, 1, false},
      {"empty, one-key, partial and whole pages", {0, 1, 63, 64, 65, 300}, 5, 2, 1, 4, 1, false},
      {"causal multi-token, rows without visible keys", {130, 2, 200, 70}, 3, 1, 1, 8, 4, true},
      {"two KV heads, partial second query tile", {150, 400}, 3, 5, 2, 40, 2, true},
      {"more partitions than work", {10, 5}, 6, 5, 1, 2, 1, false},
      // Partition 1 finishes sequence 1 (its second piece) and takes the first piece of
      // sequence 2, whose split index is 0, not the row's begin_split_idx.
      {"a partition continues one split and starts another", {200, 200, 400, 200}, 3, 1, 1, 4, 1, false},
  };
  return kCases;
}

}  // namespace mla_ref
