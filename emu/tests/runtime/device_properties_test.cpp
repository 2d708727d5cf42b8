// What the default emulated device reports: an H800 SXM5.
#include <cstring>

#include "test_support.h"

namespace {

// Pins the figures of emulated device 0 and checks that the ways of asking for them agree. The
// property struct is compared with literals first, and then serves as the reference for single
// attributes and for the PCI bus id string. Other tests send bad arguments and expect a specific
// error code, and change the stack limit and read it back. Tests that provoke errors end by
// reading the last error, which resets it for whatever runs next on the thread.
TEST(DeviceProperties, H800Figures) {
  cudaDeviceProp p;
  ASSERT_CUDA(cudaGetDeviceProperties(&p, 0));
  EXPECT_STREQ(p.name, "NVIDIA H800");
  // Everything is widened to long long so that size_t and int fields share one table. The LL in
  // 80LL << 30 matters: the result, 85899345920, does not fit in an int.
  const struct {
    const char* field;
    long long got, want;
  } cases[] = {
      {"totalGlobalMem", static_cast<long long>(p.totalGlobalMem), 80LL << 30},
      {"sharedMemPerBlock", static_cast<long long>(p.sharedMemPerBlock), 49152},
      {"sharedMemPerBlockOptin", static_cast<long long>(p.sharedMemPerBlockOptin), 232448},
      {"sharedMemPerMultiprocessor", static_cast<long long>(p.sharedMemPerMultiprocessor), 228 * 1024},
      {"reservedSharedMemPerBlock", static_cast<long long>(p.reservedSharedMemPerBlock), 1024},
      {"regsPerBlock", p.regsPerBlock, 65536},
      {"regsPerMultiprocessor", p.regsPerMultiprocessor, 65536},
      {"warpSize", p.warpSize, 32},
      {"maxThreadsPerBlock", p.maxThreadsPerBlock, 1024},
      {"maxThreadsPerMultiProcessor", p.maxThreadsPerMultiProcessor, 2048},
      {"maxBlocksPerMultiProcessor", p.maxBlocksPerMultiProcessor, 32},
      {"maxThreadsDim[0]", p.maxThreadsDim[0], 1024},
      {"maxThreadsDim[1]", p.maxThreadsDim[1], 1024},
      {"maxThreadsDim[2]", p.maxThreadsDim[2], 64},
      {"maxGridSize[0]", p.maxGridSize[0], 2147483647},
      {"maxGridSize[1]", p.maxGridSize[1], 65535},
      {"maxGridSize[2]", p.maxGridSize[2], 65535},
      {"major", p.major, 9},
      {"minor", p.minor, 0},
      {"multiProcessorCount", p.multiProcessorCount, 132},
      {"l2CacheSize", p.l2CacheSize, 50 << 20},
      {"memoryBusWidth", p.memoryBusWidth, 5120},
      {"totalConstMem", static_cast<long long>(p.totalConstMem), 65536},
      {"unifiedAddressing", p.unifiedAddressing, 1},
      {"concurrentKernels", p.concurrentKernels, 1},
      {"canMapHostMemory", p.canMapHostMemory, 1},
      {"integrated", p.integrated, 0},
      {"ECCEnabled", p.ECCEnabled, 1},
      {"cooperativeLaunch", p.cooperativeLaunch, 1},
      {"clusterLaunch", p.clusterLaunch, 1},
      {"memoryPoolsSupported", p.memoryPoolsSupported, 1},
      {"gpuPciDeviceID", p.gpuPciDeviceID, 0x232410de},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // No particular UUID is expected; the test only rules out one left as sixteen zero bytes.
  static const unsigned char zero[16] = {};
  EXPECT_NE(std::memcmp(p.uuid.bytes, zero, 16), 0) << "the UUID must be set";
}

// Expected values come from the property struct, so changing a device figure in one query path but
// not the other fails here. The two clock rates at the end are compared with literals in kHz, so
// 1980000 means 1980 MHz.
TEST(DeviceProperties, AttributesAgreeWithProperties) {
  cudaDeviceProp p;
  ASSERT_CUDA(cudaGetDeviceProperties(&p, 0));
  const struct {
    cudaDeviceAttr attr;
    long long want;
  } cases[] = {
      {cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, p.maxGridSize[1]},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(p.sharedMemPerBlock)},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(p.sharedMemPerBlockOptin)},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<long long>(p.sharedMemPerMultiprocessor)},
      {cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
      {cudaDevAttrWarpSize, p.warpSize},
      {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
      {cudaDevAttrComputeCapabilityMajor, p.major},
      {cudaDevAttrComputeCapabilityMinor, p.minor},
      {cudaDevAttrL2CacheSize, p.l2CacheSize},
      {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
      {cudaDevAttrPciBusId, p.pciBusID},
      {cudaDevAttrPciDomainId, p.pciDomainID},
      {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
      {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
      {cudaDevAttrReservedSharedMemoryPerBlock, static_cast<long long>(p.reservedSharedMemPerBlock)},
      {cudaDevAttrAsyncEngineCount, p.asyncEngineCount},
      {cudaDevAttrMaxPersistingL2CacheSize, p.persistingL2CacheMaxSize},
      {cudaDevAttrClockRate, 1980000},
      {cudaDevAttrMemoryClockRate, 2619000},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a query which writes nothing leaves -1 instead of the
    // previous attribute's answer.
    int v = -1;
    EXPECT_CUDA(cudaDeviceGetAttribute(&v, c.attr, 0));
    EXPECT_EQ(v, c.want) << "attribute " << c.attr;
  }
}

TEST(DeviceProperties, EveryDefinedAttributeAnswers) {
  // Attributes 1..147 that the CUDA 13 headers define (gaps are unassigned numbers).
  const int unassigned[] = {44, 102, 103, 104, 105, 107, 110, 136, 137, 146};
  // Only the status is checked, not the value. Leaving out the ten gaps makes 137 queries, and a
  // number that becomes assigned has to be removed from the list to be covered.
  for (int a = 1; a <= 147; ++a) {
    bool gap = std::find(std::begin(unassigned), std::end(unassigned), a) != std::end(unassigned);
    if (gap) continue;
    int v = 0;
    EXPECT_CUDA(cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(a), 0)) << "attribute " << a;
  }
  cudaGetLastError();
}

TEST(DeviceProperties, InvalidRequests) {
  int v = 0;
  cudaDeviceProp p;
  // Each call in this test has exactly one bad argument, so the code it returns can be traced to
  // that argument. Ordinal 1 is already out of range because a single device is emulated.
  EXPECT_EQ(cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(100000), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST(DeviceProperties, CurrentDeviceIsPerThread) {
  int d = -1;
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaGetDevice(&d));
  EXPECT_EQ(d, 0);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  ASSERT_CUDA(cudaGetDevice(&d));
  EXPECT_EQ(d, 0) << "a failed cudaSetDevice keeps the current device";
  cudaGetLastError();
}

// The id string goes back through the lookup to ordinal 0, and is then compared with one built
// from the properties. The format is lower-case hex with fixed widths and function 0: domain 0,
// bus 26, device 0 would give 0000:1a:00.0.
TEST(DeviceProperties, PciBusIdRoundTrips) {
  char id[32];
  ASSERT_CUDA(cudaDeviceGetPCIBusId(id, sizeof(id), 0));
  int d = -1;
  ASSERT_CUDA(cudaDeviceGetByPCIBusId(&d, id));
  EXPECT_EQ(d, 0);
  cudaDeviceProp p;
  ASSERT_CUDA(cudaGetDeviceProperties(&p, 0));
  char expected[32];
  std::snprintf(expected, sizeof(expected), "%04x:%02x:%02x.0", p.pciDomainID, p.pciBusID, p.pciDeviceID);
  EXPECT_STREQ(id, expected);
}

TEST(DeviceProperties, VersionsAndLimits) {
  int rt = 0, drv = 0;
  ASSERT_CUDA(cudaRuntimeGetVersion(&rt));
  ASSERT_CUDA(cudaDriverGetVersion(&drv));
  EXPECT_GE(rt, CUDART_VERSION);
  EXPECT_GE(drv, rt) << "a driver older than the runtime makes callers refuse to run";
  size_t stack = 0;
  ASSERT_CUDA(cudaDeviceGetLimit(&stack, cudaLimitStackSize));
  // This relies on the default limit still being in place, so it must run before the limit is
  // changed below.
  EXPECT_EQ(stack, 1024u);
  ASSERT_CUDA(cudaDeviceSetLimit(cudaLimitStackSize, 4096));
  ASSERT_CUDA(cudaDeviceGetLimit(&stack, cudaLimitStackSize));
  EXPECT_EQ(stack, 4096u);
  // The limit outlives this test, so the default is put back; otherwise a repeated run in the same
  // process would fail the check for 1024.
  ASSERT_CUDA(cudaDeviceSetLimit(cudaLimitStackSize, 1024));
  // Both start at 1, which neither expectation accepts, so an output left unwritten is noticed.
  // Lower numbers mean higher priority, hence a greatest priority below zero.
  int least = 1, greatest = 1;
  ASSERT_CUDA(cudaDeviceGetStreamPriorityRange(&least, &greatest));
  EXPECT_EQ(least, 0);
  EXPECT_LT(greatest, 0);
}

}  // namespace
