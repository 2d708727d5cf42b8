// cuGetErrorName / cuGetErrorString and the mapping from runtime errors.
#include <cstring>

#include "driver_support.h"

namespace emu::drv {
namespace {

struct DriverError {
  CUresult code;
  const char* name;
  cudaError_t runtime;  // the runtime error whose text the driver shares
};

constexpr DriverError kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", cudaSuccess},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", cudaErrorInvalidValue},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", cudaErrorMemoryAllocation},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", cudaErrorInitializationError},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", cudaErrorNoDevice},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", cudaErrorInvalidDevice},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", cudaErrorDeviceUninitialized},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", cudaErrorInvalidResourceHandle},
    {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", cudaErrorSymbolNotFound},
    {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", cudaErrorNotReady},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", cudaErrorIllegalAddress},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", cudaErrorLaunchFailure},
    {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU", cudaErrorNoKernelImageForDevice},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", cudaErrorNotSupported},
    {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", cudaErrorInvalidPtx},
    {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", cudaErrorInvalidKernelImage},
    {CUDA_ERROR_MISALIGNED_ADDRESS, "CUDA_ERROR_MISALIGNED_ADDRESS", cudaErrorMisalignedAddress},
    {CUDA_ERROR_ILLEGAL_INSTRUCTION, "CUDA_ERROR_ILLEGAL_INSTRUCTION", cudaErrorIllegalInstruction},
    {CUDA_ERROR_ASSERT, "CUDA_ERROR_ASSERT", cudaErrorAssert},
    {CUDA_ERROR_INVALID_PC, "CUDA_ERROR_INVALID_PC", cudaErrorInvalidPc},
    {CUDA_ERROR_NOT_PERMITTED, "CUDA_ERROR_NOT_PERMITTED", cudaErrorNotPermitted},
    {CUDA_ERROR_INVALID_CLUSTER_SIZE, "CUDA_ERROR_INVALID_CLUSTER_SIZE", cudaErrorInvalidClusterSize},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", cudaErrorUnknown},
};

const DriverError* find(CUresult code) {
  for (const DriverError& e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

CUresult from_runtime(cudaError_t e) {
  for (const DriverError& d : kErrors) {
    if (d.runtime == e) return d.code;
  }
  return CUDA_ERROR_UNKNOWN;
}

}  // namespace emu::drv

extern "C" {

CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr) {
  const emu::drv::DriverError* e = emu::drv::find(error);
  if (pStr == nullptr || e == nullptr) {
    if (pStr) *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = e->name;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr) {
  const emu::drv::DriverError* e = emu::drv::find(error);
  if (pStr == nullptr || e == nullptr) {
    if (pStr) *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = cudaGetErrorString(e->runtime);
  return CUDA_SUCCESS;
}

}  // extern "C"
