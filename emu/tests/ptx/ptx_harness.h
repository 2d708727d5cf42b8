// Helpers for running hand-written PTX through the engine: module assembly, host buffers
// registered as device allocations, and kernel launch with packed parameters.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/engine.h"

namespace emu::test {

// Prepends the module directives nvcc emits.
std::string ptx_module(const std::string& body);

// Loads PTX; on failure the test fails with the loader's message.
std::unique_ptr<Module> load_or_die(const std::string& ptx);

// A launch under construction: buffers are host memory listed as global ranges.
class Launch {
 public:
  Launch(const Module& m, const std::string& kernel);

  // Adds a buffer of n bytes (copied from init if given) and appends its address as a u64 parameter.
  uint8_t* buffer(size_t n, const void* init = nullptr);
  template <class T>
  T* buffer_of(const std::vector<T>& v) {
    return reinterpret_cast<T*>(buffer(v.size() * sizeof(T), v.data()));
  }
  // Appends a scalar parameter at its natural alignment.
  template <class T>
  void scalar(T v) {
    append(&v, sizeof(T), alignof(T));
  }
  void append(const void* p, size_t n, size_t align);
  // Overwrites parameter bytes already appended (e.g. a value that depends on a later buffer).
  void patch(size_t offset, const void* p, size_t n) { std::memcpy(params_.data() + offset, p, n); }

  LaunchResult run(Dim3 grid, Dim3 block, uint32_t dynamic_shared = 0, int workers = 1);
  // Makes the following runs cooperative launches (all blocks resident, grid workspace).
  void cooperative(bool on) { cooperative_ = on; }
  // Thread-block cluster shape of the following runs.
  void cluster(Dim3 c) { cluster_ = c; }
  // Racecheck, initcheck and schedule seed of the following runs.
  void set_checks(const LaunchChecks& c) { checks_ = c; }
  const Kernel* kernel() const { return kernel_; }

 private:
  const Kernel* kernel_ = nullptr;
  std::vector<uint8_t> params_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<MemRange> ranges_;
  bool cooperative_ = false;
  Dim3 cluster_;
  LaunchChecks checks_;
};

const char* fault_name(FaultKind k);

}  // namespace emu::test
