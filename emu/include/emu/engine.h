// Contract between the emulated runtime (emu/runtime) and the PTX engine (emu/ptx).
//
// The runtime owns devices, allocations, streams and error state. The engine owns
// PTX parsing, the decoded program and execution. The runtime hands the engine one
// launch at a time (from a stream worker thread) and the engine runs it to completion.
//
// Device addresses: global allocations are host memory; a device pointer is the host
// address of its allocation. The engine never touches memory outside the ranges the
// runtime lists in LaunchRequest::global_ranges (plus its own module globals, shared
// memory windows and local frames); any other access is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
};

// Why a launch stopped early. The runtime maps each kind to a cudaError_t:
// IllegalAddress -> cudaErrorIllegalAddress, MisalignedAddress -> cudaErrorMisalignedAddress,
// Assert -> cudaErrorAssert, Trap -> cudaErrorLaunchFailure,
// IllegalInstruction -> cudaErrorIllegalInstruction, Hazard -> cudaErrorIllegalAddress
// (barrier misuse, async hazards), InvalidPc -> cudaErrorInvalidPc.
enum class FaultKind {
  None,
  IllegalAddress,
  MisalignedAddress,
  Assert,
  Trap,
  IllegalInstruction,
  Hazard,
  InvalidPc,
};

// One live allocation that kernels may access (device memory, pinned or mapped host memory).
struct MemRange {
  uint64_t base = 0;
  uint64_t size = 0;
  // Initcheck of device allocations: one byte per byte, nonzero once written (null: untracked).
  uint8_t* initialized = nullptr;
};

// What the emulated device reports to kernels (special registers) and limits launches by.
struct DeviceSpec {
  int ordinal = 0;
  int sm_count = 132;
  int cc_major = 9;
  int cc_minor = 0;
  uint32_t max_shared_per_block_optin = 232448;
  uint32_t max_threads_per_block = 1024;
  uint64_t clock_rate_khz = 1980000;
};

// A kernel parameter as declared in the .entry: byte offset in the packed buffer, size, alignment.
struct ParamInfo {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t align = 1;
};

// Thread-block cluster directives of an entry.
struct ClusterDirectives {
  Dim3 required{0, 0, 0};         // .reqnctapercluster (nvcc's __cluster_dims__); zeros when absent
  bool explicit_cluster = false;  // .explicitcluster: a launch must give a cluster shape
  uint32_t max_rank = 0;          // .maxclusterrank: most CTAs in a cluster; 0 when absent
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual const std::string& name() const = 0;              // mangled entry name
  virtual const std::vector<ParamInfo>& params() const = 0;  // in declaration order
  virtual uint32_t param_buffer_size() const = 0;
  virtual uint32_t static_shared_bytes() const = 0;  // .shared variables of the entry and module
  virtual uint32_t local_bytes() const = 0;          // .local frame per thread
  virtual uint32_t max_threads_per_block() const = 0;  // from .maxntid/.reqntid, else 1024
  virtual uint32_t register_count() const = 0;  // registers declared by the entry (an estimate)
  // The engine answers from the decoded entry (emu/ptx/kernel_directives.cpp).
  virtual ClusterDirectives cluster_directives() const { return {}; }
};

class Module {
 public:
  virtual ~Module() = default;
  virtual const Kernel* find_kernel(const std::string& mangled_name) const = 0;
  // Module-scope .global/.const variable storage, for cudaMemcpyToSymbol and cudaGetSymbolAddress.
  virtual bool find_variable(const std::string& name, uint64_t* address, uint64_t* size) const = 0;
};

// Parses and decodes a PTX module once. On failure returns null and sets *error to a message
// naming the offending instruction or directive and its PTX line.
std::unique_ptr<Module> load_module(const std::string& ptx_text, std::string* error);

// Optional checks and schedule variation of a launch (all off by default; off costs nothing).
struct LaunchChecks {
  bool racecheck = false;   // unordered conflicting shared-memory accesses between warps
  bool initcheck = false;   // shared-memory reads of bytes the block has not written
  bool seeded = false;      // interleave warps (and order blocks) by schedule_seed
  uint64_t schedule_seed = 0;
};

struct LaunchRequest {
  const Kernel* kernel = nullptr;
  Dim3 grid;
  Dim3 block;
  uint32_t dynamic_shared_bytes = 0;
  std::vector<uint8_t> params;           // packed by ParamInfo offsets, param_buffer_size bytes
  std::vector<MemRange> global_ranges;   // snapshot of accessible allocations, sorted by base
  std::vector<MemRange> foreign_ranges;  // other devices' memory it may not touch (fault reports only)
  DeviceSpec device;
  int worker_threads = 0;                // host threads for blocks; 0 = engine default
  // Cooperative launch: every block of the grid is resident at once (grid-wide barriers work)
  // and %envreg1:%envreg2 hold the address of a zeroed grid workspace.
  bool cooperative = false;
  // Thread-block cluster shape (CTAs per cluster in each dimension; each divides grid). The CTAs
  // of a cluster run together and share their shared memory (shared::cluster addresses).
  Dim3 cluster;
  LaunchChecks checks;
  bool model_time = false;               // also model the launch's duration on an H800 SXM5
  // cudaLaunchAttributeProgrammaticStreamSerialization: the launch may begin once the kernel
  // before it has triggered (griddepcontrol.launch_dependents); modeled time only.
  bool programmatic = false;
  // For a programmatic launch right after a kernel whose module may trigger dependents: the
  // 32-byte global sectors (address / 32, sorted) that kernel wrote. A thread that touches one before
  // its griddepcontrol.wait faults (Hazard): on a GPU the two grids may overlap there.
  std::shared_ptr<const std::vector<uint64_t>> prerequisite_writes;
  uint32_t registers_per_thread = 0;     // allocated by ptxas, for the model's residency; 0: unknown
};

// The modeled execution of a launch (LaunchRequest::model_time): duration at
// DeviceSpec::clock_rate_khz and where the time went. Shares are of warp-cycles.
struct LaunchProfile {
  bool modeled = false;
  uint64_t cycles = 0;
  double microseconds = 0;
  // When every block had issued griddepcontrol.launch_dependents or ended (from the start).
  double trigger_microseconds = 0;
  uint32_t blocks_per_sm = 0;
  uint64_t dram_read_bytes = 0, dram_write_bytes = 0;
  double l2_hit_rate = 0;          // of 32-byte sectors that reached L2
  uint64_t tensor_flops = 0;
  double tensor_busy = 0;          // fraction of the device's tensor-core cycles in use
  double issue_use = 0;            // fraction of the device's issue slots used
  double sm_busy_max_us = 0, sm_busy_mean_us = 0;
  // The block that ends last (linear index; -1 for an empty launch) and its end from the start.
  int64_t last_block = -1;
  double last_block_end_us = 0;
  // What bounds the busiest SM: "blocks" (its last block's end) or the resource whose summed
  // load over the SM's blocks is larger ("shared", "inflight", "issue", "tensor" or a pipe:
  // "fma", "alu", "sfu", "cvt", "fp64", "shfl").
  const char* busiest_sm_bound = "blocks";
  double stall_wgmma = 0, stall_memory = 0, stall_barrier = 0, stall_register = 0, stall_pipe = 0,
         stall_issue = 0;
};

struct LaunchResult {
  FaultKind fault = FaultKind::None;
  std::string report;         // diagnostic already formatted for stderr (kernel, block, thread, address, PTX line)
  std::string printf_output;  // device printf text of the launch, in a deterministic order
  LaunchProfile profile;      // filled when the request asked for modeled time
  // The 32-byte global sectors the grid wrote (address / 32, sorted), when its module issues
  // griddepcontrol.launch_dependents (so a programmatic dependent may overlap it); else null.
  std::shared_ptr<std::vector<uint64_t>> global_writes;
};

// Runs every block of the grid to completion (or to the first fault). Thread-safe across
// concurrent calls with different requests.
LaunchResult launch(const LaunchRequest& request);

// A copy or fill moved [address, address + bytes) of device memory: on the device it passes
// through the L2, so the timing model's L2 of that device takes those lines (and evicts others).
void note_l2_traffic(int device_ordinal, const void* address, size_t bytes);

}  // namespace emu
