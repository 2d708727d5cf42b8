// Libraries loaded at run time: cudaLibraryLoadData / LoadFromFile take PTX text, a fat
// binary (wrapper or raw container) or a cubin, load the PTX into an engine module at once,
// and hand out kernel handles that cudaLaunchKernel and the function queries accept, and
// module variables. The driver stub's cuModule* calls are built on these.
#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "allocation_table.h"
#include "api_support.h"
#include "device_model.h"
#include "fatbinary.h"
#include "kernel_registry.h"

namespace emu::rt {
namespace {

struct LibraryRecord {
  FatbinRecord* fatbin = nullptr;
  std::mutex mu;
  std::unordered_map<std::string, FunctionRecord*> kernels;
  std::unordered_set<std::string> published;  // variables registered as device memory
};

struct Libraries {
  std::mutex mu;
  std::unordered_set<LibraryRecord*> live;
};

Libraries& libraries() {
  static Libraries* l = new Libraries;
  return *l;
}

LibraryRecord* find_library(cudaLibrary_t handle) {
  Libraries& l = libraries();
  std::lock_guard<std::mutex> lock(l.mu);
  auto* lib = reinterpret_cast<LibraryRecord*>(handle);
  return l.live.count(lib) ? lib : nullptr;
}

// The JIT options the loader answers: logs and wall time out, everything else accepted.
struct JitLogs {
  char* error_log = nullptr;
  size_t error_size = 0;
  int error_size_index = -1;
  char* info_log = nullptr;
  size_t info_size = 0;
  int info_size_index = -1;
  int wall_time_index = -1;
};

bool read_options(const cudaJitOption* opts, void** values, unsigned n, JitLogs* logs) {
  if (n > 0 && (opts == nullptr || values == nullptr)) return false;
  for (unsigned i = 0; i < n; ++i) {
    const auto v = reinterpret_cast<uintptr_t>(values[i]);
    switch (opts[i]) {
      case cudaJitErrorLogBuffer: logs->error_log = static_cast<char*>(values[i]); break;
      case cudaJitErrorLogBufferSizeBytes:
        logs->error_size = static_cast<size_t>(v);
        logs->error_size_index = static_cast<int>(i);
        break;
      case cudaJitInfoLogBuffer: logs->info_log = static_cast<char*>(values[i]); break;
      case cudaJitInfoLogBufferSizeBytes:
        logs->info_size = static_cast<size_t>(v);
        logs->info_size_index = static_cast<int>(i);
        break;
      case cudaJitWallTime: logs->wall_time_index = static_cast<int>(i); break;
      case cudaJitMaxRegisters:
      case cudaJitThreadsPerBlock:
      case cudaJitOptimizationLevel:
      case cudaJitFallbackStrategy:
      case cudaJitGenerateDebugInfo:
      case cudaJitLogVerbose:
      case cudaJitGenerateLineInfo:
      case cudaJitCacheMode:
      case cudaJitPositionIndependentCode:
      case cudaJitMinCtaPerSm:
      case cudaJitMaxThreadsPerBlock:
      case cudaJitOverrideDirectiveValues: break;
      default: return false;
    }
  }
  return true;
}

// Writes text into a log buffer of size bytes (NUL-terminated, truncated) and the bytes used
// back into the option's value slot.
void write_log(char* buf, size_t size, int size_index, void** values, const std::string& text) {
  size_t used = 0;
  if (buf != nullptr && size > 0) {
    used = std::min(size - 1, text.size());
    std::memcpy(buf, text.data(), used);
    buf[used] = '\0';
    if (!text.empty()) ++used;
  }
  if (size_index >= 0) values[size_index] = reinterpret_cast<void*>(static_cast<uintptr_t>(used));
}

uint32_t device_cc() {
  const DeviceConfig& cfg = device_config();
  return static_cast<uint32_t>(cfg.cc_major * 10 + cfg.cc_minor);
}

std::string arch_name(uint32_t arch, bool specific) {
  return "sm_" + std::to_string(arch) + (specific ? "a" : "");
}

// Picks the PTX to load from code. On failure returns the error and sets *message.
cudaError_t choose_ptx_text(const void* code, std::string* ptx, std::string* message) {
  const auto* bytes = static_cast<const unsigned char*>(code);
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, 4);
  if (std::memcmp(bytes, "\x7f" "ELF", 4) == 0) {
    *message = "the image is a cubin (machine code only); the emulated device runs PTX";
    return cudaErrorNoKernelImageForDevice;
  }
  if (magic == kFatbinWrapperMagic || magic == kFatbinDataMagic) {
    struct {
      int32_t magic;
      int32_t version;
      const void* data;
      void* unused;
    } wrapper = {static_cast<int32_t>(kFatbinWrapperMagic), 1, code, nullptr};
    const void* w = magic == kFatbinWrapperMagic ? code : &wrapper;
    std::vector<FatbinImage> images;
    std::string error;
    if (!parse_fatbinary(w, &images, &error)) {
      *message = "unreadable fat binary: " + error;
      return cudaErrorInvalidKernelImage;
    }
    const FatbinImage* image = nullptr;
    switch (choose_ptx(images, device_cc(), &image)) {
      case ImageChoice::Usable: *ptx = std::string(image->payload); return cudaSuccess;
      case ImageChoice::OnlyCompressed:
        *message = "the fat binary's PTX is compressed, which the emulator cannot load";
        return cudaErrorNoKernelImageForDevice;
      case ImageChoice::None:
        *message = "the fat binary holds no PTX this device can run (machine code is not emulated)";
        return cudaErrorNoKernelImageForDevice;
    }
  }
  *ptx = reinterpret_cast<const char*>(code);
  PtxTarget t;
  if (!read_ptx_target(*ptx, &t)) {
    *message = "the image is neither PTX text (no .target directive) nor a fat binary";
    return cudaErrorInvalidPtx;
  }
  const uint32_t cc = device_cc();
  const bool runs = t.arch_specific ? t.arch == cc : t.family_specific ? t.arch / 10 == cc / 10 && t.arch <= cc
                                                                        : t.arch <= cc;
  if (!runs) {
    *message = "PTX for " + arch_name(t.arch, t.arch_specific) + " cannot run on a device of compute capability " +
               std::to_string(cc / 10) + "." + std::to_string(cc % 10);
    return cudaErrorInvalidPtx;
  }
  return cudaSuccess;
}

cudaError_t load_library(cudaLibrary_t* library, const void* code, cudaJitOption* opts, void** values, unsigned nopts,
                         cudaLibraryOption* lopts, void** lvalues, unsigned nlopts) {
  if (library == nullptr || code == nullptr || (nlopts > 0 && (lopts == nullptr || lvalues == nullptr)))
    return fail(cudaErrorInvalidValue);
  for (unsigned i = 0; i < nlopts; ++i)
    if (lopts[i] != cudaLibraryHostUniversalFunctionAndDataTable && lopts[i] != cudaLibraryBinaryIsPreserved)
      return fail(cudaErrorInvalidValue);
  JitLogs logs;
  if (!read_options(opts, values, nopts, &logs)) return fail(cudaErrorInvalidValue);
  EMU_REQUIRE_HEALTHY_DEVICE();
  const auto start = std::chrono::steady_clock::now();
  std::string ptx, message;
  cudaError_t status = choose_ptx_text(code, &ptx, &message);
  std::unique_ptr<emu::Module> module;
  if (status == cudaSuccess) {
    module = emu::load_module(ptx, &message);
    if (!module) status = cudaErrorInvalidPtx;
  }
  write_log(logs.error_log, logs.error_size, logs.error_size_index, values, status == cudaSuccess ? "" : message);
  write_log(logs.info_log, logs.info_size, logs.info_size_index, values, "");
  if (logs.wall_time_index >= 0) {
    float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::memcpy(&values[logs.wall_time_index], &ms, sizeof ms);
  }
  if (status != cudaSuccess) {
    if (logs.error_log == nullptr) std::fprintf(stderr, "hopper-emu: library load failed: %s\n", message.c_str());
    return fail(status);
  }
  auto* lib = new LibraryRecord;
  lib->fatbin = adopt_module(std::move(module));
  Libraries& l = libraries();
  std::lock_guard<std::mutex> lock(l.mu);
  l.live.insert(lib);
  *library = reinterpret_cast<cudaLibrary_t>(lib);
  return cudaSuccess;
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaLibraryLoadData(cudaLibrary_t* library, const void* code, enum cudaJitOption* jitOptions,
                                void** jitOptionsValues, unsigned int numJitOptions,
                                enum cudaLibraryOption* libraryOptions, void** libraryOptionValues,
                                unsigned int numLibraryOptions) {
  return load_library(library, code, jitOptions, jitOptionsValues, numJitOptions, libraryOptions,
                      libraryOptionValues, numLibraryOptions);
}

cudaError_t cudaLibraryLoadFromFile(cudaLibrary_t* library, const char* fileName, enum cudaJitOption* jitOptions,
                                    void** jitOptionsValues, unsigned int numJitOptions,
                                    enum cudaLibraryOption* libraryOptions, void** libraryOptionValues,
                                    unsigned int numLibraryOptions) {
  if (fileName == nullptr) return fail(cudaErrorInvalidValue);
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return fail(cudaErrorInvalidValue);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.push_back('\0');  // PTX text read from a file is not NUL-terminated
  if (bytes.size() < 5) return fail(cudaErrorInvalidPtx);
  return load_library(library, bytes.data(), jitOptions, jitOptionsValues, numJitOptions, libraryOptions,
                      libraryOptionValues, numLibraryOptions);
}

cudaError_t cudaLibraryUnload(cudaLibrary_t library) {
  LibraryRecord* lib = find_library(library);
  if (lib == nullptr) return fail(cudaErrorInvalidValue);
  {
    Libraries& l = libraries();
    std::lock_guard<std::mutex> lock(l.mu);
    l.live.erase(lib);
  }
  // Kernel handles stop resolving; the module itself stays (queued launches may still use it).
  unregister_fatbin(lib->fatbin);
  return cudaSuccess;
}

cudaError_t cudaLibraryGetKernel(cudaKernel_t* pKernel, cudaLibrary_t library, const char* name) {
  if (pKernel == nullptr || name == nullptr) return fail(cudaErrorInvalidValue);
  LibraryRecord* lib = find_library(library);
  if (lib == nullptr) return fail(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(lib->mu);
  auto it = lib->kernels.find(name);
  if (it == lib->kernels.end()) {
    if (lib->fatbin->module->find_kernel(name) == nullptr) return fail(cudaErrorSymbolNotFound);
    it = lib->kernels.emplace(name, register_kernel_handle(lib->fatbin, name)).first;
  }
  *pKernel = reinterpret_cast<cudaKernel_t>(it->second);
  return cudaSuccess;
}

cudaError_t cudaLibraryGetGlobal(void** dptr, size_t* bytes, cudaLibrary_t library, const char* name) {
  if (name == nullptr || (dptr == nullptr && bytes == nullptr)) return fail(cudaErrorInvalidValue);
  LibraryRecord* lib = find_library(library);
  if (lib == nullptr) return fail(cudaErrorInvalidResourceHandle);
  uint64_t address = 0, size = 0;
  if (!lib->fatbin->module->find_variable(name, &address, &size)) return fail(cudaErrorSymbolNotFound);
  std::lock_guard<std::mutex> lock(lib->mu);
  if (size > 0 && lib->published.insert(name).second)
    register_range(reinterpret_cast<void*>(address), size, current_device(), 0, MemoryKind::ModuleGlobal);
  if (dptr) *dptr = reinterpret_cast<void*>(address);
  if (bytes) *bytes = size;
  return cudaSuccess;
}

}  // extern "C"
