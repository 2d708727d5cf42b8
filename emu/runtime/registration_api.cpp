// The registration entry points nvcc-generated host code calls at load and exit, and the
// <<<...>>> call configuration stack.
#include <cuda_runtime_api.h>

#include <vector>

#include "internal_entry_points.h"
#include "kernel_registry.h"

using namespace emu::rt;

namespace {

struct CallConfiguration {
  dim3 grid;
  dim3 block;
  size_t shared;
  cudaStream_t stream;
};

// A stack per thread, so a push and its pop must run on the same thread. Last in, first out lets a
// launch nested in another launch's arguments take its own configuration.
thread_local std::vector<CallConfiguration> t_configs;

// The handle given to generated code is really a FatbinRecord pointer; the void** type is only the
// shape that code expects.
FatbinRecord* as_fatbin(void** handle) { return reinterpret_cast<FatbinRecord*>(handle); }

}  // namespace

extern "C" {

void** __cudaRegisterFatBinary(void* fatCubin) { return reinterpret_cast<void**>(register_fatbin(fatCubin)); }

// Nothing is left to finish, as functions and variables are registered one by one as their calls
// arrive.
void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) { (void)fatCubinHandle; }

void __cudaUnregisterFatBinary(void** fatCubinHandle) { unregister_fatbin(as_fatbin(fatCubinHandle)); }

char __cudaInitModule(void** fatCubinHandle) { return fatCubinHandle != nullptr; }

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim, int* wSize) {
  (void)deviceName;
  (void)thread_limit;
  (void)tid;
  (void)bid;
  (void)bDim;
  (void)gDim;
  (void)wSize;
  // deviceFun is the mangled entry name; deviceName repeats it for whole-program builds.
  register_function(as_fatbin(fatCubinHandle), hostFun, deviceFun);
}

void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress, const char* deviceName,
                       int ext, size_t size, int constant, int global) {
  (void)deviceName;
  (void)ext;
  (void)global;
  register_variable(as_fatbin(fatCubinHandle), hostVar, deviceAddress, size, constant != 0);
}

// Generated code calls the kernel stub only when this returns zero.
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st* stream) {
  t_configs.push_back({gridDim, blockDim, sharedMem, stream});
  return 0;
}

// The stream argument really points to a cudaStream_t, hence the cast. With nothing pushed, the
// outputs are left untouched.
cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
  if (t_configs.empty()) return cudaErrorMissingConfiguration;
  const CallConfiguration c = t_configs.back();
  t_configs.pop_back();
  *gridDim = c.grid;
  *blockDim = c.block;
  *sharedMem = c.shared;
  *static_cast<cudaStream_t*>(stream) = c.stream;
  return cudaSuccess;
}

}  // extern "C"
