// The private table the driver stub reads through cudaGetExportTable, and the driver stub
// itself as PyTorch uses it.
#include <dlfcn.h>

#include "export_table.h"
#include "test_support.h"

namespace {

// Checks two lookups through which other code reaches the runtime and driver functions: a private
// table fetched by id, and driver functions fetched by name. What they return is then called on a
// live allocation, mostly with interior pointers, and must lead back to its start. Unknown ids and
// names must clear the output pointer.
TEST(ExportTable, FindsAllocationsByInteriorPointer) {
  const void* raw = nullptr;
  ASSERT_CUDA(cudaGetExportTable(&raw, &emu::rt::kEmuExportTableId));
  auto* table = static_cast<const emu::rt::EmuExportTable*>(raw);
  // The size field must match the struct this test was compiled with before its function pointers
  // are used.
  ASSERT_EQ(table->size, sizeof(emu::rt::EmuExportTable));
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 1000));
  void* base = nullptr;
  size_t size = 0;
  int device = -1, type = -1;
  ASSERT_TRUE(table->find_allocation(static_cast<char*>(d) + 999, &base, &size, &device, &type));
  EXPECT_EQ(base, d);
  EXPECT_GE(size, 1000u);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(type, cudaMemoryTypeDevice);
  int local = 0;
  EXPECT_FALSE(table->find_allocation(&local, &base, &size, &device, &type));
  ASSERT_CUDA(cudaFree(d));
  EXPECT_FALSE(table->find_allocation(d, &base, &size, &device, &type)) << "freed";
}

TEST(ExportTable, UnknownIdIsRejected) {
  // Starts as a non-null value so that the check for null proves the call wrote it.
  const void* raw = reinterpret_cast<const void*>(1);
  cudaUUID_t other = {};
  EXPECT_EQ(cudaGetExportTable(&raw, &other), cudaErrorInvalidValue);
  EXPECT_EQ(raw, nullptr);
  cudaGetLastError();
}

// cudaGetDriverEntryPointByVersion hands out the driver stub's functions.
TEST(DriverEntryPoints, ResolveThroughTheStub) {
  using GetState = int (*)(int, unsigned*, int*);
  using AddressRange = int (*)(unsigned long long*, size_t*, unsigned long long);
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult q = cudaDriverEntryPointSymbolNotFound;
  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuDevicePrimaryCtxGetState", &fn, 12000, cudaEnableDefault, &q));
  ASSERT_EQ(q, cudaDriverEntryPointSuccess);
  unsigned flags = 7;
  int active = 0;
  EXPECT_EQ(reinterpret_cast<GetState>(fn)(0, &flags, &active), 0);
  EXPECT_EQ(active, 1);
  // The function is called through plain integer types, so driver results appear as numbers: 0 is
  // success, and ordinal 5 does not exist.
  EXPECT_EQ(reinterpret_cast<GetState>(fn)(5, &flags, &active), 101) << "CUDA_ERROR_INVALID_DEVICE";

  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuMemGetAddressRange", &fn, 12000, cudaEnableDefault, &q));
  ASSERT_EQ(q, cudaDriverEntryPointSuccess);
  void* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 300));
  unsigned long long base = 0;
  size_t size = 0;
  EXPECT_EQ(reinterpret_cast<AddressRange>(fn)(&base, &size, reinterpret_cast<unsigned long long>(d) + 7), 0);
  EXPECT_EQ(base, reinterpret_cast<unsigned long long>(d));
  EXPECT_GE(size, 300u);
  ASSERT_CUDA(cudaFree(d));

  fn = reinterpret_cast<void*>(1);
  // An unknown name is not a failure of the call: the status is still success and the outcome is
  // in q, so callers must check both.
  ASSERT_CUDA(cudaGetDriverEntryPointByVersion("cuNoSuchFunction", &fn, 12000, cudaEnableDefault, &q));
  EXPECT_EQ(q, cudaDriverEntryPointSymbolNotFound);
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
