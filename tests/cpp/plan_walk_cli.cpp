// Prints the plan the host-compiled walk makes, in the layout the metadata kernel writes.
// stdin: num_partitions batch_size seqlen...; stdout: the plan rows' words, then num_splits.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tesso_mla/tile_scheduler.h"

int main() {
  int num_partitions = 0, batch = 0;
  if (std::scanf("%d %d", &num_partitions, &batch) != 2 || num_partitions < 0 || batch < 0) return 2;
  std::vector<int> blocks(batch);
  int64_t cost = 0, max_cost = 0;
  for (int b = 0; b < batch; ++b) {
    int len = 0;
    if (std::scanf("%d", &len) != 1) return 2;
    blocks[b] = tesso::plan_num_blocks(len, 64);
    cost += blocks[b] + 5;
    max_cost = std::max<int64_t>(max_cost, blocks[b] + 5);
  }
  std::vector<int> rows(static_cast<size_t>(num_partitions) * 8);
  std::vector<int> pieces(batch > 0 ? batch : 1);
  const tesso::PlanChoice choice = tesso::plan_choice(blocks.data(), batch, num_partitions, 5, cost, max_cost);
  tesso::plan_walk(blocks.data(), batch, num_partitions, choice.piece_cost, choice.budget, choice.whole, rows.data(),
                   pieces.data());
  for (int w : rows) std::printf("%d ", w);
  std::printf("\n0");
  int running = 0;
  for (int b = 0; b < batch; ++b) std::printf(" %d", running += pieces[b]);
  std::printf("\n");
  return 0;
}
