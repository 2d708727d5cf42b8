/*
 * Describes the emulated GPUs to the rest of the runtime. Environment variables are parsed once
 * into a single DeviceConfig, and the device count, the execution spec and the attribute table all
 * draw on it together with fixed constants. The property struct is filled largely by querying the
 * attribute table, so both views report the same figures. Ordinals differ only in identity, such
 * as PCI bus and UUID, not in capability. The selected device is kept per host thread, and callers
 * check ordinals before passing them in here.
 */
#include "device_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace emu::rt {
namespace {

// Accepts a decimal integer that fills the whole string and lies in [lo, hi]. "12abc" fails on the
// leftover text and "" on the lack of digits. A number too large for long is clamped by strtol and
// then fails the range check. *out is written only on success, so a default already there survives
// bad input.
bool parse_int(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// An unset and an empty variable both mean "keep the default", silently. A malformed or
// out-of-range value also keeps it, but with a warning on stderr, so a typo does not stop the
// program.
void read_int_env(const char* name, int lo, int hi, int* field) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  if (!parse_int(text, lo, hi, field)) {
    std::fprintf(stderr, "hopper-emu: ignoring %s=\"%s\" (expected an integer in [%d, %d])\n", name,
                 text, lo, hi);
  }
}

// Both halves are parsed into locals and stored together at the end, so a bad minor cannot leave a
// new major beside the old minor. "9.0" splits at index 1 into 9 and 0; "9" fails for lack of a
// dot, and "9.10" because the minor is limited to one digit's range.
void read_cc_env(DeviceConfig* cfg) {
  const char* text = std::getenv("HOPPER_EMU_CC");
  if (text == nullptr || *text == '\0') return;
  std::string s(text);
  size_t dot = s.find('.');
  int major = 0, minor = 0;
  if (dot == std::string::npos || !parse_int(s.substr(0, dot).c_str(), 1, 99, &major) ||
      !parse_int(s.substr(dot + 1).c_str(), 0, 9, &minor)) {
    std::fprintf(stderr, "hopper-emu: ignoring HOPPER_EMU_CC=\"%s\" (expected major.minor, e.g. 9.0)\n",
                 text);
    return;
  }
  cfg->cc_major = major;
  cfg->cc_minor = minor;
}

// The two switches are stored before the seed is looked at, so they take effect even when the seed
// is absent or rejected.
void read_checks_env(emu::LaunchChecks* c) {
  int race = 0, init = 0;
  read_int_env("HOPPER_EMU_RACECHECK", 0, 1, &race);
  read_int_env("HOPPER_EMU_INITCHECK", 0, 1, &init);
  c->racecheck = race != 0;
  c->initcheck = init != 0;
  const char* text = std::getenv("HOPPER_EMU_SCHEDULE_SEED");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest 64-bit
  // value, hence the separate test of the first character.
  if (end == text || *end != '\0' || *text == '-') {
    std::fprintf(stderr, "hopper-emu: ignoring HOPPER_EMU_SCHEDULE_SEED=\"%s\" (expected an unsigned integer)\n", text);
    return;
  }
  // The flag tells an explicit seed of 0 apart from no seed at all.
  c->seeded = true;
  c->schedule_seed = v;
}

// Starts from the defaults in DeviceConfig and overrides only what the environment supplies. A
// device count of 0 is allowed and makes the API report cudaErrorNoDevice, while at least one SM
// is required. The cap of kMaxDevices keeps ordinals inside arrays of that size elsewhere in the
// runtime.
DeviceConfig load_config() {
  DeviceConfig cfg;
  read_int_env("HOPPER_EMU_DEVICE_COUNT", 0, kMaxDevices, &cfg.device_count);
  read_int_env("HOPPER_EMU_SM_COUNT", 1, 1024, &cfg.sm_count);
  read_cc_env(&cfg);
  read_checks_env(&cfg.checks);
  return cfg;
}

// PCI bus numbers of the GPUs of an eight-way HGX board.
constexpr int kPciBus[8] = {0x18, 0x2a, 0x3a, 0x5d, 0x9a, 0xab, 0xba, 0xdb};
constexpr unsigned kPciDevice = 0x2324;  // H800 SXM5
constexpr unsigned kPciVendor = 0x10de;
constexpr unsigned kPciSubsystem = 0x17a6;

// Ordinals past the table continue upwards from 0xe0: 8 gives 0xe0 and 9 gives 0xe1. That lies
// above the table's highest entry, 0xdb, so bus numbers do not collide and a lookup by bus id
// stays unambiguous.
int pci_bus(int ordinal) { return ordinal < 8 ? kPciBus[ordinal] : 0xe0 + ordinal - 8; }

// Each host thread starts on device 0, whatever the thread that created it had selected.
thread_local int t_current_device = 0;

}  // namespace

// The static local is initialised once, even when several threads arrive together. Changes to the
// environment after the first call therefore have no effect, and warnings about bad values are not
// repeated.
const DeviceConfig& device_config() {
  static const DeviceConfig cfg = load_config();
  return cfg;
}

int device_count() { return device_config().device_count; }

// With a device count of 0 this rejects every ordinal, including 0.
bool valid_device(int ordinal) { return ordinal >= 0 && ordinal < device_count(); }

// Builds the spec by value from the shared configuration; apart from ordinal, every device gets
// the same contents. The checks settings are not part of it and have to be read from
// device_config().
emu::DeviceSpec device_spec(int ordinal) {
  const DeviceConfig& cfg = device_config();
  emu::DeviceSpec spec;
  spec.ordinal = ordinal;
  spec.sm_count = cfg.sm_count;
  spec.cc_major = cfg.cc_major;
  spec.cc_minor = cfg.cc_minor;
  spec.max_shared_per_block_optin = kSharedPerBlockOptin;
  spec.max_threads_per_block = kMaxThreadsPerBlock;
  spec.clock_rate_khz = kClockRateKhz;
  return spec;
}

// The single table behind both attribute queries and fill_properties(). The result is collected in
// v and stored only after a known attribute was found, so *value keeps its old content on error.
// The ordinal matters for just two cases, the PCI bus and the board group, and is not validated
// here. Several capabilities appear as literals both here and in fill_properties(); change them in
// both places.
cudaError_t device_attribute(int ordinal, cudaDeviceAttr attr, int* value) {
  const DeviceConfig& cfg = device_config();
  int v = 0;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: v = kMaxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: v = kMaxBlockDim[0]; break;
    case cudaDevAttrMaxBlockDimY: v = kMaxBlockDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: v = kMaxBlockDim[2]; break;
    case cudaDevAttrMaxGridDimX: v = kMaxGridDim[0]; break;
    case cudaDevAttrMaxGridDimY: v = kMaxGridDim[1]; break;
    case cudaDevAttrMaxGridDimZ: v = kMaxGridDim[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: v = kSharedPerBlock; break;
    case cudaDevAttrTotalConstantMemory: v = 65536; break;
    case cudaDevAttrWarpSize: v = kWarpSize; break;
    case cudaDevAttrMaxPitch: v = 2147483647; break;
    case cudaDevAttrMaxRegistersPerBlock: v = kRegistersPerBlock; break;
    case cudaDevAttrClockRate: v = kClockRateKhz; break;
    case cudaDevAttrTextureAlignment: v = 512; break;
    case cudaDevAttrGpuOverlap: v = 1; break;
    case cudaDevAttrMultiProcessorCount: v = cfg.sm_count; break;
    case cudaDevAttrKernelExecTimeout: v = 0; break;
    case cudaDevAttrIntegrated: v = 0; break;
    case cudaDevAttrCanMapHostMemory: v = 1; break;
    case cudaDevAttrComputeMode: v = cudaComputeModeDefault; break;
    case cudaDevAttrMaxTexture1DWidth: v = 131072; break;
    case cudaDevAttrMaxTexture2DWidth: v = 131072; break;
    case cudaDevAttrMaxTexture2DHeight: v = 65536; break;
    case cudaDevAttrMaxTexture3DWidth: v = 16384; break;
    case cudaDevAttrMaxTexture3DHeight: v = 16384; break;
    case cudaDevAttrMaxTexture3DDepth: v = 16384; break;
    case cudaDevAttrMaxTexture2DLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxTexture2DLayeredHeight: v = 32768; break;
    case cudaDevAttrMaxTexture2DLayeredLayers: v = 2048; break;
    case cudaDevAttrSurfaceAlignment: v = 512; break;
    case cudaDevAttrConcurrentKernels: v = 1; break;
    case cudaDevAttrEccEnabled: v = 1; break;
    case cudaDevAttrPciBusId: v = pci_bus(ordinal); break;
    // Agrees with the device field "00" that pci_bus_id() prints; the domain of 0 further down
    // likewise matches its "0000".
    case cudaDevAttrPciDeviceId: v = 0; break;
    case cudaDevAttrTccDriver: v = 0; break;
    case cudaDevAttrMemoryClockRate: v = kMemoryClockRateKhz; break;
    case cudaDevAttrGlobalMemoryBusWidth: v = 5120; break;
    // 50 MiB, that is 52428800 bytes.
    case cudaDevAttrL2CacheSize: v = 50 << 20; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: v = kMaxThreadsPerSm; break;
    case cudaDevAttrAsyncEngineCount: v = 3; break;
    case cudaDevAttrUnifiedAddressing: v = 1; break;
    case cudaDevAttrMaxTexture1DLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxTexture1DLayeredLayers: v = 2048; break;
    case cudaDevAttrMaxTexture2DGatherWidth: v = 32768; break;
    case cudaDevAttrMaxTexture2DGatherHeight: v = 32768; break;
    case cudaDevAttrMaxTexture3DWidthAlt: v = 8192; break;
    case cudaDevAttrMaxTexture3DHeightAlt: v = 8192; break;
    case cudaDevAttrMaxTexture3DDepthAlt: v = 32768; break;
    case cudaDevAttrPciDomainId: v = 0; break;
    case cudaDevAttrTexturePitchAlignment: v = 32; break;
    case cudaDevAttrMaxTextureCubemapWidth: v = 32768; break;
    case cudaDevAttrMaxTextureCubemapLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxTextureCubemapLayeredLayers: v = 2046; break;
    case cudaDevAttrMaxSurface1DWidth: v = 32768; break;
    case cudaDevAttrMaxSurface2DWidth: v = 131072; break;
    case cudaDevAttrMaxSurface2DHeight: v = 65536; break;
    case cudaDevAttrMaxSurface3DWidth: v = 16384; break;
    case cudaDevAttrMaxSurface3DHeight: v = 16384; break;
    case cudaDevAttrMaxSurface3DDepth: v = 16384; break;
    case cudaDevAttrMaxSurface1DLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxSurface1DLayeredLayers: v = 2048; break;
    case cudaDevAttrMaxSurface2DLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxSurface2DLayeredHeight: v = 32768; break;
    case cudaDevAttrMaxSurface2DLayeredLayers: v = 2048; break;
    case cudaDevAttrMaxSurfaceCubemapWidth: v = 32768; break;
    case cudaDevAttrMaxSurfaceCubemapLayeredWidth: v = 32768; break;
    case cudaDevAttrMaxSurfaceCubemapLayeredLayers: v = 2046; break;
    case cudaDevAttrMaxTexture1DLinearWidth: v = 268435456; break;
    case cudaDevAttrMaxTexture2DLinearWidth: v = 131072; break;
    case cudaDevAttrMaxTexture2DLinearHeight: v = 65000; break;
    case cudaDevAttrMaxTexture2DLinearPitch: v = 2097120; break;
    case cudaDevAttrMaxTexture2DMipmappedWidth: v = 32768; break;
    case cudaDevAttrMaxTexture2DMipmappedHeight: v = 32768; break;
    case cudaDevAttrComputeCapabilityMajor: v = cfg.cc_major; break;
    case cudaDevAttrComputeCapabilityMinor: v = cfg.cc_minor; break;
    case cudaDevAttrMaxTexture1DMipmappedWidth: v = 32768; break;
    case cudaDevAttrStreamPrioritiesSupported: v = 1; break;
    case cudaDevAttrGlobalL1CacheSupported: v = 1; break;
    case cudaDevAttrLocalL1CacheSupported: v = 1; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: v = kSharedPerSm; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: v = kRegistersPerSm; break;
    case cudaDevAttrManagedMemory: v = 1; break;
    case cudaDevAttrIsMultiGpuBoard: v = 0; break;
    // Each device forms a group of its own, in line with cudaDevAttrIsMultiGpuBoard being 0.
    case cudaDevAttrMultiGpuBoardGroupID: v = ordinal; break;
    case cudaDevAttrHostNativeAtomicSupported: v = 0; break;
    // A ratio of 2 means double precision runs at half the single precision rate.
    case cudaDevAttrSingleToDoublePrecisionPerfRatio: v = 2; break;
    case cudaDevAttrPageableMemoryAccess: v = 0; break;
    case cudaDevAttrConcurrentManagedAccess: v = 1; break;
    case cudaDevAttrComputePreemptionSupported: v = 1; break;
    case cudaDevAttrCanUseHostPointerForRegisteredMem: v = 1; break;
    case cudaDevAttrCooperativeLaunch: v = 1; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: v = kSharedPerBlockOptin; break;
    case cudaDevAttrCanFlushRemoteWrites: v = 0; break;
    case cudaDevAttrHostRegisterSupported: v = 1; break;
    case cudaDevAttrPageableMemoryAccessUsesHostPageTables: v = 0; break;
    case cudaDevAttrDirectManagedMemAccessFromHost: v = 0; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: v = kMaxBlocksPerSm; break;
    case cudaDevAttrMaxPersistingL2CacheSize: v = 34078720; break;
    case cudaDevAttrMaxAccessPolicyWindowSize: v = 134213632; break;
    case cudaDevAttrReservedSharedMemoryPerBlock: v = kReservedSharedPerBlock; break;
    case cudaDevAttrSparseCudaArraySupported: v = 1; break;
    case cudaDevAttrHostRegisterReadOnlySupported: v = 1; break;
    case cudaDevAttrTimelineSemaphoreInteropSupported: v = 1; break;
    case cudaDevAttrMemoryPoolsSupported: v = 1; break;
    case cudaDevAttrGPUDirectRDMASupported: v = 1; break;
    case cudaDevAttrGPUDirectRDMAFlushWritesOptions: v = cudaFlushGPUDirectRDMAWritesOptionHost; break;
    case cudaDevAttrGPUDirectRDMAWritesOrdering: v = cudaGPUDirectRDMAWritesOrderingOwner; break;
    // A bit mask, so callers test for one handle type with &, not with ==.
    case cudaDevAttrMemoryPoolSupportedHandleTypes:
      v = cudaMemHandleTypePosixFileDescriptor | cudaMemHandleTypeFabric;
      break;
    case cudaDevAttrClusterLaunch: v = 1; break;
    case cudaDevAttrDeferredMappingCudaArraySupported: v = 1; break;
    case cudaDevAttrIpcEventSupport: v = 1; break;
    case cudaDevAttrMemSyncDomainCount: v = 4; break;
    case cudaDevAttrNumaConfig: v = cudaDeviceNumaConfigNone; break;
    // -1 stands for no NUMA node, consistent with the cudaDeviceNumaConfigNone reported above.
    case cudaDevAttrNumaId: v = -1; break;
    case cudaDevAttrMpsEnabled: v = 0; break;
    case cudaDevAttrHostNumaId: v = -1; break;
    case cudaDevAttrD3D12CigSupported: v = 0; break;
    case cudaDevAttrVulkanCigSupported: v = 0; break;
    // Device id in the upper 16 bits, vendor id in the lower: 0x2324 and 0x10de give 0x232410de.
    // The top bit stays clear, so the value is still positive as an int.
    case cudaDevAttrGpuPciDeviceId: v = static_cast<int>((kPciDevice << 16) | kPciVendor); break;
    case cudaDevAttrGpuPciSubsystemId: v = static_cast<int>((kPciSubsystem << 16) | kPciVendor); break;
    case cudaDevAttrHostNumaMemoryPoolsSupported: v = 0; break;
    case cudaDevAttrHostNumaMultinodeIpcSupported: v = 0; break;
    case cudaDevAttrHostMemoryPoolsSupported: v = 1; break;
    case cudaDevAttrOnlyPartialHostNativeAtomicSupported: v = 0; break;
    // Reserved attributes succeed with 0, whereas a value missing from this switch is an error. A
    // caller that loops over the known enumerators thus gets through these without a failure.
    case cudaDevAttrReserved92:
    case cudaDevAttrReserved93:
    case cudaDevAttrReserved94:
    case cudaDevAttrReserved96:
    case cudaDevAttrReserved122:
    case cudaDevAttrReserved123:
    case cudaDevAttrReserved124:
    case cudaDevAttrReserved127:
    case cudaDevAttrReserved128:
    case cudaDevAttrReserved129:
    case cudaDevAttrReserved132:
    case cudaDevAttrReserved141:
    case cudaDevAttrReserved145: v = 0; break;
    default: return cudaErrorInvalidValue;
  }
  *value = v;
  return cudaSuccess;
}

// Zeroes the struct first, so fields not assigned below, such as luid, read as 0 rather than as
// whatever the caller's memory held. Values come from three sources: shared constants, literals,
// and the attribute table through the attr helper. Both cudaDeviceGetAttribute and this function
// should give the same answer for a capability they share.
void fill_properties(int ordinal, cudaDeviceProp* p) {
  std::memset(p, 0, sizeof(*p));
  // The error code is dropped here. An attribute missing from the table would show up as 0,
  // because v is preset and device_attribute() does not write on failure.
  auto attr = [ordinal](cudaDeviceAttr a) {
    int v = 0;
    device_attribute(ordinal, a, &v);
    return v;
  };
  std::snprintf(p->name, sizeof(p->name), "NVIDIA H800");
  // A fixed, per-ordinal identifier in the shape of a GPU UUID.
  const unsigned char uuid[16] = {0x5e, 0x3c, 0x91, 0x0a, 0x7d, 0x42, 0x4b, 0x18,
                                  0x9f, 0x21, 0xc6, 0x08, 0xe4, 0x77, 0x30,
                                  static_cast<unsigned char>(ordinal)};
  // Only the last of the 16 bytes depends on the ordinal: device 3 ends in 0x03. This keeps UUIDs
  // distinct within a process and the same from run to run.
  std::memcpy(p->uuid.bytes, uuid, sizeof(uuid));
  p->totalGlobalMem = kTotalGlobalMem;
  p->sharedMemPerBlock = kSharedPerBlock;
  p->regsPerBlock = kRegistersPerBlock;
  p->warpSize = kWarpSize;
  p->memPitch = attr(cudaDevAttrMaxPitch);
  p->maxThreadsPerBlock = kMaxThreadsPerBlock;
  for (int i = 0; i < 3; ++i) {
    p->maxThreadsDim[i] = kMaxBlockDim[i];
    p->maxGridSize[i] = kMaxGridDim[i];
  }
  p->totalConstMem = attr(cudaDevAttrTotalConstantMemory);
  p->major = attr(cudaDevAttrComputeCapabilityMajor);
  p->minor = attr(cudaDevAttrComputeCapabilityMinor);
  p->textureAlignment = attr(cudaDevAttrTextureAlignment);
  p->texturePitchAlignment = attr(cudaDevAttrTexturePitchAlignment);
  p->multiProcessorCount = attr(cudaDevAttrMultiProcessorCount);
  p->integrated = 0;
  p->canMapHostMemory = 1;
  p->maxTexture1D = attr(cudaDevAttrMaxTexture1DWidth);
  p->maxTexture1DMipmap = attr(cudaDevAttrMaxTexture1DMipmappedWidth);
  // Array fields run in the order width, height, depth; the layered variants put the layer count
  // last.
  p->maxTexture2D[0] = attr(cudaDevAttrMaxTexture2DWidth);
  p->maxTexture2D[1] = attr(cudaDevAttrMaxTexture2DHeight);
  p->maxTexture2DMipmap[0] = attr(cudaDevAttrMaxTexture2DMipmappedWidth);
  p->maxTexture2DMipmap[1] = attr(cudaDevAttrMaxTexture2DMipmappedHeight);
  p->maxTexture2DLinear[0] = attr(cudaDevAttrMaxTexture2DLinearWidth);
  p->maxTexture2DLinear[1] = attr(cudaDevAttrMaxTexture2DLinearHeight);
  // The third element is a pitch in bytes, not a depth as in the 3D arrays.
  p->maxTexture2DLinear[2] = attr(cudaDevAttrMaxTexture2DLinearPitch);
  p->maxTexture2DGather[0] = attr(cudaDevAttrMaxTexture2DGatherWidth);
  p->maxTexture2DGather[1] = attr(cudaDevAttrMaxTexture2DGatherHeight);
  p->maxTexture3D[0] = attr(cudaDevAttrMaxTexture3DWidth);
  p->maxTexture3D[1] = attr(cudaDevAttrMaxTexture3DHeight);
  p->maxTexture3D[2] = attr(cudaDevAttrMaxTexture3DDepth);
  p->maxTexture3DAlt[0] = attr(cudaDevAttrMaxTexture3DWidthAlt);
  p->maxTexture3DAlt[1] = attr(cudaDevAttrMaxTexture3DHeightAlt);
  p->maxTexture3DAlt[2] = attr(cudaDevAttrMaxTexture3DDepthAlt);
  p->maxTextureCubemap = attr(cudaDevAttrMaxTextureCubemapWidth);
  p->maxTexture1DLayered[0] = attr(cudaDevAttrMaxTexture1DLayeredWidth);
  p->maxTexture1DLayered[1] = attr(cudaDevAttrMaxTexture1DLayeredLayers);
  p->maxTexture2DLayered[0] = attr(cudaDevAttrMaxTexture2DLayeredWidth);
  p->maxTexture2DLayered[1] = attr(cudaDevAttrMaxTexture2DLayeredHeight);
  p->maxTexture2DLayered[2] = attr(cudaDevAttrMaxTexture2DLayeredLayers);
  p->maxTextureCubemapLayered[0] = attr(cudaDevAttrMaxTextureCubemapLayeredWidth);
  p->maxTextureCubemapLayered[1] = attr(cudaDevAttrMaxTextureCubemapLayeredLayers);
  p->maxSurface1D = attr(cudaDevAttrMaxSurface1DWidth);
  p->maxSurface2D[0] = attr(cudaDevAttrMaxSurface2DWidth);
  p->maxSurface2D[1] = attr(cudaDevAttrMaxSurface2DHeight);
  p->maxSurface3D[0] = attr(cudaDevAttrMaxSurface3DWidth);
  p->maxSurface3D[1] = attr(cudaDevAttrMaxSurface3DHeight);
  p->maxSurface3D[2] = attr(cudaDevAttrMaxSurface3DDepth);
  p->maxSurface1DLayered[0] = attr(cudaDevAttrMaxSurface1DLayeredWidth);
  p->maxSurface1DLayered[1] = attr(cudaDevAttrMaxSurface1DLayeredLayers);
  p->maxSurface2DLayered[0] = attr(cudaDevAttrMaxSurface2DLayeredWidth);
  p->maxSurface2DLayered[1] = attr(cudaDevAttrMaxSurface2DLayeredHeight);
  p->maxSurface2DLayered[2] = attr(cudaDevAttrMaxSurface2DLayeredLayers);
  p->maxSurfaceCubemap = attr(cudaDevAttrMaxSurfaceCubemapWidth);
  p->maxSurfaceCubemapLayered[0] = attr(cudaDevAttrMaxSurfaceCubemapLayeredWidth);
  p->maxSurfaceCubemapLayered[1] = attr(cudaDevAttrMaxSurfaceCubemapLayeredLayers);
  p->surfaceAlignment = attr(cudaDevAttrSurfaceAlignment);
  // From here on, capability flags are often plain literals that repeat cases of
  // device_attribute(). ECCEnabled, for instance, is also the 1 returned for
  // cudaDevAttrEccEnabled, so editing one alone would make the two queries disagree.
  p->concurrentKernels = 1;
  p->ECCEnabled = 1;
  p->pciBusID = attr(cudaDevAttrPciBusId);
  p->pciDeviceID = attr(cudaDevAttrPciDeviceId);
  p->pciDomainID = attr(cudaDevAttrPciDomainId);
  p->tccDriver = 0;
  p->asyncEngineCount = attr(cudaDevAttrAsyncEngineCount);
  p->unifiedAddressing = 1;
  p->memoryBusWidth = attr(cudaDevAttrGlobalMemoryBusWidth);
  p->l2CacheSize = attr(cudaDevAttrL2CacheSize);
  p->persistingL2CacheMaxSize = attr(cudaDevAttrMaxPersistingL2CacheSize);
  p->maxThreadsPerMultiProcessor = kMaxThreadsPerSm;
  p->streamPrioritiesSupported = 1;
  p->globalL1CacheSupported = 1;
  p->localL1CacheSupported = 1;
  p->sharedMemPerMultiprocessor = kSharedPerSm;
  p->regsPerMultiprocessor = kRegistersPerSm;
  p->managedMemory = 1;
  p->isMultiGpuBoard = 0;
  p->multiGpuBoardGroupID = attr(cudaDevAttrMultiGpuBoardGroupID);
  p->hostNativeAtomicSupported = 0;
  p->pageableMemoryAccess = 0;
  p->concurrentManagedAccess = 1;
  p->computePreemptionSupported = 1;
  p->canUseHostPointerForRegisteredMem = 1;
  p->cooperativeLaunch = 1;
  p->sharedMemPerBlockOptin = kSharedPerBlockOptin;
  p->pageableMemoryAccessUsesHostPageTables = 0;
  p->directManagedMemAccessFromHost = 0;
  p->maxBlocksPerMultiProcessor = kMaxBlocksPerSm;
  p->accessPolicyMaxWindowSize = attr(cudaDevAttrMaxAccessPolicyWindowSize);
  p->reservedSharedMemPerBlock = kReservedSharedPerBlock;
  p->hostRegisterSupported = 1;
  p->sparseCudaArraySupported = 1;
  p->hostRegisterReadOnlySupported = 1;
  p->timelineSemaphoreInteropSupported = 1;
  p->memoryPoolsSupported = 1;
  p->gpuDirectRDMASupported = 1;
  p->gpuDirectRDMAFlushWritesOptions = attr(cudaDevAttrGPUDirectRDMAFlushWritesOptions);
  p->gpuDirectRDMAWritesOrdering = attr(cudaDevAttrGPUDirectRDMAWritesOrdering);
  p->memoryPoolSupportedHandleTypes = attr(cudaDevAttrMemoryPoolSupportedHandleTypes);
  p->deferredMappingCudaArraySupported = 1;
  p->ipcEventSupported = 1;
  p->clusterLaunch = 1;
  // Has no counterpart in the attribute table above, so this is the one place to change it.
  p->unifiedFunctionPointers = 1;
  p->deviceNumaConfig = attr(cudaDevAttrNumaConfig);
  p->deviceNumaId = attr(cudaDevAttrNumaId);
  p->mpsEnabled = 0;
  p->hostNumaId = attr(cudaDevAttrHostNumaId);
  // Undoes the cast to int made in the table, giving back the same packed 32-bit pattern.
  p->gpuPciDeviceID = static_cast<unsigned>(attr(cudaDevAttrGpuPciDeviceId));
  p->gpuPciSubsystemID = static_cast<unsigned>(attr(cudaDevAttrGpuPciSubsystemId));
  p->hostNumaMultinodeIpcSupported = 0;
}

// Device 0 becomes "0000:18:00.0", 12 characters, so 13 bytes with the terminator are needed for
// the full text; snprintf cuts it short in a smaller buffer but still terminates it. len must be
// positive, since a negative one would turn into a huge size_t. cudaDeviceGetByPCIBusId relies on
// the colon after the domain.
void pci_bus_id(int ordinal, char* out, int len) {
  std::snprintf(out, static_cast<size_t>(len), "%04x:%02x:%02x.0", 0, pci_bus(ordinal), 0);
}

int current_device() { return t_current_device; }

// Stores the ordinal unchecked. cudaSetDevice validates it first, and that matters because
// current_device() is used directly as an index into the per-device settings arrays.
void set_current_device(int ordinal) { t_current_device = ordinal; }

}  // namespace emu::rt
