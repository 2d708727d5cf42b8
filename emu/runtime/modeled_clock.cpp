#include "modeled_clock.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "device_model.h"
#include "timing/h800_parameters.h"

namespace emu::rt {
namespace {

// Host-side figures of the model (emu/ptx/timing/h800_parameters.h): PCIe 5 x16, the launch
// gap, DRAM at its sustained fraction, and the release of a programmatic dependent.
using emu::ptx::timing::H800;
constexpr double kPcieBytesPerNs = H800::kPcieBytesPerSecond / 1e9;
constexpr double kLaunchGapNs = H800::kLaunchGapNs;
constexpr double kDramBytesPerNs = H800::kDramPeakBytesPerSecond * H800::kDramSustainedFraction / 1e9;
constexpr double kDependencyReleaseNs = H800::kDependencyReleaseNs;
constexpr double kTransferSetupNs = 1000.0;  // fixed cost of a copy or fill

struct DeviceClock {
  std::mutex mu;
  double now_ns = 0;
  bool after_kernel = false;  // the last work on the clock was a kernel
  double trigger_ns = 0;      // when that kernel had triggered its dependents
};

DeviceClock& clock_of(int device) {
  static DeviceClock clocks[kMaxDevices];
  return clocks[device >= 0 && device < kMaxDevices ? device : 0];
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    o += c;
  }
  return o;
}

}  // namespace

bool modeled_timing_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("HOPPER_EMU_TIMING");
    return !(v && std::strcmp(v, "0") == 0);
  }();
  return on;
}

double modeled_now_ns(int device) {
  DeviceClock& c = clock_of(device);
  std::lock_guard<std::mutex> lock(c.mu);
  c.after_kernel = false;
  return c.now_ns;
}

void advance_kernel(int device, double kernel_ns, double trigger_ns, bool programmatic) {
  DeviceClock& c = clock_of(device);
  std::lock_guard<std::mutex> lock(c.mu);
  // The launch work overlaps the kernel before; its blocks do not run beside that kernel's.
  const double start = programmatic && c.after_kernel
                           ? std::max(c.trigger_ns + kLaunchGapNs, c.now_ns + kDependencyReleaseNs)
                           : c.now_ns + kLaunchGapNs;
  c.trigger_ns = start + trigger_ns;
  c.now_ns = start + kernel_ns;
  c.after_kernel = true;
}

void advance_transfer(int device, size_t bytes, bool device_to_device, bool fill) {
  // A device-to-device copy reads and writes every byte; a fill only writes.
  const double ns = kTransferSetupNs + (fill ? bytes / kDramBytesPerNs
                                             : device_to_device ? 2.0 * bytes / kDramBytesPerNs
                                                                : bytes / kPcieBytesPerNs);
  DeviceClock& c = clock_of(device);
  std::lock_guard<std::mutex> lock(c.mu);
  c.now_ns += ns;
  c.after_kernel = false;
}

std::function<void()> host_work_on_device_clock(int device, std::function<void()> work) {
  if (!modeled_timing_enabled()) return work;
  return [device, work = std::move(work)] {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    DeviceClock& c = clock_of(device);
    std::lock_guard<std::mutex> lock(c.mu);
    c.now_ns += ns;
    c.after_kernel = false;
  };
}

void append_profile(const emu::LaunchRequest& req, const emu::LaunchProfile& p) {
  static const char* path = std::getenv("HOPPER_EMU_PROFILE");
  if (!path || !*path || !p.modeled) return;
  static std::mutex mu;
  char buf[2048];
  std::snprintf(buf, sizeof buf,
                "\"grid\": [%u, %u, %u], \"block\": [%u, %u, %u], \"dynamic_smem\": %u, "
                "\"registers\": %u, \"blocks_per_sm\": %u, \"cycles\": %llu, \"us\": %.3f, \"dram_read_bytes\": %llu, "
                "\"dram_write_bytes\": %llu, \"l2_hit_rate\": %.4f, \"tensor_flops\": %llu, \"tensor_busy\": %.4f, "
                "\"issue_use\": %.4f, \"sm_busy_max_us\": %.3f, \"sm_busy_mean_us\": %.3f, "
                "\"last_block\": %lld, \"last_block_end_us\": %.3f, \"busiest_sm_bound\": \"%s\", "
                "\"stalls\": {\"wgmma\": %.4f, \"memory\": %.4f, \"barrier\": %.4f, \"register\": %.4f, "
                "\"pipe\": %.4f, \"issue\": %.4f}}\n",
                req.grid.x, req.grid.y, req.grid.z, req.block.x,
                req.block.y, req.block.z, req.dynamic_shared_bytes, req.registers_per_thread, p.blocks_per_sm,
                static_cast<unsigned long long>(p.cycles), p.microseconds,
                static_cast<unsigned long long>(p.dram_read_bytes), static_cast<unsigned long long>(p.dram_write_bytes),
                p.l2_hit_rate, static_cast<unsigned long long>(p.tensor_flops), p.tensor_busy, p.issue_use,
                p.sm_busy_max_us, p.sm_busy_mean_us, static_cast<long long>(p.last_block), p.last_block_end_us,
                p.busiest_sm_bound, p.stall_wgmma, p.stall_memory, p.stall_barrier, p.stall_register, p.stall_pipe,
                p.stall_issue);
  const std::string line = "{\"kernel\": \"" + json_escape(demangled(req.kernel->name())) + "\", " + buf;
  std::lock_guard<std::mutex> lock(mu);
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace emu::rt
