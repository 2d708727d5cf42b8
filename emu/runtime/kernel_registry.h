// Fat binaries, kernels and module variables registered by nvcc-generated host code, and
// the lazy loading of a fat binary's PTX into an engine module at first use.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/engine.h"
#include "fatbinary.h"

namespace emu::rt {

struct FunctionRecord;
struct VariableRecord;

struct FatbinRecord {
  const void* wrapper = nullptr;
  // What the fat binary registered, for unregistering (guarded by the registry's lock).
  std::vector<FunctionRecord*> functions;
  std::vector<VariableRecord*> variables;
  std::vector<FatbinImage> images;
  std::string parse_error;  // non-empty if the fat binary could not be read

  std::mutex load_mu;
  bool load_attempted = false;
  cudaError_t load_status = cudaSuccess;
  std::unique_ptr<emu::Module> module;
  std::unordered_map<std::string, uint32_t> sass_registers;  // from the fat binary's ELF image, if any
};

struct FunctionRecord {
  FatbinRecord* fatbin = nullptr;
  const void* host_fun = nullptr;
  std::string device_name;  // mangled entry name

  std::mutex mu;  // guards the attributes below
  int max_dynamic_shared = -1;  // -1: the default, 48 KiB minus the static shared size
  int preferred_carveout = -1;
  int attr_required_cluster[3] = {0, 0, 0};  // cudaFuncAttributeRequiredCluster{Width,Height,Depth}
  int attr_non_portable_cluster = 0;
  int attr_cluster_policy = 0;
  cudaFuncCache cache_config = cudaFuncCachePreferNone;
};

struct VariableRecord {
  FatbinRecord* fatbin = nullptr;
  const void* host_var = nullptr;
  std::string device_name;
  size_t size = 0;
  bool constant = false;
};

FatbinRecord* register_fatbin(const void* wrapper);
void unregister_fatbin(FatbinRecord* fatbin);
void register_function(FatbinRecord* fatbin, const void* host_fun, const char* device_name);
void register_variable(FatbinRecord* fatbin, const void* host_var, const char* device_name, size_t size,
                       bool constant);

// Lookups by the host-side stub address or by a cudaKernel_t / cudaFunction_t handle
// (which is the FunctionRecord's address). Null if unknown.
// Code handed over at run time (cudaLibraryLoadData): a record owning an already loaded
// module, and kernel handles on it (unregister_fatbin retires them).
FatbinRecord* adopt_module(std::unique_ptr<emu::Module> module);
FunctionRecord* register_kernel_handle(FatbinRecord* fatbin, const std::string& device_name);

FunctionRecord* find_function(const void* host_fun);
FunctionRecord* find_function_handle(const void* handle);
VariableRecord* find_variable(const void* host_var);

// The engine kernel of a function, loading its module on first use. Errors:
// cudaErrorNoKernelImageForDevice (no PTX the device can run), cudaErrorInvalidPtx (the
// engine rejected the PTX; its message went to stderr), cudaErrorInvalidDeviceFunction.
cudaError_t resolve_kernel(FunctionRecord* fn, const emu::Kernel** out);

// Registers per thread ptxas allocated for the function (its fat binary's ELF image for the
// device's architecture), or 0 when the fat binary has none. Valid after resolve_kernel.
uint32_t sass_registers(FunctionRecord* fn);

// Device address and size of a registered module variable, loading its module if needed.
cudaError_t resolve_variable(VariableRecord* var, uint64_t* address, uint64_t* size);

}  // namespace emu::rt
