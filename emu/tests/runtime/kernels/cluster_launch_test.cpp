// Thread-block cluster launches: the cluster shape each launch path settles on, the checks
// that stop a launch before anything is enqueued, and the cluster attributes and occupancy.
// Launches that pass are recorded by stream capture instead of run; the kernel node's
// cluster attribute is the shape the engine would be handed.
#include <cstdlib>
#include <functional>

#include "test_kernels.h"
#include "test_support.h"

namespace {

// Entries with each cluster directive; their bodies do nothing.
constexpr const char* kPtx = R"(
.version 8.0
.target sm_90a
.address_size 64
.visible .entry plain() { ret; }
.visible .entry explicit_only() .explicitcluster { ret; }
.visible .entry rank4() .maxclusterrank 4 { ret; }
.visible .entry pair() .explicitcluster .reqnctapercluster 2, 1, 1 { ret; }
.visible .entry cube() .reqnctapercluster 2, 2, 2 { ret; }
)";

bool same(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::string str(dim3 d) {
  return std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z);
}

class ClusterLaunch : public emu_test::RuntimeTest {
 protected:
  void SetUp() override {
    emu_test::RuntimeTest::SetUp();
    ASSERT_CUDA(cudaLibraryLoadData(&lib_, kPtx, nullptr, nullptr, 0, nullptr, nullptr, 0));
    ASSERT_CUDA(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking));
  }
  void TearDown() override {
    EXPECT_CUDA(cudaStreamSynchronize(stream_));
    EXPECT_CUDA(cudaStreamDestroy(stream_));
    EXPECT_CUDA(cudaLibraryUnload(lib_));
    emu_test::RuntimeTest::TearDown();
  }

  const void* kernel(const char* name) {
    cudaKernel_t k = nullptr;
    EXPECT_CUDA(cudaLibraryGetKernel(&k, lib_, name));
    return reinterpret_cast<const void*>(k);
  }

  // cudaLaunchKernelExC on stream_; cluster null: no cluster dimension attribute.
  cudaError_t launch_ex(const void* fn, dim3 grid, const dim3* cluster, bool cooperative = false,
                        void** args = nullptr) {
    cudaLaunchAttribute attrs[2] = {};
    unsigned n = 0;
    if (cluster) {
      attrs[n].id = cudaLaunchAttributeClusterDimension;
      attrs[n].val.clusterDim.x = cluster->x;
      attrs[n].val.clusterDim.y = cluster->y;
      attrs[n].val.clusterDim.z = cluster->z;
      ++n;
    }
    if (cooperative) {
      attrs[n].id = cudaLaunchAttributeCooperative;
      attrs[n].val.cooperative = 1;
      ++n;
    }
    cudaLaunchConfig_t config = {};
    config.gridDim = grid;
    config.blockDim = dim3(32);
    config.stream = stream_;
    config.attrs = n ? attrs : nullptr;
    config.numAttrs = n;
    return cudaLaunchKernelExC(&config, fn, args);
  }

  // Captures the one launch `launch` makes on stream_ and reads back its kernel node's
  // cluster shape and cooperative flag; the graph is never run.
  cudaError_t record(const std::function<cudaError_t()>& launch, dim3* cluster, int* cooperative = nullptr) {
    if (cudaError_t e = cudaStreamBeginCapture(stream_, cudaStreamCaptureModeRelaxed); e != cudaSuccess) return e;
    const cudaError_t launched = launch();
    cudaGraph_t graph = nullptr;
    const cudaError_t ended = cudaStreamEndCapture(stream_, &graph);
    if (launched != cudaSuccess) {
      if (graph) cudaGraphDestroy(graph);
      cudaGetLastError();
      return launched;
    }
    if (ended != cudaSuccess) return ended;
    cudaGraphNode_t node = nullptr;
    size_t count = 1;
    cudaError_t e = cudaGraphGetNodes(graph, &node, &count);
    cudaLaunchAttributeValue v = {};
    if (e == cudaSuccess && count != 1) e = cudaErrorUnknown;
    if (e == cudaSuccess) e = cudaGraphKernelNodeGetAttribute(node, cudaLaunchAttributeClusterDimension, &v);
    if (e == cudaSuccess) *cluster = dim3(v.clusterDim.x, v.clusterDim.y, v.clusterDim.z);
    if (e == cudaSuccess && cooperative) {
      e = cudaGraphKernelNodeGetAttribute(node, cudaLaunchAttributeCooperative, &v);
      *cooperative = v.cooperative;
    }
    cudaGraphDestroy(graph);
    return e;
  }

  cudaLibrary_t lib_ = nullptr;
  cudaStream_t stream_ = nullptr;
};

TEST_F(ClusterLaunch, ShapeAndChecksOfExtendedLaunches) {
  const dim3 none(0, 0, 0);  // no cluster dimension attribute
  const struct {
    const char* what;
    const char* kernel;
    dim3 grid, cluster;
    int non_portable;
    cudaError_t want;
    dim3 runs_as;
  } cases[] = {
      {"no attribute: clusters of one CTA", "plain", dim3(4), none, 0, cudaSuccess, dim3(1, 1, 1)},
      {"2x1x1 dividing the grid", "plain", dim3(4), dim3(2, 1, 1), 0, cudaSuccess, dim3(2, 1, 1)},
      {"2x2x2 on a 4x2x2 grid", "plain", dim3(4, 2, 2), dim3(2, 2, 2), 0, cudaSuccess, dim3(2, 2, 2)},
      {"8 CTAs are portable", "plain", dim3(8), dim3(8, 1, 1), 0, cudaSuccess, dim3(8, 1, 1)},
      {"16 CTAs with non-portable sizes allowed", "plain", dim3(16), dim3(16, 1, 1), 1, cudaSuccess,
       dim3(16, 1, 1)},
      {"grid x not a multiple", "plain", dim3(3), dim3(2, 1, 1), 0, cudaErrorInvalidClusterSize, none},
      {"grid y not a multiple", "plain", dim3(2, 3, 1), dim3(1, 2, 1), 0, cudaErrorInvalidClusterSize, none},
      {"grid z not a multiple", "plain", dim3(1, 1, 3), dim3(1, 1, 2), 0, cudaErrorInvalidClusterSize, none},
      {"9 CTAs are not portable", "plain", dim3(9), dim3(9, 1, 1), 0, cudaErrorInvalidClusterSize, none},
      {"4x4 is 16 CTAs, not portable", "plain", dim3(4, 4), dim3(4, 4, 1), 0, cudaErrorInvalidClusterSize, none},
      {"17 CTAs even non-portable", "plain", dim3(17), dim3(17, 1, 1), 1, cudaErrorInvalidClusterSize, none},
      {"a zero cluster dimension", "plain", dim3(4), dim3(0, 1, 1), 0, cudaErrorInvalidClusterSize, none},
      {"a zero grid stays a configuration error", "plain", dim3(0), dim3(2, 1, 1), 0,
       cudaErrorInvalidConfiguration, none},
      {".explicitcluster without a shape", "explicit_only", dim3(4), none, 0, cudaErrorInvalidClusterSize, none},
      {".explicitcluster with one CTA", "explicit_only", dim3(4), dim3(1, 1, 1), 0, cudaSuccess, dim3(1, 1, 1)},
      {".explicitcluster with two", "explicit_only", dim3(4), dim3(2, 1, 1), 0, cudaSuccess, dim3(2, 1, 1)},
      {".maxclusterrank 4 admits 4", "rank4", dim3(8), dim3(4, 1, 1), 0, cudaSuccess, dim3(4, 1, 1)},
      {".maxclusterrank 4 refuses 8 even non-portable", "rank4", dim3(2, 2, 2), dim3(2, 2, 2), 1,
       cudaErrorInvalidClusterSize, none},
      {"required 2x1x1 without an attribute", "pair", dim3(4), none, 0, cudaSuccess, dim3(2, 1, 1)},
      {"attribute restating the required shape", "pair", dim3(4), dim3(2, 1, 1), 0, cudaSuccess, dim3(2, 1, 1)},
      {"attribute of one CTA against required 2x1x1", "pair", dim3(4), dim3(1, 1, 1), 0,
       cudaErrorInvalidClusterSize, none},
      {"attribute of 4x1x1 against required 2x1x1", "pair", dim3(4), dim3(4, 1, 1), 0,
       cudaErrorInvalidClusterSize, none},
      {"grid not a multiple of the required shape", "pair", dim3(3), none, 0, cudaErrorInvalidClusterSize, none},
      {"required 2x2x2 on a 2x2x2 grid", "cube", dim3(2, 2, 2), none, 0, cudaSuccess, dim3(2, 2, 2)},
      {"required 2x2x2 on a 2x2x1 grid", "cube", dim3(2, 2, 1), none, 0, cudaErrorInvalidClusterSize, none},
  };
  for (const auto& c : cases) {
    const void* fn = kernel(c.kernel);
    ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeNonPortableClusterSizeAllowed, c.non_portable));
    const dim3* cluster = c.cluster.x == 0 && c.cluster.y == 0 ? nullptr : &c.cluster;
    if (c.want == cudaSuccess) {
      dim3 got;
      ASSERT_CUDA(record([&] { return launch_ex(fn, c.grid, cluster); }, &got)) << c.what;
      EXPECT_TRUE(same(got, c.runs_as)) << c.what << ": ran as " << str(got);
    } else {
      EXPECT_EQ(launch_ex(fn, c.grid, cluster), c.want) << c.what;
      EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
    }
  }
  EXPECT_CUDA(cudaStreamSynchronize(stream_)) << "launch check failures are not sticky";
}

TEST_F(ClusterLaunch, CooperativeLaunchWithClustersIsRefusedBeforeItIsEnqueued) {
  // The emulated device does not run cooperative clusters: the launch fails at once, captured or
  // not, and a cluster of one CTA stays a plain cooperative launch.
  const dim3 pair(2, 1, 1), one(1, 1, 1);
  dim3 got;
  int cooperative = 0;
  EXPECT_EQ(record([&] { return launch_ex(kernel("plain"), dim3(4), &pair, true); }, &got, &cooperative),
            cudaErrorNotSupported);
  cudaGetLastError();
  EXPECT_EQ(launch_ex(kernel("plain"), dim3(4), &pair, true), cudaErrorNotSupported);
  cudaGetLastError();
  EXPECT_EQ(launch_ex(kernel("plain"), dim3(3), &pair, true), cudaErrorInvalidClusterSize);
  cudaGetLastError();
  ASSERT_CUDA(record([&] { return launch_ex(kernel("plain"), dim3(4), &one, true); }, &got, &cooperative));
  EXPECT_EQ(cooperative, 1);
  EXPECT_CUDA(cudaStreamSynchronize(stream_)) << "refused launches leave no sticky error";
}

// nvcc's __cluster_dims__ gives <<<>>> and cudaLaunchKernel their cluster shape.
TEST_F(ClusterLaunch, CompileTimeClusterDims) {
  const void* fn = test_kernels::cluster_pair();
  const int w = test_kernels::kClusterPairWidth;
  cudaFuncAttributes a;
  ASSERT_CUDA(cudaFuncGetAttributes(&a, fn));
  EXPECT_EQ(a.requiredClusterWidth, w);
  EXPECT_EQ(a.requiredClusterHeight, 1);
  EXPECT_EQ(a.requiredClusterDepth, 1);
  EXPECT_EQ(a.clusterDimMustBeSet, 1) << "__cluster_dims__ emits .explicitcluster";

  int* out = nullptr;
  ASSERT_CUDA(cudaMalloc(&out, 64 * sizeof(int)));
  EXPECT_EQ(test_kernels::cluster_pair_chevron(out, w + 1, stream_), cudaErrorInvalidClusterSize);
  void* args[] = {&out};
  EXPECT_EQ(cudaLaunchKernel(fn, dim3(w + 1), dim3(32), args, 0, stream_), cudaErrorInvalidClusterSize);
  cudaGetLastError();
  dim3 got;
  ASSERT_CUDA(record([&] { return test_kernels::cluster_pair_chevron(out, 2 * w, stream_); }, &got));
  EXPECT_TRUE(same(got, dim3(w, 1, 1))) << "<<<>>> ran as " << str(got);
  ASSERT_CUDA(record([&] { return cudaLaunchKernel(fn, dim3(2 * w), dim3(32), args, 0, stream_); }, &got));
  EXPECT_TRUE(same(got, dim3(w, 1, 1))) << "cudaLaunchKernel ran as " << str(got);

  // Run: nvcc's cluster code (cluster barriers, distributed shared memory) on the emulated device.
  ASSERT_CUDA(test_kernels::cluster_pair_chevron(out, 4 * w, stream_));
  ASSERT_CUDA(cudaStreamSynchronize(stream_));
  int host[4 * test_kernels::kClusterPairWidth] = {};
  ASSERT_CUDA(cudaMemcpy(host, out, sizeof host, cudaMemcpyDeviceToHost));
  for (int b = 0; b < 4 * w; ++b) EXPECT_EQ(host[b], 100 + (b % w + 1) % w) << "block " << b;
  EXPECT_CUDA(cudaFree(out));
}

TEST_F(ClusterLaunch, RequiredClusterSetAtRunTime) {
  const void* fn = kernel("plain");
  auto set = [&](int w, int h, int d) {
    EXPECT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeRequiredClusterWidth, w));
    EXPECT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeRequiredClusterHeight, h));
    EXPECT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeRequiredClusterDepth, d));
  };
  auto reported = [&] {
    cudaFuncAttributes a;
    EXPECT_CUDA(cudaFuncGetAttributes(&a, fn));
    return dim3(a.requiredClusterWidth, a.requiredClusterHeight, a.requiredClusterDepth);
  };
  const dim3 one(1, 1, 1);
  dim3 got;

  set(2, 0, 0);
  EXPECT_TRUE(same(reported(), dim3(2, 0, 0))) << str(reported());
  EXPECT_EQ(launch_ex(fn, dim3(4), nullptr), cudaErrorInvalidClusterSize) << "zero and positive values mixed";

  set(2, 1, 1);
  EXPECT_TRUE(same(reported(), dim3(2, 1, 1))) << str(reported());
  ASSERT_CUDA(record([&] { return launch_ex(fn, dim3(4), nullptr); }, &got));
  EXPECT_TRUE(same(got, dim3(2, 1, 1))) << str(got);
  EXPECT_EQ(launch_ex(fn, dim3(4), &one), cudaErrorInvalidClusterSize) << "attribute against the required shape";
  EXPECT_EQ(launch_ex(fn, dim3(3), nullptr), cudaErrorInvalidClusterSize) << "grid not a multiple";

  EXPECT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeRequiredClusterWidth, -1), cudaErrorInvalidValue);
  EXPECT_TRUE(same(reported(), dim3(2, 1, 1))) << "a refused value changes nothing";

  set(0, 0, 0);
  ASSERT_CUDA(record([&] { return launch_ex(fn, dim3(3), nullptr); }, &got));
  EXPECT_TRUE(same(got, one)) << "cleared: " << str(got);

  // A compile-time shape cannot be replaced, not even by the same value.
  for (cudaFuncAttribute attr : {cudaFuncAttributeRequiredClusterWidth, cudaFuncAttributeRequiredClusterHeight,
                                 cudaFuncAttributeRequiredClusterDepth}) {
    EXPECT_EQ(cudaFuncSetAttribute(kernel("cube"), attr, 2), cudaErrorNotPermitted) << attr;
    EXPECT_EQ(cudaFuncSetAttribute(test_kernels::cluster_pair(), attr, 1), cudaErrorNotPermitted) << attr;
  }
  cudaGetLastError();
}

TEST_F(ClusterLaunch, ClusterFunctionAttributes) {
  const struct {
    const char* kernel;
    int must_be_set;
    dim3 required;
  } reported[] = {
      {"plain", 0, dim3(0, 0, 0)},
      {"explicit_only", 1, dim3(0, 0, 0)},
      {"rank4", 0, dim3(0, 0, 0)},
      {"pair", 1, dim3(2, 1, 1)},
      {"cube", 0, dim3(2, 2, 2)},
  };
  for (const auto& r : reported) {
    cudaFuncAttributes a;
    ASSERT_CUDA(cudaFuncGetAttributes(&a, kernel(r.kernel)));
    EXPECT_EQ(a.clusterDimMustBeSet, r.must_be_set) << r.kernel;
    const dim3 got(a.requiredClusterWidth, a.requiredClusterHeight, a.requiredClusterDepth);
    EXPECT_TRUE(same(got, r.required)) << r.kernel << ": " << str(got);
  }

  const void* fn = kernel("plain");
  const struct {
    cudaFuncAttribute attr;
    int value;
    cudaError_t want;
  } sets[] = {
      {cudaFuncAttributeClusterDimMustBeSet, 1, cudaErrorInvalidValue},  // read-only
      {cudaFuncAttributeNonPortableClusterSizeAllowed, 1, cudaSuccess},
      {cudaFuncAttributeNonPortableClusterSizeAllowed, 2, cudaErrorInvalidValue},
      {cudaFuncAttributeNonPortableClusterSizeAllowed, -1, cudaErrorInvalidValue},
      {cudaFuncAttributeClusterSchedulingPolicyPreference, cudaClusterSchedulingPolicyLoadBalancing, cudaSuccess},
      {cudaFuncAttributeClusterSchedulingPolicyPreference, 3, cudaErrorInvalidValue},
  };
  for (const auto& s : sets) {
    EXPECT_EQ(cudaFuncSetAttribute(fn, s.attr, s.value), s.want) << s.attr << " = " << s.value;
  }
  cudaFuncAttributes a;
  ASSERT_CUDA(cudaFuncGetAttributes(&a, fn));
  EXPECT_EQ(a.clusterDimMustBeSet, 0);
  EXPECT_EQ(a.nonPortableClusterSizeAllowed, 1);
  EXPECT_EQ(a.clusterSchedulingPolicyPreference, cudaClusterSchedulingPolicyLoadBalancing);
  cudaGetLastError();
}

class ClusterOccupancy : public ClusterLaunch {
 protected:
  cudaLaunchConfig_t config(int threads, size_t smem, const dim3* cluster) {
    cudaLaunchConfig_t c = {};
    c.gridDim = dim3(1);
    c.blockDim = dim3(threads);
    c.dynamicSmemBytes = smem;
    if (cluster) {
      attr_.id = cudaLaunchAttributeClusterDimension;
      attr_.val.clusterDim.x = cluster->x;
      attr_.val.clusterDim.y = cluster->y;
      attr_.val.clusterDim.z = cluster->z;
      c.attrs = &attr_;
      c.numAttrs = 1;
    }
    return c;
  }
  int sm_count() {
    int n = 0;
    EXPECT_CUDA(cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, 0));
    return n;
  }
  cudaLaunchAttribute attr_ = {};
};

// Active clusters are the resident blocks (per SM x SMs) in whole clusters.
TEST_F(ClusterOccupancy, MaxActiveClusters) {
  const int sms = sm_count();
  const struct {
    const char* kernel;
    int threads;
    size_t smem;
    dim3 cluster;  // 0x0x0: no attribute
    int non_portable;
    cudaError_t want;
    unsigned ctas;  // CTAs per cluster the answer counts in
  } cases[] = {
      {"plain", 256, 0, dim3(1, 1, 1), 0, cudaSuccess, 1},
      {"plain", 256, 0, dim3(2, 1, 1), 0, cudaSuccess, 2},
      {"plain", 1024, 0, dim3(3, 1, 1), 0, cudaSuccess, 3},
      {"plain", 128, 100000, dim3(5, 1, 1), 0, cudaSuccess, 5},
      {"plain", 64, 0, dim3(2, 2, 2), 0, cudaSuccess, 8},
      {"plain", 64, 0, dim3(16, 1, 1), 1, cudaSuccess, 16},
      {"plain", 64, 0, dim3(9, 1, 1), 0, cudaErrorInvalidClusterSize, 0},
      {"plain", 64, 0, dim3(0, 0, 0), 0, cudaErrorInvalidClusterSize, 0},
      {"rank4", 64, 0, dim3(8, 1, 1), 1, cudaErrorInvalidClusterSize, 0},
      {"pair", 256, 0, dim3(0, 0, 0), 0, cudaSuccess, 2},
      {"pair", 256, 0, dim3(2, 1, 1), 0, cudaSuccess, 2},
      {"pair", 256, 0, dim3(4, 1, 1), 0, cudaErrorInvalidClusterSize, 0},
  };
  for (const auto& c : cases) {
    const void* fn = kernel(c.kernel);
    ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeNonPortableClusterSizeAllowed, c.non_portable));
    const dim3* cluster = c.cluster.x == 0 ? nullptr : &c.cluster;
    const cudaLaunchConfig_t cfg = config(c.threads, c.smem, cluster);
    int clusters = -1;
    const std::string what = std::string(c.kernel) + " " + std::to_string(c.threads) + " threads, cluster " +
                             str(c.cluster);
    ASSERT_EQ(cudaOccupancyMaxActiveClusters(&clusters, fn, &cfg), c.want) << what;
    if (c.want != cudaSuccess) continue;
    int per_sm = 0;
    ASSERT_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, fn, c.threads, c.smem));
    ASSERT_GT(per_sm, 0) << what;
    EXPECT_EQ(clusters, per_sm * sms / static_cast<int>(c.ctas)) << what;
  }
  int clusters = -1;
  const dim3 two(2, 1, 1);
  cudaLaunchConfig_t cfg = config(1025, 0, &two);
  ASSERT_CUDA(cudaOccupancyMaxActiveClusters(&clusters, kernel("plain"), &cfg));
  EXPECT_EQ(clusters, 0) << "a block too large to be resident";
  EXPECT_EQ(cudaOccupancyMaxActiveClusters(&clusters, kernel("plain"), nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaOccupancyMaxActiveClusters(nullptr, kernel("plain"), &cfg), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST_F(ClusterOccupancy, MaxPotentialClusterSize) {
  const dim3 four(4, 1, 1);
  const struct {
    const char* kernel;
    int non_portable;
    int threads;
    int want;
  } cases[] = {
      {"plain", 0, 128, 8},   // portable
      {"plain", 1, 128, 16},  // non-portable sizes allowed
      {"rank4", 1, 128, 4},   // .maxclusterrank
      {"pair", 1, 128, 2},    // the required shape
      {"cube", 0, 128, 8},
      {"plain", 0, 1025, 0},  // no block of this size can be resident
  };
  for (const auto& c : cases) {
    const void* fn = kernel(c.kernel);
    ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeNonPortableClusterSizeAllowed, c.non_portable));
    const cudaLaunchConfig_t cfg = config(c.threads, 0, &four);  // its cluster dimension is ignored
    int size = -1;
    ASSERT_CUDA(cudaOccupancyMaxPotentialClusterSize(&size, fn, &cfg)) << c.kernel;
    EXPECT_EQ(size, c.want) << c.kernel << " non-portable " << c.non_portable << ", " << c.threads << " threads";
  }
  int size = -1;
  EXPECT_EQ(cudaOccupancyMaxPotentialClusterSize(&size, kernel("plain"), nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// Run with HOPPER_EMU_SM_COUNT=4: a cluster's CTAs need distinct SMs.
TEST_F(ClusterOccupancy, FourSmDeviceLimitsClusters) {
  ASSERT_EQ(sm_count(), 4) << "runs under HOPPER_EMU_SM_COUNT=4";
  const void* fn = kernel("plain");
  int size = -1;
  const cudaLaunchConfig_t plain = config(128, 0, nullptr);
  ASSERT_CUDA(cudaOccupancyMaxPotentialClusterSize(&size, fn, &plain));
  EXPECT_EQ(size, 4);
  const dim3 four(4, 1, 1), eight(8, 1, 1);
  dim3 got;
  ASSERT_CUDA(record([&] { return launch_ex(fn, dim3(8), &four); }, &got));
  EXPECT_TRUE(same(got, four)) << str(got);
  EXPECT_EQ(launch_ex(fn, dim3(8), &eight), cudaErrorInvalidClusterSize);
  int clusters = -1;
  const cudaLaunchConfig_t wide = config(128, 0, &eight);
  EXPECT_EQ(cudaOccupancyMaxActiveClusters(&clusters, fn, &wide), cudaErrorInvalidClusterSize);
  cudaGetLastError();
}

}  // namespace
