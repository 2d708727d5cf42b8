// cudaStreamSetAttribute / cudaStreamGetAttribute: values come back as set, per stream,
// invalid values and ids are refused, and the priority attribute is the stream's priority.
#include <cmath>

#include "test_support.h"

namespace {

TEST(StreamAttributes, ValuesComeBackAsSetPerStream) {
  // Attributes are spread over two streams, and the read-back starts only after everything has
  // been set. A value stored globally or under the wrong stream would then show up as a mismatch.
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_CUDA(cudaStreamCreate(&a));
  ASSERT_CUDA(cudaStreamCreateWithPriority(&b, cudaStreamNonBlocking, -2));
  cudaStreamAttrValue v{};
  // Defaults before anything is set.
  ASSERT_CUDA(cudaStreamGetAttribute(a, cudaStreamAttributeSynchronizationPolicy, &v));
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyAuto);
  ASSERT_CUDA(cudaStreamGetAttribute(b, cudaStreamAttributePriority, &v));
  EXPECT_EQ(v.priority, -2);
  ASSERT_CUDA(cudaStreamGetAttribute(a, cudaStreamAttributeAccessPolicyWindow, &v));
  EXPECT_EQ(v.accessPolicyWindow.num_bytes, 0u);

  int buffer[64];
  // The attribute value is a union, so each attribute gets its own object; writing a second member
  // into the same one would overwrite the first.
  cudaStreamAttrValue w{};
  w.accessPolicyWindow = {buffer, sizeof buffer, 0.6f, cudaAccessPropertyPersisting, cudaAccessPropertyStreaming};
  ASSERT_CUDA(cudaStreamSetAttribute(a, cudaStreamAttributeAccessPolicyWindow, &w));
  cudaStreamAttrValue sync{};
  sync.syncPolicy = cudaSyncPolicyBlockingSync;
  ASSERT_CUDA(cudaStreamSetAttribute(a, cudaStreamAttributeSynchronizationPolicy, &sync));
  cudaStreamAttrValue prio{};
  prio.priority = -9;  // clamped to the greatest priority
  ASSERT_CUDA(cudaStreamSetAttribute(a, cudaStreamAttributePriority, &prio));
  cudaStreamAttrValue map{};
  map.memSyncDomainMap = {1, 3};
  ASSERT_CUDA(cudaStreamSetAttribute(b, cudaStreamAttributeMemSyncDomainMap, &map));
  cudaStreamAttrValue dom{};
  dom.memSyncDomain = cudaLaunchMemSyncDomainRemote;
  ASSERT_CUDA(cudaStreamSetAttribute(b, cudaStreamAttributeMemSyncDomain, &dom));

  ASSERT_CUDA(cudaStreamGetAttribute(a, cudaStreamAttributeAccessPolicyWindow, &v));
  EXPECT_EQ(v.accessPolicyWindow.base_ptr, static_cast<void*>(buffer));
  EXPECT_EQ(v.accessPolicyWindow.num_bytes, sizeof buffer);
  // The ratio is stored and returned, not computed, so exact float comparison is right here.
  EXPECT_EQ(v.accessPolicyWindow.hitRatio, 0.6f);
  EXPECT_EQ(v.accessPolicyWindow.hitProp, cudaAccessPropertyPersisting);
  EXPECT_EQ(v.accessPolicyWindow.missProp, cudaAccessPropertyStreaming);
  ASSERT_CUDA(cudaStreamGetAttribute(a, cudaStreamAttributeSynchronizationPolicy, &v));
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyBlockingSync);
  ASSERT_CUDA(cudaStreamGetAttribute(a, cudaStreamAttributePriority, &v));
  // The request of -9 lies beyond the range and is stored as -5. The attribute reads back the
  // clamped value, and the older priority query must agree.
  EXPECT_EQ(v.priority, -5);
  int p = 0;
  ASSERT_CUDA(cudaStreamGetPriority(a, &p));
  EXPECT_EQ(p, -5);
  ASSERT_CUDA(cudaStreamGetAttribute(b, cudaStreamAttributeMemSyncDomainMap, &v));
  EXPECT_EQ(v.memSyncDomainMap.default_, 1);
  EXPECT_EQ(v.memSyncDomainMap.remote, 3);
  ASSERT_CUDA(cudaStreamGetAttribute(b, cudaStreamAttributeMemSyncDomain, &v));
  EXPECT_EQ(v.memSyncDomain, cudaLaunchMemSyncDomainRemote);
  // Stream a was given the blocking policy and b was not, so b must still report the default.
  ASSERT_CUDA(cudaStreamGetAttribute(b, cudaStreamAttributeSynchronizationPolicy, &v));
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyAuto) << "attributes belong to their stream";

  // A new stream (whatever handle it gets) starts from the defaults.
  ASSERT_CUDA(cudaStreamDestroy(a));
  cudaStream_t c = nullptr;
  // The new stream is created after a is destroyed, so it may receive the same handle. Attributes
  // kept by handle and not removed on destruction would reappear here as the blocking policy.
  ASSERT_CUDA(cudaStreamCreate(&c));
  ASSERT_CUDA(cudaStreamGetAttribute(c, cudaStreamAttributeSynchronizationPolicy, &v));
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicyAuto);
  ASSERT_CUDA(cudaStreamDestroy(b));
  ASSERT_CUDA(cudaStreamDestroy(c));
}

TEST(StreamAttributes, InvalidValuesAndIdsAreRefused) {
  cudaStream_t s = nullptr;
  ASSERT_CUDA(cudaStreamCreate(&s));
  int buffer[4];
  struct Case {
    const char* what;
    cudaStreamAttrID id;
    cudaStreamAttrValue v;
  };
  std::vector<Case> cases;
  // Builds a window value in one expression, so each case below differs from a valid window in a
  // single argument.
  auto window = [&](void* base, size_t n, float ratio, cudaAccessProperty hit, cudaAccessProperty miss) {
    cudaStreamAttrValue v{};
    v.accessPolicyWindow = {base, n, ratio, hit, miss};
    return v;
  };
  cases.push_back({"hit ratio above 1", cudaStreamAttributeAccessPolicyWindow,
                   window(buffer, 16, 1.5f, cudaAccessPropertyNormal, cudaAccessPropertyNormal)});
  // Every ordered comparison with NaN is false, so a check for below 0 or above 1 would let it
  // through. The range test has to handle it.
  cases.push_back({"NaN hit ratio", cudaStreamAttributeAccessPolicyWindow,
                   window(buffer, 16, std::nanf(""), cudaAccessPropertyNormal, cudaAccessPropertyNormal)});
  cases.push_back({"persisting misses", cudaStreamAttributeAccessPolicyWindow,
                   window(buffer, 16, 0.5f, cudaAccessPropertyNormal, cudaAccessPropertyPersisting)});
  // Only the size is at fault: 1 GiB is above the largest window the device allows.
  cases.push_back({"window above the device maximum", cudaStreamAttributeAccessPolicyWindow,
                   window(buffer, size_t(1) << 30, 0.5f, cudaAccessPropertyNormal, cudaAccessPropertyNormal)});
  // One object serves several cases, since push_back stores a copy. It is cleared in between so
  // that no earlier member remains in the union.
  cudaStreamAttrValue v{};
  v.syncPolicy = static_cast<cudaSynchronizationPolicy>(5);
  cases.push_back({"unknown synchronization policy", cudaStreamAttributeSynchronizationPolicy, v});
  v = {};
  v.memSyncDomainMap = {4, 0};
  cases.push_back({"domain 4 of 4", cudaStreamAttributeMemSyncDomainMap, v});
  v = {};
  // The value is all zero, so the refusal depends on the id alone. This id is known for launches
  // but does not apply to streams.
  cases.push_back({"cluster dimension is a launch attribute", cudaLaunchAttributeClusterDimension, v});
  cases.push_back({"unknown id", static_cast<cudaStreamAttrID>(77), v});
  for (const Case& c : cases) {
    EXPECT_EQ(cudaStreamSetAttribute(s, c.id, &c.v), cudaErrorInvalidValue) << c.what;
    // The error must be both returned and recorded. Reading it clears it, so each case has to
    // record its own.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
  }
  EXPECT_EQ(cudaStreamGetAttribute(s, static_cast<cudaStreamAttrID>(77), &v), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamSetAttribute(s, cudaStreamAttributePriority, nullptr), cudaErrorInvalidValue);
  ASSERT_CUDA(cudaStreamDestroy(s));
  // After destruction the handle is what is wrong, so the error names the resource and not the
  // value.
  EXPECT_EQ(cudaStreamGetAttribute(s, cudaStreamAttributePriority, &v), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  // The legacy default stream has attributes too.
  v = {};
  v.syncPolicy = cudaSyncPolicySpin;
  ASSERT_CUDA(cudaStreamSetAttribute(nullptr, cudaStreamAttributeSynchronizationPolicy, &v));
  // The local value is changed before the read, so the spin policy seen afterwards must come from
  // the stream.
  v.syncPolicy = cudaSyncPolicyAuto;
  ASSERT_CUDA(cudaStreamGetAttribute(nullptr, cudaStreamAttributeSynchronizationPolicy, &v));
  EXPECT_EQ(v.syncPolicy, cudaSyncPolicySpin);
}

}  // namespace
