// Runs a kernel of a PTX module through the engine contract with host buffers as global memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/engine.h"

namespace emu {
// Readable fault kinds in test failure messages.
inline void PrintTo(FaultKind kind, std::ostream* os) {
  static const char* const kNames[] = {"None", "IllegalAddress", "MisalignedAddress", "Assert",
                                       "Trap", "IllegalInstruction", "Hazard", "InvalidPc"};
  const auto i = static_cast<size_t>(kind);
  *os << (i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "FaultKind?");
}
}  // namespace emu

namespace runner {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads a module; on failure returns null and puts the engine's message in *error.
inline std::unique_ptr<emu::Module> load(const std::string& path, std::string* error) {
  const std::string text = read_text(path);
  if (text.empty()) {
    *error = "cannot read " + path;
    return nullptr;
  }
  return emu::load_module(text, error);
}

struct Buffer {
  const void* data;
  size_t bytes;
};

// Launches `kernel` with the arguments in declaration order (pointers passed as uint64_t);
// each argument is written with the size its parameter declares.
inline emu::LaunchResult launch(const emu::Module& module, const std::string& kernel, emu::Dim3 grid,
                                emu::Dim3 block, const std::vector<uint64_t>& args,
                                const std::vector<Buffer>& buffers, uint32_t dynamic_shared = 0) {
  emu::LaunchResult result;
  const emu::Kernel* k = module.find_kernel(kernel);
  if (k == nullptr) {
    result.fault = emu::FaultKind::InvalidPc;
    result.report = "no kernel " + kernel;
    return result;
  }
  emu::LaunchRequest request;
  request.kernel = k;
  request.grid = grid;
  request.block = block;
  request.dynamic_shared_bytes = dynamic_shared;
  request.params.assign(k->param_buffer_size(), 0);
  const auto& params = k->params();
  if (params.size() != args.size()) {
    result.fault = emu::FaultKind::Trap;
    result.report = kernel + ": " + std::to_string(args.size()) + " arguments for " +
                    std::to_string(params.size()) + " parameters";
    return result;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const uint64_t v = args[i];
    std::memcpy(request.params.data() + params[i].offset, &v, std::min<size_t>(params[i].size, 8));
  }
  for (const Buffer& b : buffers) request.global_ranges.push_back({uint64_t(uintptr_t(b.data)), b.bytes});
  std::sort(request.global_ranges.begin(), request.global_ranges.end(),
            [](const emu::MemRange& x, const emu::MemRange& y) { return x.base < y.base; });
  request.worker_threads = 1;
  return emu::launch(request);
}

template <class T>
uint64_t address(const std::vector<T>& v) {
  return uint64_t(uintptr_t(v.data()));
}

template <class T>
Buffer buffer(const std::vector<T>& v) {
  return {v.data(), v.size() * sizeof(T)};
}

}  // namespace runner
