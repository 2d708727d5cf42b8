// cudaGetLastError, cudaPeekAtLastError, cudaGetErrorName, cudaGetErrorString, and the
// answer of unimplemented entry points.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "error_state.h"
#include "unsupported.h"

namespace emu::rt {
namespace {

struct ErrorEntry {
  int code;
  const char* name;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
#include "generated/error_table.inc"
};
#include "generated/error_unknown.inc"

const ErrorEntry* find_error(cudaError_t code) {
  for (const ErrorEntry& e : kErrors) {
    if (e.code == static_cast<int>(code)) return &e;
  }
  return nullptr;
}

}  // namespace

cudaError_t unsupported_entry_point(const char* name) {
  static const bool log = [] {
    const char* v = std::getenv("HOPPER_EMU_LOG_UNSUPPORTED");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  if (log) {
    static std::mutex mu;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> lock(mu);
    if (seen.insert(name).second) {
      std::fprintf(stderr, "hopper-emu: %s is not supported by the emulated runtime\n", name);
    }
  }
  return record_error(cudaErrorNotSupported);
}

}  // namespace emu::rt

extern "C" {

cudaError_t cudaGetLastError(void) { return emu::rt::last_error(true); }

cudaError_t cudaPeekAtLastError(void) { return emu::rt::last_error(false); }

const char* cudaGetErrorName(cudaError_t error) {
  const emu::rt::ErrorEntry* e = emu::rt::find_error(error);
  return e ? e->name : emu::rt::kUnknownErrorName;
}

const char* cudaGetErrorString(cudaError_t error) {
  const emu::rt::ErrorEntry* e = emu::rt::find_error(error);
  return e ? e->text : emu::rt::kUnknownErrorString;
}

}  // extern "C"
