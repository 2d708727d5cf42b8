// Device and host memory: allocation, copies, fills, pointer attributes, pools.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "test_support.h"

namespace {

using MemoryTest = emu_test::RuntimeTest;

// Device memory is handed out in 256-byte units, and the free counter must fall by the rounded
// sizes, not the requested ones. Here 1, 255 and 256 cost 256 bytes each, 1000 costs 1024, and 1
// << 20 is already a multiple, so the drop is 1050368 bytes.
TEST_F(MemoryTest, AllocationsAreAlignedAndCounted) {
  size_t free0 = 0, total = 0;
  ASSERT_CUDA(cudaMemGetInfo(&free0, &total));
  EXPECT_EQ(total, size_t{80} << 30);
  const size_t sizes[] = {1, 255, 256, 1000, 1 << 20};
  std::vector<void*> ptrs;
  size_t rounded_total = 0;
  for (size_t n : sizes) {
    void* p = nullptr;
    ASSERT_CUDA(cudaMalloc(&p, n));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u) << n;
    ptrs.push_back(p);
    // Rounds up with integer division: for n = 1000, 1255 / 256 is 4, and 4 * 256 gives 1024. A
    // multiple of 256 stays as it is.
    rounded_total += (n + 255) / 256 * 256;
  }
  size_t free1 = 0;
  ASSERT_CUDA(cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - free1, rounded_total);
  // Freeing has to give back exactly what was charged, so the counter must return to its first
  // value with no remainder.
  for (void* p : ptrs) ASSERT_CUDA(cudaFree(p));
  ASSERT_CUDA(cudaMemGetInfo(&free1, &total));
  EXPECT_EQ(free1, free0);
}

TEST_F(MemoryTest, AllocationEdgeCases) {
  // The pointer starts out non-null so that the null seen after a zero-byte request must have been
  // written by cudaMalloc.
  void* p = reinterpret_cast<void*>(1);
  ASSERT_CUDA(cudaMalloc(&p, 0));
  EXPECT_EQ(p, nullptr);
  EXPECT_CUDA(cudaFree(nullptr));
  EXPECT_EQ(cudaMalloc(&p, size_t{81} << 30), cudaErrorMemoryAllocation) << "more than the device holds";
  int on_stack = 0;
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 512));
  // An address inside an allocation does not identify it, even though it is valid device memory.
  // The refused calls must leave d allocated, because the plain cudaFree below still has to
  // succeed once.
  EXPECT_EQ(cudaFree(static_cast<char*>(d) + 16), cudaErrorInvalidValue) << "not the start of an allocation";
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue) << "device memory freed as host memory";
  ASSERT_CUDA(cudaFree(d));
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "double free";
  // The failures above were provoked on purpose and stay recorded as the runtime's last error.
  // Reading it also clears it, so it cannot be mistaken for an error of later code.
  cudaGetLastError();
}

TEST_F(MemoryTest, CopiesInEveryDirection) {
  // The source holds 7 to 1006, so an element of back that was not copied keeps -1 and cannot
  // match.
  std::vector<int> host(1000), back(1000, -1);
  std::iota(host.begin(), host.end(), 7);
  const size_t bytes = host.size() * sizeof(int);
  void *a = nullptr, *b = nullptr;
  ASSERT_CUDA(cudaMalloc(&a, bytes));
  ASSERT_CUDA(cudaMalloc(&b, bytes));
  const cudaMemcpyKind h2d[] = {cudaMemcpyHostToDevice, cudaMemcpyDefault};
  // Data travels host to a, a to b, b to host. The first pass names the direction of each hop; the
  // second passes cudaMemcpyDefault for all three, so the runtime must work out the direction from
  // the addresses.
  for (cudaMemcpyKind k : h2d) {
    // Without this reset the second pass could succeed on the values left by the first.
    std::fill(back.begin(), back.end(), -1);
    ASSERT_CUDA(cudaMemcpy(a, host.data(), bytes, k));
    ASSERT_CUDA(cudaMemcpy(b, a, bytes, k == cudaMemcpyDefault ? k : cudaMemcpyDeviceToDevice));
    ASSERT_CUDA(cudaMemcpy(back.data(), b, bytes, k == cudaMemcpyDefault ? k : cudaMemcpyDeviceToHost));
    EXPECT_EQ(back, host) << "kind " << k;
  }
  ASSERT_CUDA(cudaFree(a));
  ASSERT_CUDA(cudaFree(b));
}

TEST_F(MemoryTest, CopyValidation) {
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 256));
  // The host array has room for 512 bytes while the device allocation has 256, so in the 512-byte
  // case only the device side is too short.
  char host[512];
  const struct {
    const char* what;
    void* dst;
    const void* src;
    size_t n;
    cudaMemcpyKind kind;
    cudaError_t want;
  } cases[] = {
      {"host as device destination", host, host, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"host as device source", host, host, 16, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {"past the end of the allocation", d, host, 512, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"bad direction", d, host, 16, static_cast<cudaMemcpyKind>(9), cudaErrorInvalidMemcpyDirection},
      {"null with bytes", nullptr, host, 16, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {"zero bytes", nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
      {"host to host", host + 256, host, 16, cudaMemcpyHostToHost, cudaSuccess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.n, c.kind), c.want) << c.what;
    // The asynchronous form must refuse bad arguments in its own return value, with the same code
    // as the blocking form, and not at a later synchronization.
    EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.n, c.kind, nullptr), c.want) << c.what << " (async)";
  }
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(MemoryTest, PitchedCopiesAndFills) {
  // Host rows are 16 bytes apart but only 12 are copied, which leaves 4 bytes at the end of each
  // host row that no copy may touch.
  constexpr size_t kRows = 5, kWidth = 12, kHostPitch = 16;
  void* d = nullptr;
  size_t pitch = 0;
  ASSERT_CUDA(cudaMallocPitch(&d, &pitch, kWidth, kRows));
  EXPECT_GE(pitch, kWidth);
  EXPECT_EQ(pitch % 256, 0u);
  // The source bytes run from 0 to 79, so neither the 0xee marker here nor the 0xab device fill
  // can be confused with copied data.
  std::vector<unsigned char> src(kRows * kHostPitch), dst(kRows * kHostPitch, 0xee);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i);
  // The fill width is the full pitch, so the padding is filled too. It must come before the copy,
  // or it would overwrite the copied rows.
  ASSERT_CUDA(cudaMemset2D(d, pitch, 0xab, pitch, kRows));
  ASSERT_CUDA(cudaMemcpy2D(d, pitch, src.data(), kHostPitch, kWidth, kRows, cudaMemcpyHostToDevice));
  ASSERT_CUDA(cudaMemcpy2D(dst.data(), kHostPitch, d, pitch, kWidth, kRows, cudaMemcpyDeviceToHost));
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t c = 0; c < kHostPitch; ++c) {
      unsigned char want = c < kWidth ? src[r * kHostPitch + c] : 0xee;
      EXPECT_EQ(dst[r * kHostPitch + c], want) << r << "," << c;
    }
  }
  // The padding of each device row keeps the fill value.
  std::vector<unsigned char> row(pitch);
  // Reads the whole second row, padding included, with a plain linear copy that starts one pitch
  // into the allocation.
  ASSERT_CUDA(cudaMemcpy(row.data(), static_cast<char*>(d) + pitch, pitch, cudaMemcpyDeviceToHost));
  EXPECT_EQ(row[kWidth], 0xab);
  EXPECT_EQ(row[pitch - 1], 0xab);
  // A destination pitch of 8 is smaller than the 12-byte width, so consecutive rows would overlap.
  EXPECT_EQ(cudaMemcpy2D(d, 8, src.data(), kHostPitch, kWidth, 2, cudaMemcpyHostToDevice), cudaErrorInvalidPitchValue);
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(MemoryTest, MemsetFamily) {
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 64));
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  ASSERT_CUDA(cudaMemset(d, 0x11, 64));
  // A non-blocking stream does not wait for the default stream, so the first fill must be finished
  // before the second one is queued on s. Otherwise 0x11 could land on top of 0x22.
  ASSERT_CUDA(cudaDeviceSynchronize());
  ASSERT_CUDA(cudaMemsetAsync(static_cast<char*>(d) + 8, 0x22, 8, s));
  unsigned char out[64];
  // The copy below runs on the default stream, which does not wait for a non-blocking stream
  // either, so s is drained first.
  ASSERT_CUDA(cudaStreamSynchronize(s));
  ASSERT_CUDA(cudaMemcpy(out, d, 64, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], (i >= 8 && i < 16) ? 0x22 : 0x11) << i;
  unsigned char host[8];
  EXPECT_EQ(cudaMemset(host, 0, 8), cudaErrorInvalidValue) << "pageable host memory";
  // The 64-byte request occupies one 256-byte unit, and 257 is the smallest length that reaches
  // beyond it.
  EXPECT_EQ(cudaMemset(d, 0, 257), cudaErrorInvalidValue) << "past the end of the 256-byte granule";
  cudaGetLastError();
  ASSERT_CUDA(cudaStreamDestroy(s));
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(MemoryTest, PinnedAndRegisteredHostMemory) {
  void* pinned = nullptr;
  ASSERT_CUDA(cudaHostAlloc(&pinned, 4096, cudaHostAllocMapped));
  void* mapped = nullptr;
  ASSERT_CUDA(cudaHostGetDevicePointer(&mapped, pinned, 0));
  EXPECT_EQ(mapped, pinned) << "unified addressing: one address for host and device";
  unsigned flags = 0;
  ASSERT_CUDA(cudaHostGetFlags(&flags, pinned));
  EXPECT_TRUE(flags & cudaHostAllocMapped);

  std::vector<char> buf(8192);
  ASSERT_CUDA(cudaHostRegister(buf.data(), buf.size(), cudaHostRegisterDefault));
  // Bytes 100 to 109 lie within the 8192 already registered. An overlap is enough for the refusal;
  // the start address need not be the same.
  EXPECT_EQ(cudaHostRegister(buf.data() + 100, 10, 0), cudaErrorHostMemoryAlreadyRegistered);
  // Registered memory is device-accessible, so a device-to-device copy may use it.
  std::memset(pinned, 0x5a, 4096);
  ASSERT_CUDA(cudaMemcpy(buf.data(), pinned, 4096, cudaMemcpyDeviceToDevice));
  EXPECT_EQ(buf[4095], 0x5a);
  ASSERT_CUDA(cudaHostUnregister(buf.data()));
  EXPECT_EQ(cudaHostUnregister(buf.data()), cudaErrorHostMemoryNotRegistered);
  // The wrong kind of free must leave the block intact, since cudaFreeHost has to release it right
  // after.
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue) << "pinned memory freed as device memory";
  cudaGetLastError();
  ASSERT_CUDA(cudaFreeHost(pinned));
  void* p2 = nullptr;
  ASSERT_CUDA(cudaMallocHost(&p2, 100));
  ASSERT_CUDA(cudaFreeHost(p2));
}

TEST_F(MemoryTest, PointerAttributes) {
  void *dev = nullptr, *pinned = nullptr, *managed = nullptr;
  ASSERT_CUDA(cudaMalloc(&dev, 1024));
  ASSERT_CUDA(cudaMallocHost(&pinned, 1024));
  ASSERT_CUDA(cudaMallocManaged(&managed, 1024, cudaMemAttachGlobal));
  int pageable = 0;
  // Each row gives the full answer expected for one kind of address. A pointer 1000 bytes into an
  // allocation reports itself, not the start of the block, and a missing host or device view is
  // reported as null.
  const struct {
    const char* what;
    const void* ptr;
    cudaMemoryType type;
    int device;
    const void* dev_ptr;
    const void* host_ptr;
  } cases[] = {
      {"device", dev, cudaMemoryTypeDevice, 0, dev, nullptr},
      {"inside device", static_cast<char*>(dev) + 1000, cudaMemoryTypeDevice, 0,
       static_cast<char*>(dev) + 1000, nullptr},
      {"pinned", pinned, cudaMemoryTypeHost, 0, pinned, pinned},
      {"managed", managed, cudaMemoryTypeManaged, 0, managed, managed},
      {"pageable", &pageable, cudaMemoryTypeUnregistered, -2, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Left uninitialized, so the fields compared below must be written by the query for each kind
    // of pointer, the unregistered one included.
    cudaPointerAttributes a;
    ASSERT_CUDA(cudaPointerGetAttributes(&a, c.ptr));
    EXPECT_EQ(a.type, c.type) << c.what;
    EXPECT_EQ(a.device, c.device) << c.what;
    EXPECT_EQ(a.devicePointer, c.dev_ptr) << c.what;
    EXPECT_EQ(a.hostPointer, c.host_ptr) << c.what;
  }
  ASSERT_CUDA(cudaFree(dev));
  ASSERT_CUDA(cudaFreeHost(pinned));
  ASSERT_CUDA(cudaFree(managed));
}

TEST_F(MemoryTest, StreamOrderedAllocation) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreate(&s));
  void* p = nullptr;
  // Allocation, fill and free are queued on the same stream. Their order on it keeps the memory
  // valid for the fill although the free is requested before the host has waited for anything.
  ASSERT_CUDA(cudaMallocAsync(&p, 4096, s));
  ASSERT_CUDA(cudaMemsetAsync(p, 1, 4096, s));
  ASSERT_CUDA(cudaFreeAsync(p, s));
  ASSERT_CUDA(cudaStreamSynchronize(s));
  cudaPointerAttributes a;
  ASSERT_CUDA(cudaPointerGetAttributes(&a, p));
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered) << "freed once the stream reached the free";
  cudaMemPool_t pool;
  ASSERT_CUDA(cudaDeviceGetDefaultMemPool(&pool, 0));
  // got starts at 0, so reading back UINT64_MAX shows that the pool stored the full 64-bit value.
  uint64_t threshold = UINT64_MAX, got = 0;
  ASSERT_CUDA(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold));
  ASSERT_CUDA(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &got));
  EXPECT_EQ(got, threshold);
  ASSERT_CUDA(cudaMemPoolTrimTo(pool, 0));
  // This address did not come from an allocation, and the call itself reports that instead of
  // leaving it to the stream.
  EXPECT_EQ(cudaFreeAsync(reinterpret_cast<void*>(0x1000), s), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_CUDA(cudaStreamDestroy(s));
}

}  // namespace
