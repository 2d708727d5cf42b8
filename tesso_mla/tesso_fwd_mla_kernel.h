// Split-KV MLA decode over a paged cache on sm_90a: the attention kernel, the combine kernel
// and their launchers.
//
// Attention block (query tile x, head y, partition z): walks the pieces of plan row z. For
// each piece it streams the piece's key pages through two shared-memory buffers with
// cp.async. The two warpgroups share the score product: warpgroup 0 owns keys 0..31 of every
// page, warpgroup 1 keys 32..63, and each computes S = Q K^T for its keys as one SS wgmma
// group (36 k-steps). Output columns are split: warpgroup w accumulates O[:, 256 w : 256 w +
// 256] over all 64 keys with RS wgmma (P from registers), in two products per page (keys
// 0..31, then 32..63). The tensor cores take a page's work in this order: both first output
// products, warpgroup 0's scores of the next page, its second output product, warpgroup 1's
// scores of the next page, its second output product. So warpgroup 1's softmax runs while
// the first products and the next scores are computed, and warpgroup 0's while its second
// product and warpgroup 1's next scores are.
// Copies into a page buffer are split by key rows: rows 0..31 take the page after next once
// a warpgroup's first output product is done, rows 32..63 take the next page once its second
// one is; each warpgroup copies the columns its own products read (warpgroup 1 also the rope
// columns, which only the scores read), so every copy has about a page to land. Pages go to L2
// three ahead (bulk prefetch). A piece's first page is copied and scored in two column groups,
// and its Q tile and first two pages are brought into L2 before they are copied. During a
// piece's last page the next piece's first page is copied in as the page after the last,
// its Q tile once the last scores are done and its second page's first rows during the
// output, whose second half overlaps the next piece's first scores. Per page:
//   warpgroup 0  waits for all its MMA groups (its scores, its previous second product) and
//                copies its columns of the next page's rows 32..63; takes a copy of the
//                scores, scale + mask, new exponent offsets (published at once: kFactorsReady),
//                exponentials (with its output rescale in between when they moved), P rounded
//                to Element, P to shared memory (stmatrix, kProbsLowReady), O += P V for keys
//                0..31; once the next page's rows 0..31 have landed (its copies, then
//                kNextPageReady for warpgroup 1's) issues its scores of that page; once its
//                first product is done copies its columns of the page after next's rows 0..31;
//                waits for warpgroup 1's P (kProbsHighReady), adopts its offsets should they
//                have moved (rare), loads that P (ldmatrix) and issues O += P V for keys
//                32..63, then arrives on kFirstScoresIssued.
//   warpgroup 1  waits for all its MMA groups, arrives on kNextPageReady once its copies of the
//                next page's rows 0..31 have landed and copies its columns of that page's rows
//                32..63; adopts warpgroup 0's offsets and rescales its output with the same
//                factors; loads warpgroup 0's P and issues O += P V for keys 0..31; the
//                softmax of keys 32..63 as above (P to shared memory, offsets and whether they
//                moved to kStatsMovedHigh, kProbsHighReady); once its first product is done
//                copies its columns of the page after next's rows 0..31; once warpgroup 0's
//                second product is issued (kFirstScoresIssued) and the next page's rows 32..63
//                have landed issues its scores of that page, then O += P V for keys 32..63.
// No MMA group is in flight across the page loop's back edge, and no block barrier is taken
// per page. Both warpgroups keep the same exponent offsets, so their running sums (each over
// its own keys) and output halves share one scale; the sums are added at the end of the piece.
// V is the key tile read transposed (the first 512 columns of each key row), so no separate
// value copy exists. On the last page the two warpgroups exchange their row sums
// (kSumsReady) while the last output products run; then each normalises and writes its half of
// the output in two halves, final (Element) when the sequence has one piece, else float into
// the piece's scratch slot; warpgroup 0 writes the LSE.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cuda_runtime.h>

#include <cute/tensor.hpp>
#include <cutlass/cutlass.h>
#include <cutlass/numeric_types.h>

#include "tesso_mla/params.h"
#include "tesso_mla/runtime_checks.h"
#include "tesso_mla/tile_scheduler.h"
#include "tesso_mla/kernel/kernel_traits.h"
#include "tesso_mla/kernel/named_barriers.h"
#include "tesso_mla/kernel/paired_loads.h"
#include "tesso_mla/kernel/plan_piece.h"
#include "tesso_mla/kernel/tile_loader.h"
#include "tesso_mla/kernel/key_visibility.h"
#include "tesso_mla/kernel/mask.h"
#include "tesso_mla/kernel/mainloop.h"
#include "tesso_mla/kernel/row_values.h"
#include "tesso_mla/kernel/softmax.h"
#include "tesso_mla/kernel/epilogue.h"
#include "tesso_mla/kernel/combine.h"
#include "tesso_mla/kernel/grid_dependency.h"

namespace tesso {

// Dynamic shared memory of the attention kernel: one SharedStorageMLA. The kernel declares no
// static shared variables, so the dynamic window starts at the block's shared base, which is
// 1024-byte aligned as the 128-byte swizzle needs. (Declaring 1024 here would make every kernel
// of the unit, the combine kernels included, reserve 1024 bytes of static shared memory.)
extern __shared__ __align__(16) char shared_memory[];

constexpr int kMlaSharedMemoryBytes = 230400;

// 64-column blocks of the Q tile and first page that a piece copies (and scores) first.
constexpr int kFirstCopyColBlocks = 6;

// Where a piece's tiles come from: its first page goes to page buffer buf0; preloaded says
// the previous piece already copied its Q tile, its first page and its second page's rows
// 0..31, waited for them and issued the first page's scores; next_idx is the plan's next
// sequence (-1 if none), whose tiles this piece copies in during its last page and output, so
// that they land while this piece finishes, and whose first scores it issues between the two
// halves of its output. first_page, when first_page_known, is the cache page of the piece's
// first key block, already read, and second_page, when second_page_known, that of its second.
struct PieceTiles {
  int buf0;
  bool preloaded;
  int next_idx;
  bool first_page_known;
  int first_page;
  bool second_page_known;
  int second_page;
  // The kernel's entry prefetched the piece's Q tile into L2 and copied its first
  // kFirstCopyColBlocks column blocks (committed as a group of their own).
  bool q_early;
};

// The Q tile of sequence idx for the query tile starting at packed row row0 and head head.
template <typename Element>
__device__ __forceinline__ const Element* q_tile_of(const Tesso_fwd_mla_params& params, int idx, int row0, int head) {
  return static_cast<const Element*>(params.q_ptr) + static_cast<int64_t>(idx) * params.q_batch_stride +
         static_cast<int64_t>(row0) * params.q_row_stride + static_cast<int64_t>(head) * params.q_head_stride;
}

// One piece: key blocks [piece.block_begin, piece.block_end) of sequence piece.idx for the
// query tile starting at packed row dst.row0 and head dst.head. tSrS is the warpgroup's score
// accumulator, in flight from one piece into the next when the next one's tiles are preloaded.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage, typename TensorS>
__device__ __forceinline__ void attend_piece(const Tesso_fwd_mla_params& params, SharedStorage& storage,
                                             const int* plan_row, const PlanPiece& piece, const PieceOutput& dst,
                                             const PieceTiles& tiles, TensorS& tSrS) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  using BlockM = Int<Kernel_traits::kBlockM>;
  using BlockN = Int<Kernel_traits::kBlockN>;
  using HalfN = Int<Kernel_traits::kBlockNHalf>;
  using HalfV = Int<Kernel_traits::kHeadDimVHalf>;
  using HeadDim = Int<Kernel_traits::kHeadDim>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kBlockNHalf = Kernel_traits::kBlockNHalf;
  constexpr int kNThreads = Kernel_traits::kNThreads;
  constexpr int kWgThreads = Kernel_traits::kWarpgroupThreads;

  const int wg = cutlass::canonical_warp_group_idx();
  const int wg_thread = threadIdx.x % kWgThreads;
  const int warp = wg_thread / 32;
  const int lane = threadIdx.x % 32;
  // This thread's row slots of the statistics arrays, and whether it writes them.
  float* const row_stats = row_slot_of(storage.smem_stats, wg_thread);
  const bool row_writer = wg_thread % 4 == 0;

  typename Kernel_traits::TiledMmaS mma_s;
  typename Kernel_traits::TiledMmaO mma_o;
  auto thr_s = mma_s.get_thread_slice(wg_thread);
  auto thr_o = mma_o.get_thread_slice(wg_thread);

  Tensor sQ = make_tensor(make_smem_ptr(storage.smem_q), typename Kernel_traits::SmemLayoutQ{});
  Tensor tSrQ = thr_s.partition_fragment_A(sQ);
  Tensor tScS = thr_s.partition_C(make_identity_tensor(Shape<BlockM, HalfN>{}));
  Tensor tOcO = thr_o.partition_C(make_identity_tensor(Shape<BlockM, HalfV>{}));
  Tensor tOrO = partition_fragment_C(mma_o, Shape<BlockM, HalfV>{});

  OnlineSoftmax softmax;
  softmax.reset();

  const Element* k_head = static_cast<const Element*>(params.k_ptr) +
                          static_cast<int64_t>(dst.head) * params.k_head_stride;
  // The block-table row of sequence idx; row 0 of cache page page_id, and how many rows of key
  // block blk are keys of a sequence of seqlen_k keys.
  auto table_of = [&](int idx) {
    return params.block_table_ptr + static_cast<int64_t>(idx) * params.block_table_batch_stride;
  };
  auto page_at = [&](int page_id) { return k_head + static_cast<int64_t>(page_id) * params.k_batch_stride; };
  auto rows_of = [&](int seqlen_k, int blk) { return min(kBlockN, seqlen_k - blk * kBlockN); };
  const int* block_table = table_of(piece.idx);
  auto page_base = [&](int blk) { return page_at(block_table[blk]); };
  auto page_rows = [&](int blk) { return rows_of(piece.seqlen_k, blk); };

  const int q_rows = min(Kernel_traits::kBlockM, params.seqlen_q - dst.row0);
  // Copies into a page buffer are split by key rows: rows 0..31 are free once both first output
  // products of the buffer's page are done, rows 32..63 once the second ones are. Each
  // warpgroup copies the columns that its own output product reads (warpgroup 1 also the rope
  // columns, which only the scores read), so it needs only its own MMA waits before copying.
  constexpr int kVColBlocks = Kernel_traits::kHeadDimVHalf / 64;  // 64-column blocks per half
  constexpr int kColBlocks = Kernel_traits::kHeadDim / 64;
  auto copy_rows = [&](auto half, Element* buffer, int page_id, int valid_rows) {
    constexpr int kRow0 = decltype(half)::value * kBlockNHalf;
    if (wg == 0) {
      load_tile_async<Kernel_traits, kWgThreads, 0, kVColBlocks, kRow0, kRow0 + kBlockNHalf>(
          buffer, page_at(page_id), params.k_row_stride, valid_rows, wg_thread);
    } else {
      load_tile_async<Kernel_traits, kWgThreads, kVColBlocks, kColBlocks, kRow0, kRow0 + kBlockNHalf>(
          buffer, page_at(page_id), params.k_row_stride, valid_rows, wg_thread);
    }
  };
  // The next piece and the cache pages of its first two key blocks. When both pieces have
  // pages, the next one's first page is copied in as this piece's key block block_end would
  // be (into the buffer after the last page's), its Q tile once the last scores are done and
  // its second page's rows 0..31 once the last output products are done; its first scores are
  // issued between the two halves of this piece's output.
  const bool has_pages = piece.block_begin < piece.block_end;
  PlanPiece next{};
  int next_first_page = 0, next_second_page = 0;
  if (has_pages && tiles.next_idx >= 0) {
    next = plan_piece(plan_row, params.num_splits_ptr, params.seqlens_k_ptr, kBlockN, tiles.next_idx);
    const int* next_table = table_of(next.idx);
    if (next.block_begin < next.block_end) next_first_page = next_table[next.block_begin];
    if (next.block_begin + 1 < next.block_end) next_second_page = next_table[next.block_begin + 1];
  }
  const bool preload_next = has_pages && next.block_begin < next.block_end;
  // Key block k of the piece, or the next piece's first page at k == block_end: whether it is
  // copied in, its cache page and its rows.
  auto ahead_exists = [&](int k) { return k < piece.block_end || (k == piece.block_end && preload_next); };
  auto ahead_page = [&](int k) { return k < piece.block_end ? block_table[k] : next_first_page; };
  auto ahead_rows = [&](int k) {
    return k < piece.block_end ? page_rows(k) : rows_of(next.seqlen_k, next.block_begin);
  };
  // A preloaded piece's first page has landed and its first scores are in flight; any other
  // piece with pages loads and scores its first page here.
  const bool load_first_page = has_pages && !tiles.preloaded;
  // The cache page that follows the first one (what ahead_page gives at block_begin + 1).
  auto page_after_first = [&] {
    return tiles.second_page_known ? tiles.second_page : ahead_page(piece.block_begin + 1);
  };
  // A Q tile copied at the entry for a piece without pages lands before the next piece's
  // copies reuse its buffer.
  if (tiles.q_early && !has_pages) cute::cp_async_wait<0>();
  if (load_first_page) {
    // The block-table reads are issued first and the Q copies meanwhile, so that the page
    // copies wait for one table read rather than for it behind the Q tile.
    const Element* first_page = tiles.first_page_known ? page_at(tiles.first_page) : page_base(piece.block_begin);
    const bool two_pages = piece.block_begin + 1 < piece.block_end;
    const Element* second_page = two_pages ? page_at(page_after_first()) : nullptr;
    // The tiles go to L2 first: their copies then hold the SM's bytes in flight for a DRAM
    // round trip only until the prefetches' fills return, and for L2 round trips after that.
    const Element* q_tile = q_tile_of<Element>(params, piece.idx, dst.row0, dst.head);
    if (!tiles.q_early) prefetch_tile_l2<Kernel_traits>(q_tile, params.q_row_stride, q_rows, threadIdx.x);
    prefetch_tile_l2<Kernel_traits>(first_page, params.k_row_stride, page_rows(piece.block_begin),
                                    threadIdx.x - kBlockN);
    // The first column blocks of both tiles are copied first and committed as their own group
    // (the Q tile's are in the group before it when the kernel's entry copied them), so that the
    // scores over them are computed while the rest lands.
    if (!tiles.q_early) {
      load_tile_async<Kernel_traits, kNThreads, 0, kFirstCopyColBlocks>(storage.smem_q, q_tile, params.q_row_stride,
                                                                       q_rows, threadIdx.x);
    }
    load_tile_async<Kernel_traits, kNThreads, 0, kFirstCopyColBlocks>(
        storage.smem_k[tiles.buf0], first_page, params.k_row_stride, page_rows(piece.block_begin), threadIdx.x);
    cp_async_fence();
    load_tile_async<Kernel_traits, kNThreads, kFirstCopyColBlocks>(storage.smem_q, q_tile, params.q_row_stride,
                                                                  q_rows, threadIdx.x);
    load_tile_async<Kernel_traits, kNThreads, kFirstCopyColBlocks>(
        storage.smem_k[tiles.buf0], first_page, params.k_row_stride, page_rows(piece.block_begin), threadIdx.x);
    cp_async_fence();
    // Rows 0..31 of the second page, as the first page's predecessor would have copied them
    // (a preloaded piece's were copied by the previous piece; a piece of one page copies
    // those of the next piece's first page).
    if (ahead_exists(piece.block_begin + 1)) {
      copy_rows(_0{}, storage.smem_k[tiles.buf0 ^ 1], page_after_first(), ahead_rows(piece.block_begin + 1));
    }
    if (two_pages) {
      prefetch_tile_l2<Kernel_traits>(second_page, params.k_row_stride, page_rows(piece.block_begin + 1),
                                      threadIdx.x);
    }
  }
  // Cleared once the copies are on their way, and pinned to registers before any MMA is
  // issued, so that no zero moves into the accumulators land while an MMA group is in flight
  // (ptxas would inject waits for them).
  clear(tOrO);
  warpgroup_fence_operand(tOrO);
  if (load_first_page) {
    cp_async_fence();
    wait_tiles_for_mma<2>();
    __syncthreads();
  }

  int key_end[kAccRowSlots];
  CUTE_UNROLL
  for (int r = 0; r < kAccRowSlots; ++r) {
    key_end[r] = visible_key_end<Is_causal>(params, dst.row0 + acc_row(wg_thread, r), piece.seqlen_k);
  }
  // Tiles ending at or before this key are visible to every row of the tile (row 0 sees the
  // fewest keys); their scores skip the mask and are scaled inside the exponent.
  const int all_rows_key_end =
      params.softmax_scale_log2 > 0.f ? visible_key_end<Is_causal>(params, dst.row0, piece.seqlen_k) : 0;

  // Each warpgroup scores half of every page: warpgroup 0 keys 0..31, warpgroup 1 keys 32..63,
  // each as one MMA group issued during the previous page (a piece's first page: here, in two
  // groups, warpgroup 0's first each time: kFirstScoresIssued). Two rules keep ptxas from
  // serialising every warpgroup MMA of the kernel (one wait after each): what is in flight
  // where paths join is retired by wait<0> (wait<1> only in straight-line code), and the
  // softmax works on a copy of the scores. Key block block_end is the next piece's first page,
  // in the buffer after this piece's last.
  constexpr int kKSteps = cute::size<2>(decltype(tSrQ){});
  // k-steps [kKBegin, kKEnd) of the scores of key block blk, or all of them, as one MMA group.
  auto issue_scores = [&](int blk, auto k_begin, auto k_end) {
    Tensor sK = make_tensor(make_smem_ptr(storage.smem_k[(tiles.buf0 + blk - piece.block_begin) & 1]),
                            typename Kernel_traits::SmemLayoutK{});
    Tensor tSrK = thr_s.partition_fragment_B(local_tile(sK, Shape<HalfN, HeadDim>{}, make_coord(wg, _0{})));
    constexpr int kTileRows = Kernel_traits::kBlockM;
    static_assert(Kernel_traits::kBlockM == Kernel_traits::kBlockN, "Q and key tiles share the k-step offsets");
    issue_gemm_scores<Element, kKSteps, kTileRows, decltype(k_begin)::value, decltype(k_end)::value>(
        tSrQ(0, 0, 0), tSrK(0, 0, 0), tSrS);
  };
  auto issue_all_scores = [&](int blk) { issue_scores(blk, Int<0>{}, Int<kKSteps>{}); };
  if (load_first_page) {
    // The scores over the first column blocks, then, once the rest has landed, over the rest.
    constexpr int kFirstKSteps = kFirstCopyColBlocks * 64 / 16;
    if (wg == 1) named_barrier_sync<kNThreads>(MlaBarrier::kFirstScoresIssued);
    issue_scores(piece.block_begin, Int<0>{}, Int<kFirstKSteps>{});
    if (wg == 0) named_barrier_arrive<kNThreads>(MlaBarrier::kFirstScoresIssued);
    wait_tiles_for_mma<1>();
    __syncthreads();
    if (wg == 1) named_barrier_sync<kNThreads>(MlaBarrier::kFirstScoresIssued);
    issue_scores(piece.block_begin, Int<kFirstKSteps>{}, Int<kKSteps>{});
    if (wg == 0) named_barrier_arrive<kNThreads>(MlaBarrier::kFirstScoresIssued);
  }
  // Scales (and masks, where some row does not see every key) the scores of keys
  // [key0, key0 + 32); returns the scale still to apply inside the exponent.
  auto prepare_scores = [&](auto& scores, int key0) {
    if (key0 + kBlockNHalf <= all_rows_key_end) return params.softmax_scale_log2;
    scale_and_mask_scores(scores, tScS, key0, key_end, params.softmax_scale_log2);
    return 1.f;
  };

  // The cache page of the key block after the current one, read a page ahead.
  int next_page = 0;
  if (has_pages && ahead_exists(piece.block_begin + 1)) next_page = page_after_first();
  // A preloaded piece's second page's rows 0..31 were copied by the previous piece, once its
  // last output products were done. A preloaded piece of one page copies those of the next
  // piece's first page here.
  if (tiles.preloaded) {
    if (piece.block_begin + 1 == piece.block_end && ahead_exists(piece.block_end)) {
      copy_rows(_0{}, storage.smem_k[tiles.buf0 ^ 1], next_page, ahead_rows(piece.block_end));
    }
    cp_async_fence();
  }
  // Each warpgroup holds the sums of its own keys; both take the whole sums, published on a
  // piece's last page and exchanged through kSumsReady (for a piece without pages, after it).
  // Warpgroup 0's slots hold the last page's moved flag until all its warps have read it.
  auto publish_piece_sums = [&] {
    float sums[kAccRowSlots];
    softmax.quad_sums(sums);
    if (wg == 0) named_barrier_sync<kWgThreads>(MlaBarrier::kFirstHalfWarpgroup);
    publish_row_values(row_stats + (wg == 0 ? kStatsSumsLow : kStatsSumsHigh), row_writer, sums);
    named_barrier_sync<kNThreads>(MlaBarrier::kSumsReady);
  };
  // The tensor cores take each page's work in this order: the first output products (keys
  // 0..31, both warpgroups), warpgroup 0's scores of the next page, its second output product
  // (keys 32..63), warpgroup 1's scores of the next page, its second output product. Each
  // softmax then has a score group and an output product, or two output products, of time. No
  // MMA group is in flight across the loop's back edge: each warpgroup waits for all of its
  // groups at the top of a page. Every thread commits two copy groups per page (empty ones
  // where nothing is copied), so wait<1> always leaves exactly the latest in flight (on the last
  // page warpgroup 1 also commits the next piece's Q tile; no wait<1> follows it).
  for (int blk = piece.block_begin; blk < piece.block_end; ++blk) {
    const int buf = (tiles.buf0 + blk - piece.block_begin) & 1;
    const bool has_next = blk + 1 < piece.block_end;
    const bool copy_next = ahead_exists(blk + 1);
    const bool copy_after_next = ahead_exists(blk + 2);
    // The output is still zero on the first page: nothing to rescale.
    const bool first_page = blk == piece.block_begin;
    Element* page = storage.smem_k[buf];
    Element* other = storage.smem_k[buf ^ 1];
    Tensor sV = make_tensor(make_smem_ptr(page), typename Kernel_traits::SmemLayoutV{});
    Tensor tOrV = thr_o.partition_fragment_B(local_tile(sV, Shape<HalfV, BlockN>{}, make_coord(wg, _0{})));
    Tensor tOrP = make_tensor<Element>(partition_shape_A(mma_o, Shape<BlockM, BlockN>{}));
    float rescale[kAccRowSlots];
    const int after_next_page = copy_after_next ? ahead_page(blk + 2) : 0;
    // This page's scores and the previous page's second output product are done.
    wait_mma_groups<0>(tSrS);
    wait_output<0>(tOrP, tOrO);
    if (wg == 0) {
      // Rows 32..63 of the next page, into the buffer whose page's second output products
      // are done (every warp of the warpgroup is past its wait first).
      if (copy_next) {
        if (!first_page) named_barrier_sync<kWgThreads>(MlaBarrier::kFirstHalfWarpgroup);
        copy_rows(_1{}, other, next_page, ahead_rows(blk + 1));
      }
      cp_async_fence();
      // Keys 0..31: new exponent offsets, published at once.
      Tensor tSrP = make_fragment_like(tSrS);
      cute::copy(tSrS, tSrP);
      const float scale = prepare_scores(tSrP, blk * kBlockN);
      softmax.begin_tile(tSrP, scale, rescale);
      publish_row_values(row_stats + kStatsOffsetLow, row_writer, softmax.row_max);
      named_barrier_arrive<kNThreads>(MlaBarrier::kFactorsReady);
      if (first_page || unit_factors(rescale)) {
        softmax.exponentiate<false, 0>(tSrP, scale, tOrP, tOrO, rescale);
      } else {
        softmax.exponentiate<true, 0>(tSrP, scale, tOrP, tOrO, rescale);
      }
      store_probs<0, 2>(tOrP, storage.smem_p, warp, lane);
      named_barrier_arrive<kNThreads>(MlaBarrier::kProbsLowReady);
      issue_gemm_output<0, 2>(mma_o, tOrP, tOrV, tOrO);
      softmax.add_tile_sums(tSrP);
      if (has_next) {
        // Rows 0..31 of the next page have landed (this warpgroup's copies, then warpgroup 1's):
        // its scores go to the tensor cores behind the first output products.
        wait_tiles_for_mma<1>();
        named_barrier_sync<kNThreads>(MlaBarrier::kNextPageReady);
        issue_all_scores(blk + 1);
        wait_output<1>(tOrP, tOrO);
      } else {
        wait_output<0>(tOrP, tOrO);
      }
      // The first output product is done: rows 0..31 of this buffer take the page after next.
      if (copy_after_next) {
        named_barrier_sync<kWgThreads>(MlaBarrier::kFirstHalfWarpgroup);
        copy_rows(_0{}, page, after_next_page, ahead_rows(blk + 2));
      }
      cp_async_fence();
      // Keys 32..63, exponentiated by warpgroup 1. Should they have moved an offset (rare),
      // the output is rescaled (the first output product is done).
      named_barrier_sync<kNThreads>(MlaBarrier::kProbsHighReady);
      if (storage.smem_stats[kStatsMovedHigh] != 0.f) {
        float offset[kAccRowSlots];
        read_row_values(row_stats + kStatsOffsetHigh, offset);
        softmax.move_offset(offset, rescale);
        scale_rows(tOrO, rescale);
      }
      load_probs<2, 4>(tOrP, storage.smem_p, warp, lane);
      if (has_next) {
        // This warpgroup's rows 32..63 of the next page have landed; the barrier tells
        // warpgroup 1, which issues its scores of that page once this output product is issued.
        wait_tiles_for_mma<1>();
      }
      issue_gemm_output<2, 4>(mma_o, tOrP, tOrV, tOrO);
      if (has_next) {
        named_barrier_arrive<kNThreads>(MlaBarrier::kFirstScoresIssued);
      } else {
        // The piece's sums are complete: they are exchanged while the last products run (the
        // low sums' slots hold the moved flag until it has been read, above).
        publish_piece_sums();
      }
    } else {
      constexpr int kHalfValues = cute::size(TensorS{});
      // Rows 0..31 of the next page (the only copy group in flight) have landed for warpgroup
      // 0's scores of it; then rows 32..63 go into the buffer whose page's second output
      // products are done.
      if (has_next) {
        wait_tiles_for_mma<0>();
        named_barrier_arrive<kNThreads>(MlaBarrier::kNextPageReady);
      }
      if (copy_next) {
        if (!first_page) named_barrier_sync<kWgThreads>(MlaBarrier::kSecondHalfWarpgroup);
        copy_rows(_1{}, other, next_page, ahead_rows(blk + 1));
      }
      cp_async_fence();
      // Pages go to L2 ahead of their copies, so that those wait for L2 rather than DRAM: during
      // a page the one three ahead, once the softmax is issued (its table entry is read now, so
      // that no warp waits for it); on a piece's first page the one two ahead too, at once.
      if (first_page && blk + 2 < piece.block_end) {
        prefetch_tile_l2<Kernel_traits>(page_at(after_next_page), params.k_row_stride, page_rows(blk + 2),
                                        wg_thread);
      }
      const bool prefetch_third = blk + 3 < piece.block_end;
      const int third_page = prefetch_third ? block_table[blk + 3] : 0;
      // Keys 0..31: adopt warpgroup 0's offsets and rescale the output with the same factors.
      named_barrier_sync<kNThreads>(MlaBarrier::kFactorsReady);
      float offset[kAccRowSlots];
      read_row_values(row_stats + kStatsOffsetLow, offset);
      softmax.move_offset(offset, rescale);
      if (!first_page) rescale_rows(tOrO, rescale);
      Tensor tSrP = make_fragment_like(tSrS);
      cute::copy(tSrS, tSrP);
      named_barrier_sync<kNThreads>(MlaBarrier::kProbsLowReady);
      load_probs<0, 2>(tOrP, storage.smem_p, warp, lane);
      issue_gemm_output<0, 2>(mma_o, tOrP, tOrV, tOrO);
      if (!has_next && preload_next) {
        // Both score groups of the last page are done (warpgroup 0 waited for its own before
        // kFactorsReady): Q is read no more. The next piece's second page goes to L2, as the
        // page after next within a piece.
        load_tile_async<Kernel_traits, kWgThreads>(storage.smem_q,
                                                   q_tile_of<Element>(params, tiles.next_idx, dst.row0, dst.head),
                                                   params.q_row_stride, q_rows, wg_thread);
        cp_async_fence();
        if (next.block_begin + 1 < next.block_end) {
          prefetch_tile_l2<Kernel_traits>(page_at(next_second_page), params.k_row_stride,
                                          rows_of(next.seqlen_k, next.block_begin + 1), wg_thread);
        }
      }
      // Keys 32..63: should they move an offset (rare), the output product of keys 0..31 is
      // waited for before rescaling, and warpgroup 0 adopts the offsets (kStatsMovedHigh).
      const float scale = prepare_scores(tSrP, blk * kBlockN + kBlockNHalf);
      softmax.begin_tile(tSrP, scale, rescale);
      publish_row_values(row_stats + kStatsOffsetHigh, row_writer, softmax.row_max);
      const bool moved = named_barrier_any<kWgThreads>(MlaBarrier::kSecondHalfWarpgroup,
                                                       !(rescale[0] == 1.f && rescale[1] == 1.f));
      if (wg_thread == 0) storage.smem_stats[kStatsMovedHigh] = moved ? 1.f : 0.f;
      if (moved) {
        wait_output<0>(tOrP, tOrO);
        scale_rows(tOrO, rescale);
      }
      softmax.exponentiate<false, kHalfValues>(tSrP, scale, tOrP, tOrO, rescale);
      store_probs<2, 4>(tOrP, storage.smem_p, warp, lane);
      named_barrier_arrive<kNThreads>(MlaBarrier::kProbsHighReady);
      if (prefetch_third) {
        prefetch_tile_l2<Kernel_traits>(page_at(third_page), params.k_row_stride, page_rows(blk + 3), wg_thread);
      } else if (blk == max(piece.block_begin, piece.block_end - 3) && next.block_begin < next.block_end) {
        // The next piece's first page and Q tile go to L2 as a page three ahead would, so that
        // its first copies wait for L2 rather than DRAM.
        prefetch_tile_l2<Kernel_traits>(page_at(next_first_page), params.k_row_stride,
                                        rows_of(next.seqlen_k, next.block_begin), wg_thread);
        prefetch_tile_l2<Kernel_traits>(q_tile_of<Element>(params, tiles.next_idx, dst.row0, dst.head),
                                        params.q_row_stride, q_rows, wg_thread);
      }
      softmax.add_tile_sums(tSrP);
      // The first output product is done: rows 0..31 of this buffer take the page after next.
      wait_output<0>(tOrP, tOrO);
      if (copy_after_next) {
        named_barrier_sync<kWgThreads>(MlaBarrier::kSecondHalfWarpgroup);
        copy_rows(_0{}, page, after_next_page, ahead_rows(blk + 2));
      }
      cp_async_fence();
      if (has_next) {
        // Rows 32..63 of the next page have landed (this warpgroup's copies, then warpgroup 0's,
        // whose barrier also says that its second output product is issued): the next page's
        // scores go to the tensor cores before this warpgroup's second output product.
        wait_tiles_for_mma<1>();
        named_barrier_sync<kNThreads>(MlaBarrier::kFirstScoresIssued);
        issue_all_scores(blk + 1);
      }
      issue_gemm_output<2, 4>(mma_o, tOrP, tOrV, tOrO);
      if (!has_next) publish_piece_sums();
    }
    next_page = after_next_page;
  }
  // A piece without pages exchanges its (zero) sums here; the barrier before frees the slots of
  // the previous piece's sums.
  if (!has_pages) {
    __syncthreads();
    publish_piece_sums();
  }
  // The normalisers and LSEs, while the last page's second output products run.
  float sums[kAccRowSlots];
  float low[kAccRowSlots], high[kAccRowSlots];
  read_row_values(row_stats + kStatsSumsLow, low);
  read_row_values(row_stats + kStatsSumsHigh, high);
  CUTE_UNROLL
  for (int r = 0; r < kAccRowSlots; ++r) sums[r] = low[r] + high[r];
  float row_inv[kAccRowSlots], row_lse[kAccRowSlots];
  softmax.finalize(sums, row_inv, row_lse);
  if (wg == 0) store_row_lse(params, dst, wg_thread, row_lse);
  // The last page's second output products.
  cute::warpgroup_wait<0>();
  warpgroup_fence_operand(tOrO);
  // Every output product is done: the last page's buffer takes rows 0..31 of the next piece's
  // second page, which land while the output is written (every warp of the warpgroup is past
  // its wait first; each copies the columns its own products read).
  if (preload_next && next.block_begin + 1 < next.block_end) {
    if (wg == 0) {
      named_barrier_sync<kWgThreads>(MlaBarrier::kFirstHalfWarpgroup);
    } else {
      named_barrier_sync<kWgThreads>(MlaBarrier::kSecondHalfWarpgroup);
    }
    copy_rows(_0{}, storage.smem_k[(tiles.buf0 + piece.block_end - 1 - piece.block_begin) & 1], next_second_page,
              rows_of(next.seqlen_k, next.block_begin + 1));
    cp_async_fence();
  }
  scale_rows(tOrO, row_inv);
  // The output is written in two halves. The next piece's Q tile and first page, copied in by
  // warpgroup 1 during the last page, land during the first; once past the barrier they have
  // landed, and the tensor cores compute the next piece's first scores during the second half
  // (both warpgroups are busy with it, so the order of the two score groups does not matter).
  // The second half is written in both branches: where the paths join, ptxas waits for every
  // MMA group in flight, and there that wait costs nothing.
  constexpr int kValues = cute::size(decltype(tOrO){});
  const int col0 = wg * Kernel_traits::kHeadDimVHalf;
  store_output_values<Element, 0, kValues / 2>(params, dst, tOrO, tOcO, col0);
  if (preload_next) wait_tiles_for_mma();
  if (__syncthreads_or(preload_next)) {
    issue_all_scores(piece.block_end);
    store_output_values<Element, kValues / 2, kValues>(params, dst, tOrO, tOcO, col0);
  } else {
    store_output_values<Element, kValues / 2, kValues>(params, dst, tOrO, tOcO, col0);
  }
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
tesso_fwd_splitkv_mla_kernel(const Tesso_fwd_mla_params params) {
  static_assert(sizeof(SharedStorage) <= kMlaSharedMemoryBytes, "shared storage exceeds the launch's bytes");
  SharedStorage& storage = *reinterpret_cast<SharedStorage*>(shared_memory);
  // The combine kernel's blocks wait for this whole grid anyway; its launch may begin now.
  trigger_dependent_grid();
  const int* plan_row = params.tile_scheduler_metadata_ptr +
                        static_cast<int64_t>(blockIdx.z) * TileSchedulerMetaDataSize;
  const PlanRowRange range = plan_row_range(plan_row);
  typename Kernel_traits::TiledMmaS mma_s;
  cute::Tensor tSrS = cute::partition_fragment_C(
      mma_s, cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<Kernel_traits::kBlockNHalf>>{});
  // The first piece's first cache page, looked up from the plan row alone, so that the read is
  // in flight together with the piece's sequence entries rather than after them. A row with key
  // blocks names an existing table entry there even when its first piece is empty: that piece is
  // a sequence of no keys at block 0, and some sequence has keys, so every table row has an
  // entry 0. A row of one piece of two blocks or more reads its second page's entry with the
  // first: the two may lie in different 32-byte sectors, and the second, read where its page is
  // copied, would then wait for an L2 round trip behind the Q tile's copies.
  const bool first_page_known = range.first_idx <= range.last_idx && plan_row[kPlanNumBlocks] > 0;
  const bool second_page_known = range.first_idx == range.last_idx && plan_row[kPlanNumBlocks] > 1;
  const int64_t first_entry =
      static_cast<int64_t>(range.first_idx) * params.block_table_batch_stride + plan_row[kPlanBeginBlock];
  int first_page = 0, second_page = 0;
  if (second_page_known) {
    load_two_ints(params.block_table_ptr + first_entry, first_page, second_page);
  } else if (first_page_known) {
    first_page = params.block_table_ptr[first_entry];
  }
  // The first piece's sequence entries are read next. Its Q tile needs nothing but the plan
  // row: it goes to L2 and its first column blocks are copied at once (their own copy group),
  // on their way while the sequence entries, which the page copies need, are (the tile's
  // address is worked out before the reads, so that the prefetch follows them directly). A row
  // without key blocks has no piece that reads Q.
  SequenceEntries first_entries{};
  const int q_row0 = static_cast<int>(blockIdx.x) * Kernel_traits::kBlockM;
  const int q_rows = min(Kernel_traits::kBlockM, params.seqlen_q - q_row0);
  const auto* q_tile = q_tile_of<typename Kernel_traits::Element>(params, range.first_idx, q_row0, blockIdx.y);
  const bool q_early = first_page_known;
  if (range.first_idx <= range.last_idx) {
    first_entries = read_sequence_entries(params.num_splits_ptr, params.seqlens_k_ptr, range.first_idx);
    if (q_early) prefetch_tile_l2<Kernel_traits>(q_tile, params.q_row_stride, q_rows, threadIdx.x);
  }
  if (q_early) {
    load_tile_async<Kernel_traits, Kernel_traits::kNThreads, 0, kFirstCopyColBlocks>(
        storage.smem_q, q_tile, params.q_row_stride, q_rows, threadIdx.x);
    cute::cp_async_fence();
  }
  // A piece with pages copies in the tiles of the next one when that has pages too.
  int buf0 = 0;
  bool previous_has_pages = false;
  for (int idx = range.first_idx; idx <= range.last_idx; ++idx) {
    const bool first = idx == range.first_idx;
    const PlanPiece piece =
        plan_piece_of(plan_row,
                      first ? first_entries : read_sequence_entries(params.num_splits_ptr, params.seqlens_k_ptr, idx),
                      Kernel_traits::kBlockN, idx);
    const PieceOutput dst{piece.is_split, idx, static_cast<int>(blockIdx.y), piece.scratch_slot, q_row0};
    const bool has_pages = piece.block_begin < piece.block_end;
    const PieceTiles tiles{buf0, previous_has_pages && has_pages, idx < range.last_idx ? idx + 1 : -1,
                           first && first_page_known, first_page, first && second_page_known, second_page,
                           first && q_early};
    attend_piece<Kernel_traits, Is_causal>(params, storage, plan_row, piece, dst, tiles, tSrS);
    buf0 = (buf0 + piece.block_end - piece.block_begin) & 1;
    previous_has_pages = has_pages;
  }
}

// The combine kernel's check on a row's split count, out of line: the device printf's argument
// buffer is then set up only on this path, not at the start of every combine block.
static __device__ __noinline__ void check_combine_splits(int actual_num_splits, int kMaxSplits) {
  DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
}

// One block per (sequence, head, packed row); merges the row's splits when it has more than
// one (a single piece was written final by the attention kernel).
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(128)
tesso_fwd_splitkv_mla_combine_kernel(const Tesso_fwd_mla_params params) {
  static_assert(std::is_same_v<ElementAccum, float>, "scratch buffers are float");
  static_assert(std::is_same_v<index_t, int64_t>, "64-bit index arithmetic");
  constexpr int kThreads = 128;
  __shared__ ElementAccum sLseScale[kMaxSplits];
  // Launched as a programmatic dependent of the attention kernel: nothing it reads is safe
  // before that grid has completed.
  wait_for_prerequisite_grid();
  // A plan that split no sequence has one piece per sequence, so its last split-table entry is
  // the batch size: one read then tells every block that it has nothing to do.
  if (__ldg(params.num_splits_ptr + params.batch_size) == params.batch_size) return;
  // Otherwise most rows still have one piece: their blocks find that out with one pair of
  // reads, and only the others work out their row.
  const int batch_idx = combine_batch_of_block(params, static_cast<int>(blockIdx.x));
  int first_slot, end_slot;
  load_two_ints(params.num_splits_ptr + batch_idx, first_slot, end_slot);
  const int actual_num_splits = end_slot - first_slot;
  if (actual_num_splits <= 1) return;
  if (actual_num_splits > kMaxSplits) {
    if (threadIdx.x == 0) check_combine_splits(actual_num_splits, kMaxSplits);
    return;
  }
  const CombineRow row = combine_row_of_block(params, static_cast<int>(blockIdx.x), batch_idx);
  if (threadIdx.x < 32) {
    combine_weights<kMaxSplits>(params, row, first_slot, actual_num_splits, sLseScale, threadIdx.x);
  } else {
    prefetch_first_partials<kHeadDimV, kThreads - 32>(params, row, first_slot, actual_num_splits,
                                                      threadIdx.x - 32);
  }
  __syncthreads();
  combine_output<Element, kHeadDimV, kThreads>(params, row, first_slot, actual_num_splits, sLseScale,
                                               threadIdx.x);
}

template <typename Element, int kMaxSplits>
void launch_splitkv_mla_combine(const Tesso_fwd_mla_params& params, cudaStream_t stream) {
  // Programmatic stream serialization: the launch overlaps the attention kernel's run, and
  // the kernel's blocks wait for it (wait_for_prerequisite_grid).
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = 1;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(params.batch_size * params.num_heads * params.seqlen_q);
  config.blockDim = dim3(128);
  config.dynamicSmemBytes = 0;
  config.stream = stream;
  config.attrs = &attribute;
  config.numAttrs = 1;
  // A rejected launch is also the last error, which the caller's CUDA_CHECK_LAUNCH reports.
  (void)cudaLaunchKernelEx(&config, tesso_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, kMaxSplits>,
                           params);
}

}  // namespace tesso

template <typename Kernel_traits, typename SharedStorage>
void run_tesso_splitkv_fwd_mla(Tesso_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  LAUNCH_REQUIRE(params.page_block_size == Kernel_traits::kBlockN);
  // An empty query (no tokens or no heads) has nothing to compute; launching it would be a
  // zero-sized grid, which ends the process.
  if (params.seqlen_q == 0) return;
  const int num_m_blocks = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = tesso::kMlaSharedMemoryBytes;
  static_assert(sizeof(SharedStorage) <= kSmemBytes, "shared storage exceeds the launch's bytes");
  auto kernel = params.is_causal ? &tesso::tesso_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                                 : &tesso::tesso_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  CUDA_CHECK(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemBytes));
  const dim3 grid(num_m_blocks, params.num_heads, params.num_partitions);
  kernel<<<grid, Kernel_traits::kNThreads, kSmemBytes, stream>>>(params);
  CUDA_CHECK_LAUNCH();

  if (params.num_partitions <= 32) {
    tesso::launch_splitkv_mla_combine<Element, 32>(params, stream);
  } else if (params.num_partitions <= 64) {
    tesso::launch_splitkv_mla_combine<Element, 64>(params, stream);
  } else if (params.num_partitions <= 96) {
    tesso::launch_splitkv_mla_combine<Element, 96>(params, stream);
  } else if (params.num_partitions <= 128) {
    tesso::launch_splitkv_mla_combine<Element, 128>(params, stream);
  } else {
    LAUNCH_REQUIRE(params.num_partitions <= 160);
    tesso::launch_splitkv_mla_combine<Element, 160>(params, stream);
  }
  CUDA_CHECK_LAUNCH();
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Tesso_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576, "MLA head size");
  LAUNCH_REQUIRE(params.d_v == 512);
  LAUNCH_REQUIRE(params.k_ptr == params.v_ptr);
  using Kernel_traits = Tesso_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  run_tesso_splitkv_fwd_mla<Kernel_traits, tesso::SharedStorageMLA<Kernel_traits>>(params, stream);
}
