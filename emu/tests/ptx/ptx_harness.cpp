#include "ptx_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace emu::test {

std::string ptx_module(const std::string& body) {
  return ".version 9.0\n.target sm_90a\n.address_size 64\n\n" + body;
}

std::unique_ptr<Module> load_or_die(const std::string& ptx) {
  std::string err;
  auto m = load_module(ptx, &err);
  EXPECT_NE(m, nullptr) << "load_module failed: " << err << "\n--- PTX ---\n" << ptx;
  return m;
}

Launch::Launch(const Module& m, const std::string& kernel) {
  kernel_ = m.find_kernel(kernel);
  EXPECT_NE(kernel_, nullptr) << "kernel " << kernel << " not found";
}

void Launch::append(const void* p, size_t n, size_t align) {
  size_t at = (params_.size() + align - 1) / align * align;
  params_.resize(at + n);
  std::memcpy(params_.data() + at, p, n);
}

uint8_t* Launch::buffer(size_t n, const void* init) {
  // Over-allocate so that buffers are 256-byte aligned like device allocations.
  auto mem = std::make_unique<uint8_t[]>(n + 256);
  uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.get()) + 255) & ~uintptr_t(255));
  if (init) std::memcpy(p, init, n);
  else std::memset(p, 0, n);
  ranges_.push_back({reinterpret_cast<uint64_t>(p), n});
  storage_.push_back(std::move(mem));
  uint64_t addr = reinterpret_cast<uint64_t>(p);
  append(&addr, 8, 8);
  return p;
}

LaunchResult Launch::run(Dim3 grid, Dim3 block, uint32_t dynamic_shared, int workers) {
  LaunchRequest r;
  r.kernel = kernel_;
  r.grid = grid;
  r.block = block;
  r.dynamic_shared_bytes = dynamic_shared;
  r.params = params_;
  if (kernel_ && r.params.size() < kernel_->param_buffer_size()) r.params.resize(kernel_->param_buffer_size());
  r.global_ranges = ranges_;
  std::sort(r.global_ranges.begin(), r.global_ranges.end(),
            [](const MemRange& a, const MemRange& b) { return a.base < b.base; });
  r.worker_threads = workers;
  r.cooperative = cooperative_;
  r.cluster = cluster_;
  r.checks = checks_;
  return emu::launch(r);
}

const char* fault_name(FaultKind k) {
  switch (k) {
    case FaultKind::None: return "None";
    case FaultKind::IllegalAddress: return "IllegalAddress";
    case FaultKind::MisalignedAddress: return "MisalignedAddress";
    case FaultKind::Assert: return "Assert";
    case FaultKind::Trap: return "Trap";
    case FaultKind::IllegalInstruction: return "IllegalInstruction";
    case FaultKind::Hazard: return "Hazard";
    case FaultKind::InvalidPc: return "InvalidPc";
  }
  return "?";
}

}  // namespace emu::test
