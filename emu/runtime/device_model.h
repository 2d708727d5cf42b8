// The emulated devices: how many there are, what each reports (an H800 SXM5 unless the
// environment overrides the count, the SM count or the compute capability) and which
// device is current on each host thread.
//
// Environment: HOPPER_EMU_DEVICE_COUNT (default 1), HOPPER_EMU_SM_COUNT (default 132),
// HOPPER_EMU_CC (default "9.0", e.g. "8.0", "9.1", "10.0"); the launch checks
// HOPPER_EMU_RACECHECK=1, HOPPER_EMU_INITCHECK=1 and HOPPER_EMU_SCHEDULE_SEED=N.
#pragma once

#include <driver_types.h>

#include <cstddef>

#include "emu/engine.h"

namespace emu::rt {

constexpr int kMaxDevices = 64;

struct DeviceConfig {
  int device_count = 1;
  int sm_count = 132;
  int cc_major = 9;
  int cc_minor = 0;
  emu::LaunchChecks checks;  // applied to every launch
};

// Read from the environment once, at first use. A malformed variable is reported on
// stderr and its default is kept.
const DeviceConfig& device_config();
int device_count();
bool valid_device(int ordinal);

// H800 SXM5 figures every device reports.
constexpr size_t kTotalGlobalMem = size_t{80} << 30;
constexpr size_t kSharedPerBlock = 49152;
constexpr size_t kSharedPerBlockOptin = 232448;
constexpr size_t kSharedPerSm = 233472;
constexpr size_t kReservedSharedPerBlock = 1024;
constexpr int kRegistersPerBlock = 65536;
constexpr int kRegistersPerSm = 65536;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxThreadsPerSm = 2048;
constexpr int kMaxBlocksPerSm = 32;
constexpr int kWarpSize = 32;
constexpr int kMaxBlockDim[3] = {1024, 1024, 64};
constexpr int kMaxGridDim[3] = {2147483647, 65535, 65535};
constexpr int kClockRateKhz = 1980000;
constexpr int kMemoryClockRateKhz = 2619000;

emu::DeviceSpec device_spec(int ordinal);
void fill_properties(int ordinal, cudaDeviceProp* prop);
// cudaErrorInvalidValue for an attribute this runtime does not know.
cudaError_t device_attribute(int ordinal, cudaDeviceAttr attr, int* value);
// "0000:xx:00.0" as cudaDeviceGetPCIBusId writes it.
void pci_bus_id(int ordinal, char* out, int len);

int current_device();
void set_current_device(int ordinal);

}  // namespace emu::rt
