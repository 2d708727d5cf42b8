// The libcuda.so.1 stub: the driver calls PyTorch makes, answered from the emulated runtime.
#include <cuda.h>

#include <cstring>
#include <vector>

#include "test_support.h"

namespace {

// Calls the driver API directly and checks that its answers fit those of the runtime API in the
// same process. Device figures are read through both and compared, and memory allocated by the
// runtime is looked up through driver pointer queries. In the other direction, memory mapped
// through the driver calls must be usable by runtime copies. The remaining tests cover the context
// stack, stream-ordered writes and error reporting, including the codes expected for bad handles,
// ranges and alignment.
TEST(DriverStub, DeviceQueriesMatchTheRuntime) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  int count = 0, version = 0;
  ASSERT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(cuDriverGetVersion(&version), CUDA_SUCCESS);
  EXPECT_GE(version, CUDA_VERSION);
  CUdevice dev = -1;
  ASSERT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
  char name[64];
  ASSERT_EQ(cuDeviceGetName(name, sizeof(name), 0), CUDA_SUCCESS);
  EXPECT_STREQ(name, "NVIDIA H800");
  size_t mem = 0;
  ASSERT_EQ(cuDeviceTotalMem(&mem, 0), CUDA_SUCCESS);
  EXPECT_EQ(mem, size_t{80} << 30);
  const struct {
    CUdevice_attribute drv;
    cudaDeviceAttr rt;
  } attrs[] = {
      {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, cudaDevAttrMultiProcessorCount},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, cudaDevAttrComputeCapabilityMajor},
      {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, cudaDevAttrMaxSharedMemoryPerBlockOptin},
      {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, cudaDevAttrClockRate},
      {CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, cudaDevAttrL2CacheSize},
  };
  for (const auto& a : attrs) {
    // The two start values differ on purpose: if neither call wrote its output, the comparison
    // would still fail.
    int d = -1, r = -2;
    ASSERT_EQ(cuDeviceGetAttribute(&d, a.drv, 0), CUDA_SUCCESS) << a.drv;
    ASSERT_CUDA(cudaDeviceGetAttribute(&r, a.rt, 0));
    EXPECT_EQ(d, r) << a.drv;
  }
  CUuuid uuid;
  cudaDeviceProp p;
  ASSERT_EQ(cuDeviceGetUuid(&uuid, 0), CUDA_SUCCESS);
  ASSERT_CUDA(cudaGetDeviceProperties(&p, 0));
  EXPECT_EQ(std::memcmp(uuid.bytes, p.uuid.bytes, 16), 0);
}

TEST(DriverStub, ContextsFollowTheCurrentDevice) {
  CUcontext primary = nullptr, current = nullptr, popped = nullptr;
  unsigned flags = 1;
  int active = 0;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuDevicePrimaryCtxGetState(0, &flags, &active), CUDA_SUCCESS);
  EXPECT_EQ(active, 1);
  ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
  EXPECT_EQ(current, primary) << "the runtime's current device has its primary context current";
  // The primary context is current already, but only this push gives the pop below something to
  // take off.
  ASSERT_EQ(cuCtxPushCurrent(primary), CUDA_SUCCESS);
  CUdevice dev = -1;
  ASSERT_EQ(cuCtxGetDevice(&dev), CUDA_SUCCESS);
  EXPECT_EQ(dev, 0);
  ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
  EXPECT_EQ(popped, primary);
  // The first pop undid the only push. The context that was current before the push does not count
  // as a stack entry, so a second pop must fail.
  EXPECT_EQ(cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT) << "nothing left to pop";
  // The address of a local stands in for a handle that was never issued; the call has to reject it
  // by not recognising it.
  int bogus = 0;
  EXPECT_EQ(cuCtxSetCurrent(reinterpret_cast<CUcontext>(&bogus)), CUDA_ERROR_INVALID_CONTEXT);
  // Balances the retain at the top of the test.
  ASSERT_EQ(cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
}

TEST(DriverStub, PointerAttributes) {
  void* d = nullptr;
  void* h = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 1000));
  ASSERT_CUDA(cudaMallocHost(&h, 1000));
  const auto dptr = reinterpret_cast<CUdeviceptr>(d);
  unsigned type = 0;
  int ordinal = -1;
  CUdeviceptr start = 0;
  size_t size = 0;
  // Queries must work from inside an allocation as well as from its start. Offset 10 is used here,
  // and offset 999, the last of the 1000 requested bytes, must lead back to the start address
  // below.
  ASSERT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, dptr + 10), CUDA_SUCCESS);
  EXPECT_EQ(type, static_cast<unsigned>(CU_MEMORYTYPE_DEVICE));
  ASSERT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, reinterpret_cast<CUdeviceptr>(h)),
            CUDA_SUCCESS);
  EXPECT_EQ(type, static_cast<unsigned>(CU_MEMORYTYPE_HOST));
  ASSERT_EQ(cuPointerGetAttribute(&ordinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, dptr), CUDA_SUCCESS);
  EXPECT_EQ(ordinal, 0);
  ASSERT_EQ(cuPointerGetAttribute(&start, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR, dptr + 999), CUDA_SUCCESS);
  EXPECT_EQ(start, dptr);
  ASSERT_EQ(cuPointerGetAttribute(&size, CU_POINTER_ATTRIBUTE_RANGE_SIZE, dptr), CUDA_SUCCESS);
  // Only a lower bound is checked, since the allocator may round a request up.
  EXPECT_GE(size, 1000u);
  // Stack memory was never allocated or registered through CUDA, so the query must fail instead of
  // calling it host memory.
  int local = 0;
  EXPECT_EQ(cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, reinterpret_cast<CUdeviceptr>(&local)),
            CUDA_ERROR_INVALID_VALUE);
  ASSERT_CUDA(cudaFree(d));
  ASSERT_CUDA(cudaFreeHost(h));
}

// Virtual memory management: mapped ranges become device memory, side by side.
TEST(DriverStub, MappedMemoryIsDeviceMemory) {
  CUmemAllocationProp prop = {};
  prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
  prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  prop.location.id = 0;
  size_t granule = 0;
  ASSERT_EQ(cuMemGetAllocationGranularity(&granule, &prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED), CUDA_SUCCESS);
  ASSERT_GT(granule, 0u);
  CUdeviceptr base = 0;
  // This reserves addresses without any memory behind them. Only the first two of the three
  // granules get mapped, so the refused mapping at base + 3 * granule fails at the end of the
  // reservation itself.
  ASSERT_EQ(cuMemAddressReserve(&base, 3 * granule, 0, 0, 0), CUDA_SUCCESS);
  CUmemGenericAllocationHandle h[2];
  for (auto& handle : h) ASSERT_EQ(cuMemCreate(&handle, granule, &prop, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuMemMap(base, granule, 0, h[0], 0), CUDA_SUCCESS);
  ASSERT_EQ(cuMemMap(base + granule, granule, 0, h[1], 0), CUDA_SUCCESS);
  EXPECT_EQ(cuMemMap(base + granule, granule, 0, h[0], 0), CUDA_ERROR_INVALID_VALUE) << "already mapped";
  EXPECT_EQ(cuMemMap(base + 3 * granule, granule, 0, h[0], 0), CUDA_ERROR_INVALID_VALUE) << "outside the reservation";

  auto* p = reinterpret_cast<char*>(base);
  std::vector<char> src(2 * granule), back(2 * granule);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7);
  // Mapping alone does not make the range usable: until cuMemSetAccess runs, the runtime must
  // refuse to copy to it.
  EXPECT_EQ(cudaMemcpy(p, src.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "no access granted yet";
  cudaGetLastError();
  size_t free0 = 0, free1 = 0, total = 0;
  // This baseline is taken after creating and mapping but before granting access, so the drop of
  // two granules checked below belongs to cuMemSetAccess. Moving the call would change what is
  // measured.
  ASSERT_CUDA(cudaMemGetInfo(&free0, &total));
  CUmemAccessDesc access = {};
  access.location = prop.location;
  access.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  ASSERT_EQ(cuMemSetAccess(base, 2 * granule, &access, 1), CUDA_SUCCESS);
  ASSERT_CUDA(cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - free1, 2 * granule);
  // One copy across both mappings, then back.
  ASSERT_CUDA(cudaMemcpy(p, src.data(), src.size(), cudaMemcpyHostToDevice));
  ASSERT_CUDA(cudaMemcpy(back.data(), p, back.size(), cudaMemcpyDeviceToHost));
  EXPECT_EQ(back, src);
  cudaPointerAttributes a;
  // Offset granule + 5 lies in the second mapping, so the handle retained from the same address
  // below must be h[1], not h[0].
  ASSERT_CUDA(cudaPointerGetAttributes(&a, p + granule + 5));
  EXPECT_EQ(a.type, cudaMemoryTypeDevice);
  CUmemGenericAllocationHandle retained = 0;
  ASSERT_EQ(cuMemRetainAllocationHandle(&retained, p + granule + 5), CUDA_SUCCESS);
  EXPECT_EQ(retained, h[1]);
  // The retain added a reference of its own, so it is released here in addition to the release of
  // h[1] at the end.
  ASSERT_EQ(cuMemRelease(retained), CUDA_SUCCESS);

  // The teardown order matters: the reservation cannot be freed while something is mapped in it.
  // One unmap covers both mappings, and the free memory returns to the baseline at that point,
  // before the handles are released.
  EXPECT_EQ(cuMemAddressFree(base, 3 * granule), CUDA_ERROR_INVALID_VALUE) << "still mapped";
  ASSERT_EQ(cuMemUnmap(base, 2 * granule), CUDA_SUCCESS);
  ASSERT_CUDA(cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free1, free0);
  ASSERT_CUDA(cudaPointerGetAttributes(&a, p));
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
  for (auto handle : h) ASSERT_EQ(cuMemRelease(handle), CUDA_SUCCESS);
  ASSERT_EQ(cuMemAddressFree(base, 3 * granule), CUDA_SUCCESS);
}

TEST(DriverStub, StreamOrderedWrites) {
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 64));
  const auto dptr = reinterpret_cast<CUdeviceptr>(d);
  ASSERT_EQ(cuMemsetD32Async(dptr, 0xdeadbeef, 16, nullptr), CUDA_SUCCESS);
  // Byte offset 8 is word 2 of the 16 filled words. Both calls use the null stream, so the write
  // must land after the fill and the copy must see 5 there and the fill value elsewhere.
  ASSERT_EQ(cuStreamWriteValue32(nullptr, dptr + 8, 5, 0), CUDA_SUCCESS);
  unsigned out[16];
  ASSERT_CUDA(cudaMemcpy(out, d, 64, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i == 2 ? 5u : 0xdeadbeefu) << i;
  // The 64-byte request occupies a whole 256-byte granule, which holds 64 words. Word 65 would end
  // at byte 260, so this is the smallest fill that must be refused.
  EXPECT_EQ(cuMemsetD32Async(dptr, 0, 65, nullptr), CUDA_ERROR_INVALID_VALUE) << "past the 256-byte granule";
  EXPECT_EQ(cuMemsetD32Async(dptr + 2, 0, 1, nullptr), CUDA_ERROR_INVALID_VALUE) << "misaligned";
  ASSERT_CUDA(cudaFree(d));
}

TEST(DriverStub, ErrorStringsAndUnsupportedCalls) {
  const char* s = nullptr;
  ASSERT_EQ(cuGetErrorString(CUDA_ERROR_INVALID_VALUE, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "invalid argument");
  ASSERT_EQ(cuGetErrorName(CUDA_ERROR_NOT_SUPPORTED, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "CUDA_ERROR_NOT_SUPPORTED");
  // An undefined code is an error here, whereas the runtime's cudaGetErrorString returns a
  // fallback text for one.
  EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(424242), &s), CUDA_ERROR_INVALID_VALUE);
  CUlinkState link;
  EXPECT_EQ(cuLinkCreate(0, nullptr, nullptr, &link), CUDA_ERROR_NOT_SUPPORTED);
}

}  // namespace
