// Runs the split-KV launcher (attention + combine kernels) on a device, real or emulated,
// and compares with direct attention. Needs a device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "tesso_mla/params.h"
#include "tesso_mla/tesso_fwd_mla_kernel.h"
#include "mla_host_reference.h"

namespace {

using namespace mla_ref;

bool device_present() {
  int n = 0;
  return cudaGetDeviceCount(&n) == cudaSuccess && n > 0;
}

template <typename T>
T* upload(const std::vector<T>& host) {
  T* dev = nullptr;
  CUDA_CHECK(cudaMalloc(&dev, host.size() * sizeof(T)));
  CUDA_CHECK(cudaMemcpy(dev, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  return dev;
}

template <typename T>
std::vector<T> download(const T* dev, size_t n) {
  std::vector<T> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), dev, n * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

template <typename Element>
std::vector<Element> to_elements(const std::vector<float>& v) {
  std::vector<Element> e(v.size());
  for (size_t i = 0; i < v.size(); ++i) e[i] = static_cast<Element>(v[i]);
  return e;
}

// page_shift > 0 renumbers every page by +page_shift and moves the cache base back by as many
// pages, so page offsets exceed 2^31 elements while the touched bytes stay in the allocation.
template <typename Element>
void run_case(const Case& c, uint32_t seed, int page_shift = 0) {
  SCOPED_TRACE(c.name);
  Problem p = make_problem<Element>(c, seed);
  const int heads = c.num_heads_k;
  const float scale = 1.f / std::sqrt(static_cast<float>(kD));
  const Results want = run_direct(p, scale);

  Element* q = upload(to_elements<Element>(p.q));
  Element* cache = upload(to_elements<Element>(p.cache));
  int* seqlens = upload(c.seqlens);
  std::vector<int> shifted_table = p.block_table;
  for (int& page : shifted_table) page += page < 0 ? 0 : page_shift;
  int* block_table = upload(shifted_table);
  int* plan = upload(p.plan);
  int* num_splits = upload(p.num_splits);
  const size_t out_elems = static_cast<size_t>(p.batch) * p.seqlen_q * heads * kDv;
  const size_t lse_elems = static_cast<size_t>(p.batch) * heads * p.seqlen_q;
  const size_t slots = p.batch + c.num_partitions;
  // Outputs start as NaN so that a row nobody writes shows up.
  Element* out = upload(std::vector<Element>(out_elems, static_cast<Element>(std::nanf(""))));
  float* lse = upload(std::vector<float>(lse_elems, std::nanf("")));
  float* lse_accum = upload(std::vector<float>(slots * heads * p.seqlen_q, std::nanf("")));
  float* o_accum = upload(std::vector<float>(slots * heads * p.seqlen_q * kDv, std::nanf("")));

  Tesso_fwd_mla_params params;
  std::memset(&params, 0, sizeof(params));
  params.batch_size = p.batch;
  params.seqlen_q = p.seqlen_q;
  params.d = kD;
  params.d_v = kDv;
  params.num_heads = heads;
  params.heads_ratio = 1;
  params.q_heads_per_kv_head = c.q_heads_per_kv;
  params.is_causal = c.causal;
  params.softmax_scale = scale;
  params.softmax_scale_log2 = static_cast<float>(static_cast<double>(scale) * 1.4426950408889634);
  params.seqlens_k_ptr = seqlens;
  params.q_ptr = q;
  const int64_t page_elems = static_cast<int64_t>(kPage) * heads * kD;
  Element* cache_base = cache - static_cast<int64_t>(page_shift) * page_elems;
  params.k_ptr = cache_base;
  params.v_ptr = cache_base;
  params.o_ptr = out;
  params.softmax_lse_ptr = lse;
  params.q_batch_stride = static_cast<int64_t>(p.seqlen_q) * heads * kD;
  params.q_row_stride = static_cast<int64_t>(heads) * kD;
  params.q_head_stride = kD;
  params.k_batch_stride = params.v_batch_stride = static_cast<int64_t>(kPage) * heads * kD;
  params.k_row_stride = params.v_row_stride = static_cast<int64_t>(heads) * kD;
  params.k_head_stride = params.v_head_stride = kD;
  params.o_batch_stride = static_cast<int64_t>(p.seqlen_q) * heads * kDv;
  params.o_row_stride = static_cast<int64_t>(heads) * kDv;
  params.o_head_stride = kDv;
  params.block_table_ptr = block_table;
  params.block_table_batch_stride = p.max_blocks;
  params.page_block_size = kPage;
  params.tile_scheduler_metadata_ptr = plan;
  params.num_partitions = c.num_partitions;
  params.num_splits_ptr = num_splits;
  params.lse_accum_ptr = lse_accum;
  params.o_accum_ptr = o_accum;

  run_mha_fwd_splitkv_mla<Element, 576>(params, nullptr);
  CUDA_CHECK(cudaDeviceSynchronize());

  Results got;
  const std::vector<Element> out_host = download(out, out_elems);
  got.out.resize(out_elems);
  for (size_t i = 0; i < out_elems; ++i) got.out[i] = static_cast<float>(out_host[i]);
  got.lse = download(lse, lse_elems);
  expect_close(p, got, want);

  for (void* ptr : {static_cast<void*>(q), static_cast<void*>(cache), static_cast<void*>(seqlens),
                    static_cast<void*>(block_table), static_cast<void*>(plan), static_cast<void*>(num_splits),
                    static_cast<void*>(out), static_cast<void*>(lse), static_cast<void*>(lse_accum),
                    static_cast<void*>(o_accum)}) {
    CUDA_CHECK(cudaFree(ptr));
  }
}

// Small problems first (quick to localise a fault), then the host model's table.
const std::vector<Case>& device_cases() {
  static const std::vector<Case> kCases = [] {
    std::vector<Case> all = {
        {"one sequence, one partition, partial page", {100}, 1, 5, 1, 4, 1, false},
        {"split sequence and an empty one", {200, 0}, 3, 1, 1, 2, 1, false},
        {"causal two-token query", {70, 3}, 2, 1, 1, 2, 2, true},
    };
    all.insert(all.end(), cases().begin(), cases().end());
    return all;
  }();
  return kCases;
}

TEST(DeviceForward, Bf16MatchesDirectAttention) {
  ASSERT_TRUE(device_present()) << "no CUDA device (real or emulated)";
  uint32_t seed = 5;
  for (const Case& c : device_cases()) run_case<cutlass::bfloat16_t>(c, seed++);
}

TEST(DeviceForward, PageOffsetsBeyond32BitElementCounts) {
  ASSERT_TRUE(device_present()) << "no CUDA device (real or emulated)";
  // 60000 pages of 64 x 576 elements: offsets near 2.2e9 elements (4.4 GB).
  const Case c{"pages numbered above 2^31 elements", {130, 70}, 2, 1, 1, 2, 1, false};
  run_case<cutlass::bfloat16_t>(c, 3, 60000);
}

TEST(DeviceForward, Fp16MatchesDirectAttention) {
  ASSERT_TRUE(device_present()) << "no CUDA device (real or emulated)";
  uint32_t seed = 9;
  for (const Case& c : device_cases()) run_case<cutlass::half_t>(c, seed++);
}

// The combine kernel on its own, with partial results made up on the host: a row of exactly
// kMaxSplits splits (some without visible keys) is merged by the log-sum-exp rule; with one
// split more the block prints the assertion and writes nothing.
TEST(DeviceCombine, MergesUpToKMaxSplitsAndRefusesMore) {
  ASSERT_TRUE(device_present()) << "no CUDA device (real or emulated)";
  using Element = cutlass::bfloat16_t;
  constexpr int kMaxSplits = 32;
  const int heads = 1, seqlen_q = 3;
  for (const int splits : {kMaxSplits, kMaxSplits + 1}) {
    SCOPED_TRACE(splits);
    // Sequence 0 has `splits` pieces in slots 0..splits-1; sequence 1 has one (final) piece.
    const std::vector<int> num_splits = {0, splits, splits + 1};
    const int slots = splits + 1;
    std::mt19937 rng(splits);
    std::uniform_real_distribution<float> dist(-3.f, 3.f);
    std::vector<float> lse_accum(static_cast<size_t>(slots) * heads * seqlen_q);
    std::vector<float> o_accum(lse_accum.size() * kDv);
    for (size_t i = 0; i < lse_accum.size(); ++i) lse_accum[i] = i % 5 == 2 ? -kInf : dist(rng);
    for (float& v : o_accum) v = dist(rng);
    const size_t out_elems = static_cast<size_t>(2) * seqlen_q * heads * kDv;
    int* d_splits = upload(num_splits);
    float* d_lse_accum = upload(lse_accum);
    float* d_o_accum = upload(o_accum);
    Element* d_out = upload(std::vector<Element>(out_elems, static_cast<Element>(std::nanf(""))));
    float* d_lse = upload(std::vector<float>(2 * heads * seqlen_q, std::nanf("")));

    Tesso_fwd_mla_params params;
    std::memset(&params, 0, sizeof(params));
    params.batch_size = 2;
    params.seqlen_q = seqlen_q;
    params.num_heads = heads;
    params.d_v = kDv;
    params.num_splits_ptr = d_splits;
    params.lse_accum_ptr = d_lse_accum;
    params.o_accum_ptr = d_o_accum;
    params.o_ptr = d_out;
    params.softmax_lse_ptr = d_lse;
    params.o_batch_stride = static_cast<int64_t>(seqlen_q) * heads * kDv;
    params.o_row_stride = static_cast<int64_t>(heads) * kDv;
    params.o_head_stride = kDv;

    testing::internal::CaptureStdout();
    tesso::tesso_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, kMaxSplits>
        <<<2 * heads * seqlen_q, 128>>>(params);
    CUDA_CHECK_LAUNCH();
    CUDA_CHECK(cudaDeviceSynchronize());
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<Element> out = download(d_out, out_elems);
    const std::vector<float> lse = download(d_lse, 2 * heads * seqlen_q);
    const bool refused = splits > kMaxSplits;
    EXPECT_EQ(printed.find("actual_num_splits <= kMaxSplits") != std::string::npos, refused) << printed;
    if (refused) {
      // One line per refused block, naming the kernel header as the file.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), seqlen_q) << printed;
      EXPECT_EQ(printed.rfind("Assertion failed (", 0), 0u) << printed;
      EXPECT_NE(printed.find("tesso_mla/tesso_fwd_mla_kernel.h:"), std::string::npos) << printed;
    }
    for (int r = 0; r < seqlen_q; ++r) {
      // Sequence 1 (one piece) is never touched by the combine kernel.
      EXPECT_TRUE(std::isnan(lse[seqlen_q + r]));
      EXPECT_TRUE(std::isnan(static_cast<float>(out[(static_cast<size_t>(seqlen_q) + r) * kDv])));
      if (refused) {
        EXPECT_TRUE(std::isnan(lse[r]));
        EXPECT_TRUE(std::isnan(static_cast<float>(out[static_cast<size_t>(r) * kDv + 7])));
        continue;
      }
      double m = -INFINITY;
      for (int s = 0; s < splits; ++s) m = std::max<double>(m, lse_accum[s * seqlen_q + r]);
      double sum = 0;
      for (int s = 0; s < splits; ++s) sum += std::exp(lse_accum[s * seqlen_q + r] - m);
      const double want_lse = m + std::log(sum);
      EXPECT_NEAR(lse[r], want_lse, 1e-5 * std::max(1.0, std::fabs(want_lse)));
      for (int col = 0; col < kDv; ++col) {
        double acc = 0;
        for (int s = 0; s < splits; ++s)
          acc += std::exp(lse_accum[s * seqlen_q + r] - want_lse) * o_accum[(static_cast<size_t>(s) * seqlen_q + r) * kDv + col];
        const float got = static_cast<float>(out[static_cast<size_t>(r) * kDv + col]);
        ASSERT_NEAR(got, acc, 1e-2 * (1 + std::fabs(acc))) << "row " << r << " column " << col;
      }
    }
    for (void* ptr : {static_cast<void*>(d_splits), static_cast<void*>(d_lse_accum), static_cast<void*>(d_o_accum),
                      static_cast<void*>(d_out), static_cast<void*>(d_lse)}) {
      CUDA_CHECK(cudaFree(ptr));
    }
  }
}

}  // namespace
