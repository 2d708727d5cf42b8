// PTX handed to the device at run time: the driver's cuModule* / cuLaunchKernel and the
// runtime's cudaLibrary* calls, their load errors and JIT logs, fat binary and cubin images,
// and launches that behave as registered kernels do (checks, attributes, sticky faults).
#include <cuda.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// out[i] = in[i] * scale + counter for i < n; counter is a module variable that each thread
// of the first block also increments. .maxntid limits blocks to 128 threads.
const char* kScalePtx = R"(
.version 8.0
.target sm_90a
.address_size 64

.visible .global .align 4 .u32 counter;

.visible .entry scale(.param .u64 out, .param .u64 in, .param .f32 s, .param .u32 n)
.maxntid 128, 1, 1
{
  .shared .align 4 .b8 scratch[256];
  .reg .b32 %r<8>;
  .reg .f32 %f<4>;
  .reg .b64 %rd<8>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [out];
  ld.param.u64 %rd1, [in];
  ld.param.f32 %f0, [s];
  ld.param.u32 %r0, [n];
  mov.u32 %r1, %ctaid.x;
  mov.u32 %r2, %ntid.x;
  mov.u32 %r3, %tid.x;
  mad.lo.u32 %r4, %r1, %r2, %r3;
  setp.ge.u32 %p0, %r4, %r0;
  @%p0 bra DONE;
  ld.global.u32 %r5, [counter];
  cvt.rn.f32.u32 %f2, %r5;
  mul.wide.u32 %rd2, %r4, 4;
  add.s64 %rd3, %rd1, %rd2;
  ld.global.f32 %f1, [%rd3];
  fma.rn.f32 %f3, %f1, %f0, %f2;
  add.s64 %rd4, %rd0, %rd2;
  st.global.f32 [%rd4], %f3;
DONE:
  ret;
}

.visible .entry bump(.param .u32 by)
{
  .reg .b32 %r<2>;
  ld.param.u32 %r0, [by];
  atom.global.add.u32 %r1, [counter], %r0;
  ret;
}

.visible .entry wild(.param .u64 p)
{
  .reg .b64 %rd<2>;
  .reg .b32 %r<1>;
  ld.param.u64 %rd0, [p];
  mov.u32 %r0, 7;
  st.global.u32 [%rd0], %r0;
  ret;
}
)";

// Packs a fat binary container holding the given (kind, arch, payload) entries.
std::vector<unsigned char> fat_binary(const std::vector<std::pair<uint16_t, std::string>>& entries) {
  // Each entry is a 64-byte header followed directly by its payload and a zero byte. Entries are
  // appended without padding, so a reader finds the next one by adding the header size and the
  // payload size.
  std::vector<unsigned char> body;
  for (const auto& [kind, payload] : entries) {
    unsigned char h[64] = {};
    const uint32_t header = 64, arch = 90;
    // The terminating zero counts as part of the payload, so the size has to match the extra byte
    // pushed below. PTX text can then be read as a C string in place.
    const uint64_t size = payload.size() + 1;
    // The fields go to fixed offsets: kind at 0, header size at 4, payload size at 8 and arch at
    // 28. The other header bytes stay zero from the initializer.
    std::memcpy(h, &kind, 2);
    std::memcpy(h + 4, &header, 4);
    std::memcpy(h + 8, &size, 8);
    std::memcpy(h + 28, &arch, 4);
    body.insert(body.end(), h, h + 64);
    body.insert(body.end(), payload.begin(), payload.end());
    body.push_back(0);
  }
  // The container header takes 16 bytes: magic at 0, version at 4, its own size at 6 and the body
  // size at 8. The body size counts the entries alone, without these 16 bytes.
  std::vector<unsigned char> out(16);
  const uint32_t magic = 0xBA55ED50;
  const uint16_t version = 1, header = 16;
  const uint64_t size = body.size();
  std::memcpy(out.data(), &magic, 4);
  std::memcpy(out.data() + 4, &version, 2);
  std::memcpy(out.data() + 6, &header, 2);
  std::memcpy(out.data() + 8, &size, 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Owns the input and output arrays of one scale launch on the device and keeps a host copy of the
// input for computing expected values. Kernel arguments point at the in and out members, so the
// object must outlive the launches that use them.
struct Buffers {
  float* in = nullptr;
  float* out = nullptr;
  std::vector<float> host;
  explicit Buffers(int n) : host(n) {
    // The inputs start at -3, so negative values, zero and positive values are all covered. They
    // are small integers, which floats hold exactly, and the tests can compare results for
    // equality.
    for (int i = 0; i < n; ++i) host[i] = float(i) - 3.0f;
    // EXPECT is used here and in result() because the ASSERT macros return from the function,
    // which a constructor or a function with a return value does not allow.
    EXPECT_EQ(cudaMalloc(&in, n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(in, host.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // An element the kernel skips reads as 0 instead of leftover memory.
    EXPECT_EQ(cudaMemset(out, 0, n * sizeof(float)), cudaSuccess);
  }
  ~Buffers() {
    cudaFree(in);
    cudaFree(out);
  }
  // Copies the first n output elements back to the host. The kernels here are launched on the
  // default stream, and the copy is ordered after them on it.
  std::vector<float> result(int n) {
    std::vector<float> r(n);
    EXPECT_EQ(cudaMemcpy(r.data(), out, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return r;
  }
};

// Launches the same kernel through both ways of passing parameters, then tries launches that must
// be refused, and last uses the handles after the module is gone. The module variable carries
// state from step to step: it is set to 10, raised to 20 by bump, and read by both scale launches.
TEST(ModuleLoad, PtxLaunchedWithKernelParamsAndWithAPackedBuffer) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, kScalePtx), CUDA_SUCCESS);
  CUfunction scale = nullptr, bump = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&scale, mod, "scale"), CUDA_SUCCESS);
  ASSERT_EQ(cuModuleGetFunction(&bump, mod, "bump"), CUDA_SUCCESS);
  CUfunction again = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&again, mod, "scale"), CUDA_SUCCESS);
  // Looking up a name twice yields the same handle, so handles can be compared to tell whether two
  // functions are the same.
  EXPECT_EQ(again, scale);
  EXPECT_EQ(cuModuleGetFunction(&again, mod, "missing"), CUDA_ERROR_NOT_FOUND);

  // The module variable, set from the host through its device address.
  CUdeviceptr counter = 0;
  size_t bytes = 0;
  ASSERT_EQ(cuModuleGetGlobal(&counter, &bytes, mod, "counter"), CUDA_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  const uint32_t ten = 10;
  ASSERT_CUDA(cudaMemcpy(reinterpret_cast<void*>(counter), &ten, 4, cudaMemcpyHostToDevice));
  uint32_t by = 5;
  // kernelParams holds the address of each argument's value, in the order the kernel declares
  // them. For a pointer argument that is the address of the pointer variable.
  void* bump_args[] = {&by};
  ASSERT_EQ(cuLaunchKernel(bump, 1, 1, 1, 2, 1, 1, 0, nullptr, bump_args, nullptr), CUDA_SUCCESS);  // 10 + 2*5

  const int n = 300;
  Buffers b(n);
  float s = 2.0f;
  uint32_t nn = n;
  void* args[] = {&b.out, &b.in, &s, &nn};
  // Three blocks of 128 threads make 384 threads for 300 elements; two blocks would reach only
  // 256. Threads 300 to 383 take the branch to DONE and write nothing. No wait is needed after
  // bump, because both launches use the default stream and run in order.
  ASSERT_EQ(cuLaunchKernel(scale, 3, 1, 1, 128, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<float> r = b.result(n);
  // The added 20 shows that both the host write and the two bump threads reached the variable.
  // Element 0 is -3 * 2 + 20 = 14.
  for (int i = 0; i < n; ++i) ASSERT_EQ(r[i], b.host[i] * 2.0f + 20.0f) << "kernelParams, element " << i;

  // The same launch from one packed buffer: out at 0, in at 8, s at 16, n at 20.
  unsigned char packed[24] = {};
  // A new scale changes the expected results, so output left from the first launch cannot pass.
  // args still points at s, so later launches through args see -1 as well.
  s = -1.0f;
  std::memcpy(packed, &b.out, 8);
  std::memcpy(packed + 8, &b.in, 8);
  std::memcpy(packed + 16, &s, 4);
  std::memcpy(packed + 20, &nn, 4);
  size_t size = sizeof packed;
  // The list alternates a tag with its value and ends with CU_LAUNCH_PARAM_END. The buffer is
  // given directly, but the size is given by address.
  void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, packed, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
  ASSERT_EQ(cuLaunchKernel(scale, 3, 1, 1, 128, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  r = b.result(n);
  // scale only reads the counter, so it is still 20 here. Element 0 is 20 + 3 = 23.
  for (int i = 0; i < n; ++i) ASSERT_EQ(r[i], 20.0f - b.host[i]) << "packed buffer, element " << i;

  // Twenty bytes end just before n, which occupies bytes 20 to 23, so the buffer is shorter than
  // the kernel's 24-byte parameter block.
  size_t short_size = 20;
  void* short_extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, packed, CU_LAUNCH_PARAM_BUFFER_SIZE, &short_size,
                         CU_LAUNCH_PARAM_END};
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, short_extra), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 0, nullptr, args, extra), CUDA_ERROR_INVALID_VALUE)
      << "kernelParams and extra together";
  // The block is a single thread over the limit of 128.
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 129, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE)
      << "more threads than .maxntid";
  EXPECT_EQ(cuLaunchKernel(scale, 0, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE)
      << "no parameters for a kernel that has some";
  // Driver calls report through their return value alone. None of the refusals above may show up
  // in the runtime's separate error state.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "driver calls leave the runtime's last error alone";

  ASSERT_EQ(cuModuleUnload(mod), CUDA_SUCCESS);
  // Unloading makes both the module handle and the functions obtained from it stale. Using either
  // must give an error code, and so must a second unload.
  EXPECT_EQ(cuModuleGetFunction(&again, mod, "scale"), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_HANDLE)
      << "a function of an unloaded module";
  EXPECT_EQ(cuModuleUnload(mod), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(ModuleLoad, FunctionAttributesAndTheDynamicSharedLimit) {
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, kScalePtx), CUDA_SUCCESS);
  CUfunction scale = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&scale, mod, "scale"), CUDA_SUCCESS);
  int v = -1;
  ASSERT_EQ(cuFuncGetAttribute(&v, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, scale), CUDA_SUCCESS);
  EXPECT_EQ(v, 128);
  ASSERT_EQ(cuFuncGetAttribute(&v, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, scale), CUDA_SUCCESS);
  EXPECT_EQ(v, 256);
  ASSERT_EQ(cuFuncGetAttribute(&v, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, scale), CUDA_SUCCESS);
  // The static scratch array takes its 256 bytes from a default budget of 48 KiB per block, which
  // leaves 49152 - 256 = 48896 bytes for dynamic shared memory.
  EXPECT_EQ(v, 48 * 1024 - 256);
  EXPECT_EQ(cuFuncGetAttribute(&v, static_cast<CUfunction_attribute>(99), scale), CUDA_ERROR_INVALID_VALUE);

  Buffers b(4);
  float s = 1.0f;
  uint32_t n = 4;
  void* args[] = {&b.out, &b.in, &s, &n};
  // 64 KiB is above the default limit of 48896 bytes. The same launch is repeated after the limit
  // is raised, so only the attribute can account for the different outcome.
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 64 * 1024, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuFuncSetAttribute(scale, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 100 * 1024), CUDA_SUCCESS);
  ASSERT_EQ(cuFuncGetAttribute(&v, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, scale), CUDA_SUCCESS);
  EXPECT_EQ(v, 100 * 1024);
  EXPECT_EQ(cuLaunchKernel(scale, 1, 1, 1, 32, 1, 1, 64 * 1024, nullptr, args, nullptr), CUDA_SUCCESS);
  // The limit can be raised, but not without bound: 100 KiB was accepted above and 300 KiB is not.
  EXPECT_EQ(cuFuncSetAttribute(scale, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 300 * 1024),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuFuncSetAttribute(scale, CU_FUNC_ATTRIBUTE_NUM_REGS, 1), CUDA_ERROR_INVALID_VALUE) << "read-only";
  // The accepted launch may still be running. It is waited for before the module is unloaded and
  // the buffers go out of scope.
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  // A runtime error recorded before driver calls is still there after them.
  EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
  // The refused driver launch sits between the runtime error and the read of it. The first read
  // must still return the earlier error and clears it, so the second returns success.
  EXPECT_EQ(cuLaunchKernel(scale, 0, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cuModuleUnload(mod), CUDA_SUCCESS);
}

TEST(ModuleLoad, RuntimeLibraryKernelsLaunchThroughCudaLaunchKernel) {
  cudaLibrary_t lib = nullptr;
  ASSERT_CUDA(cudaLibraryLoadData(&lib, kScalePtx, nullptr, nullptr, 0, nullptr, nullptr, 0));
  cudaKernel_t k = nullptr;
  ASSERT_CUDA(cudaLibraryGetKernel(&k, lib, "scale"));
  EXPECT_EQ(cudaLibraryGetKernel(&k, lib, "nope"), cudaErrorSymbolNotFound);
  cudaGetLastError();
  // The failed lookup was given the same variable, so the handle is fetched again before it is
  // used.
  ASSERT_CUDA(cudaLibraryGetKernel(&k, lib, "scale"));
  void* counter = nullptr;
  size_t bytes = 0;
  ASSERT_CUDA(cudaLibraryGetGlobal(&counter, &bytes, lib, "counter"));
  // With the counter at 0 the kernel's added term vanishes and the expected result is simply input
  // times scale.
  ASSERT_CUDA(cudaMemset(counter, 0, bytes));
  cudaFuncAttributes attr;
  // The runtime takes a kernel handle in the place where it otherwise takes the host address of a
  // registered kernel, hence the cast.
  ASSERT_CUDA(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(k)));
  EXPECT_EQ(attr.maxThreadsPerBlock, 128);

  const int n = 40;
  Buffers b(n);
  float s = 3.0f;
  uint32_t nn = n;
  void* args[] = {&b.out, &b.in, &s, &nn};
  // One block of 64 threads covers the 40 elements, and the other 24 threads leave early.
  ASSERT_CUDA(cudaLaunchKernel(reinterpret_cast<const void*>(k), dim3(1), dim3(64), args, 0, nullptr));
  ASSERT_CUDA(cudaDeviceSynchronize());
  std::vector<float> r = b.result(n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(r[i], b.host[i] * 3.0f) << i;
  // 256 threads break the kernel's own limit of 128. The runtime calls this an invalid
  // configuration, where the driver launch reports an invalid value.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(k), dim3(1), dim3(256), args, 0, nullptr),
            cudaErrorInvalidConfiguration);
  cudaGetLastError();

  ASSERT_CUDA(cudaLibraryUnload(lib));
  // k still holds the old handle value on purpose. After the unload each call has its own error
  // code: the launch names the function, the lookup names the handle, and the second unload
  // reports an invalid value.
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(k), dim3(1), dim3(64), args, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLibraryGetKernel(&k, lib, "scale"), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaLibraryUnload(lib), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST(ModuleLoad, DriverLibraryKernelsAreFunctions) {
  CUlibrary lib = nullptr;
  ASSERT_EQ(cuLibraryLoadData(&lib, kScalePtx, nullptr, nullptr, 0, nullptr, nullptr, 0), CUDA_SUCCESS);
  CUkernel kernel = nullptr;
  ASSERT_EQ(cuLibraryGetKernel(&kernel, lib, "scale"), CUDA_SUCCESS);
  EXPECT_EQ(cuLibraryGetKernel(&kernel, lib, "absent"), CUDA_ERROR_NOT_FOUND);
  ASSERT_EQ(cuLibraryGetKernel(&kernel, lib, "scale"), CUDA_SUCCESS);
  CUfunction f = nullptr;
  ASSERT_EQ(cuKernelGetFunction(&f, kernel), CUDA_SUCCESS);
  size_t offset = 0, size = 0;
  // Each parameter sits at its natural alignment: two 8-byte pointers, then two 4-byte values, 24
  // bytes in all. The hand-packed buffer in the first test uses the same offsets.
  const size_t offsets[] = {0, 8, 16, 20}, sizes[] = {8, 8, 4, 4};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(cuFuncGetParamInfo(f, i, &offset, &size), CUDA_SUCCESS) << i;
    EXPECT_EQ(offset, offsets[i]) << i;
    EXPECT_EQ(size, sizes[i]) << i;
  }
  EXPECT_EQ(cuFuncGetParamInfo(f, 4, &offset, &size), CUDA_ERROR_INVALID_VALUE) << "past the last parameter";
  CUmodule mod = nullptr;
  ASSERT_EQ(cuLibraryGetModule(&mod, lib), CUDA_SUCCESS);
  CUfunction same = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&same, mod, "scale"), CUDA_SUCCESS);
  // A kernel reached through the library and one reached through the library's module are the same
  // function, so both handles must be equal.
  EXPECT_EQ(same, f);
  CUdeviceptr counter = 0;
  // size is reused: it held a parameter size before and now receives the size of the variable,
  // which sets the length of the fill below.
  ASSERT_EQ(cuLibraryGetGlobal(&counter, &size, lib, "counter"), CUDA_SUCCESS);
  ASSERT_CUDA(cudaMemset(reinterpret_cast<void*>(counter), 0, size));

  Buffers b(8);
  float s = 0.5f;
  uint32_t n = 8;
  void* args[] = {&b.out, &b.in, &s, &n};
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<float> r = b.result(8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], b.host[i] * 0.5f) << i;
  ASSERT_EQ(cuLibraryUnload(lib), CUDA_SUCCESS);
  EXPECT_EQ(cuLibraryUnload(lib), CUDA_ERROR_INVALID_HANDLE);
  // f came from the library's kernel and becomes stale with it. This query reports an invalid
  // value, while the second unload above reports an invalid handle.
  EXPECT_EQ(cuFuncGetParamInfo(f, 0, &offset, &size), CUDA_ERROR_INVALID_VALUE) << "kernel of an unloaded library";
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(ModuleLoad, LoadErrorsReachTheJitErrorLog) {
  std::string bad = kScalePtx;
  // The replacement has the same length as the original, so only the opcode changes and the text
  // around it keeps its position.
  bad.replace(bad.find("fma.rn.f32"), 10, "fma.zz.f32");
  const int bad_line = 1 + int(std::count(bad.begin(), bad.begin() + bad.find("fma.zz"), '\n'));
  char log[512];
  // With the buffer full of x, the terminating zero must come from the loader; without it the
  // string built below would run on past the message.
  std::memset(log, 'x', sizeof log);
  CUjit_option opts[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES, CU_JIT_WALL_TIME};
  // Option values travel in pointer-sized slots. The size is stored in the slot itself, not
  // pointed to, and the same slot returns the number of bytes used.
  void* values[] = {log, reinterpret_cast<void*>(uintptr_t(sizeof log)), nullptr};
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadDataEx(&mod, bad.c_str(), 3, opts, values), CUDA_ERROR_INVALID_PTX);
  const std::string text = log;
  EXPECT_NE(text.find("PTX line " + std::to_string(bad_line)), std::string::npos) << text;
  EXPECT_NE(text.find("fma.zz.f32"), std::string::npos) << text;
  // The returned count includes the terminating zero, hence the extra 1.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values[1]), text.size() + 1) << "bytes of the log used";

  // A small buffer holds a truncated, terminated message.
  char small[16];
  void* small_values[] = {small, reinterpret_cast<void*>(uintptr_t(sizeof small))};
  // Only the first two options are passed, matching the two value slots. Of the 16 bytes, 15 hold
  // the start of the full message and the last holds the zero.
  ASSERT_EQ(cuModuleLoadDataEx(&mod, bad.c_str(), 2, opts, small_values), CUDA_ERROR_INVALID_PTX);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
  EXPECT_EQ(std::string(small), text.substr(0, sizeof small - 1));

  struct Image {
    const char* what;
    std::string bytes;
    CUresult want;
  } images[] = {
      {"text without a .target", "hello", CUDA_ERROR_INVALID_PTX},
      {"PTX for another architecture", std::string(".version 8.7\n.target sm_100a\n.address_size 64\n"),
       CUDA_ERROR_INVALID_PTX},
      {"a cubin", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'), CUDA_ERROR_NO_BINARY_FOR_GPU},
  };
  for (const Image& im : images) {
    char l[256] = {};
    // The slots are rebuilt for each image because the loader overwrites the size slot with the
    // number of bytes used, which would shrink the buffer for the next image.
    void* v[] = {l, reinterpret_cast<void*>(uintptr_t(sizeof l))};
    EXPECT_EQ(cuModuleLoadDataEx(&mod, im.bytes.c_str(), 2, opts, v), im.want) << im.what;
    // The buffer was zeroed, so a non-empty string must have been written by the loader, for a
    // missing binary as well as for bad PTX.
    EXPECT_GT(std::strlen(l), 0u) << im.what << ": the log says why";
  }
  CUjit_option unknown = static_cast<CUjit_option>(999);
  void* unknown_value = nullptr;
  // The image is valid here, so the refusal can only come from the unknown option.
  EXPECT_EQ(cuModuleLoadDataEx(&mod, kScalePtx, 1, &unknown, &unknown_value), CUDA_ERROR_INVALID_VALUE);
  cudaGetLastError();
}

TEST(ModuleLoad, FatBinariesMustCarryPtx) {
  // The PTX comes second, so the loader has to step over the ELF entry by its sizes to find it.
  // The literal is split after \x7f because the E would otherwise be read as another hex digit.
  std::vector<unsigned char> with_ptx = fat_binary({{2, "\x7f" "ELF-sass"}, {1, kScalePtx}});
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, with_ptx.data()), CUDA_SUCCESS);
  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, mod, "bump"), CUDA_SUCCESS);
  ASSERT_EQ(cuModuleUnload(mod), CUDA_SUCCESS);

  // The wrapper nvcc embeds in host objects works as well.
  struct {
    int32_t magic, version;
    const void* data;
    void* unused;
  } wrapper = {int32_t(0x466243B1), 1, with_ptx.data(), nullptr};
  cudaLibrary_t lib = nullptr;
  // The wrapper starts with a different magic number and only points to the container, so the
  // loader must follow that pointer. with_ptx has to stay alive and unchanged during the call.
  ASSERT_CUDA(cudaLibraryLoadData(&lib, &wrapper, nullptr, nullptr, 0, nullptr, nullptr, 0));
  ASSERT_CUDA(cudaLibraryUnload(lib));

  std::vector<unsigned char> sass_only = fat_binary({{2, "\x7f" "ELF-sass"}});
  // The container is well formed, but its one entry is not PTX, so the error is the one for a
  // missing usable binary and not for bad PTX.
  EXPECT_EQ(cuModuleLoadData(&mod, sass_only.data()), CUDA_ERROR_NO_BINARY_FOR_GPU);
  cudaGetLastError();
}

TEST(ModuleLoad, FromAFileAndThroughTheDriverEntryPoint) {
  char path[] = "/tmp/emu_module_XXXXXX";
  // mkstemp replaces the X characters in place, so path must be a writable array, and it holds the
  // real name afterwards.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(kScalePtx, f);
  // Closing flushes the buffered text, so it must come before the load or the loader could read a
  // partial file. It also closes fd.
  std::fclose(f);
  CUmodule mod = nullptr;
  EXPECT_EQ(cuModuleLoad(&mod, path), CUDA_SUCCESS);
  // The load is checked with EXPECT so that this line runs even if it fails. The unload that
  // follows also shows that the module does not need the file any more.
  std::remove(path);
  EXPECT_EQ(cuModuleUnload(mod), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleLoad(&mod, "/nonexistent/module.ptx"), CUDA_ERROR_FILE_NOT_FOUND);
  cudaGetLastError();

  for (const char* name : {"cuModuleLoadData", "cuModuleLoadDataEx", "cuModuleGetFunction", "cuModuleGetGlobal",
                           "cuLaunchKernel", "cuFuncGetAttribute", "cuModuleUnload"}) {
    void* fn = nullptr;
    // Starts at the failure value, with fn null, so the checks below prove that the query filled
    // in both.
    cudaDriverEntryPointQueryResult q = cudaDriverEntryPointSymbolNotFound;
    EXPECT_EQ(cudaGetDriverEntryPointByVersion(name, &fn, 12000, cudaEnableDefault, &q), cudaSuccess) << name;
    EXPECT_EQ(q, cudaDriverEntryPointSuccess) << name;
    EXPECT_NE(fn, nullptr) << name;
  }
}

// Last: the fault is sticky until cudaDeviceReset, as for registered kernels.
TEST(ModuleLoad, FaultOfADriverLaunchIsTheDevicesStickyError) {
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, kScalePtx), CUDA_SUCCESS);
  CUfunction wild = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&wild, mod, "wild"), CUDA_SUCCESS);
  uint64_t nowhere = 0x10;
  void* args[] = {&nowhere};
  // The launch itself succeeds, because the bad address is used only when the kernel runs. The
  // fault appears at the next synchronization.
  ASSERT_EQ(cuLaunchKernel(wild, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  // Once the fault is recorded, a new launch is refused at once with the same error instead of
  // being queued.
  EXPECT_EQ(cuLaunchKernel(wild, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
  // The reset clears the device error, and the read after it clears the runtime's last error. Both
  // are needed for the final synchronization to report success.
  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
