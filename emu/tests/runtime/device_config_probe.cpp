// Checks what the runtime reports against the expected device count, capability and SM
// count given on the command line; the settings come from the environment of the run.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>

// Compares what the runtime reports with four expected numbers and turns the outcome into an exit
// status: 0 when everything matches, 1 after a mismatch, 2 for a wrong argument count. Mismatches
// are printed and counted instead of ending the run, so one run lists them together. Each expected
// device is asked through the property struct and through single attributes, and then the ordinal
// just past the end must be refused.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s count cc_major cc_minor sm_count\n", argv[0]);
    return 2;
  }
  const int want_count = std::atoi(argv[1]), want_major = std::atoi(argv[2]);
  const int want_minor = std::atoi(argv[3]), want_sms = std::atoi(argv[4]);
  int failures = 0;
  auto check = [&](const char* what, long got, long want) {
    if (got != want) {
      std::fprintf(stderr, "%s: got %ld, expected %ld\n", what, got, want);
      ++failures;
    }
  };
  int count = -1;
  cudaError_t e = cudaGetDeviceCount(&count);
  // With no devices expected the call must fail and still write 0, because count starts at -1 and
  // is compared next.
  check("cudaGetDeviceCount status", e, want_count == 0 ? cudaErrorNoDevice : cudaSuccess);
  check("device count", count, want_count);
  for (int d = 0; d < want_count; ++d) {
    cudaDeviceProp prop;
    check("cudaGetDeviceProperties", cudaGetDeviceProperties(&prop, d), cudaSuccess);
    check("major", prop.major, want_major);
    check("minor", prop.minor, want_minor);
    check("multiProcessorCount", prop.multiProcessorCount, want_sms);
    int v = 0;
    cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, d);
    check("cudaDevAttrMultiProcessorCount", v, want_sms);
    cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMajor, d);
    check("cudaDevAttrComputeCapabilityMajor", v, want_major);
    cudaDeviceGetAttribute(&v, cudaDevAttrComputeCapabilityMinor, d);
    check("cudaDevAttrComputeCapabilityMinor", v, want_minor);
  }
  cudaDeviceProp prop;
  check("properties of the first missing ordinal", cudaGetDeviceProperties(&prop, want_count),
        cudaErrorInvalidDevice);
  // For an expected count of 0 the two calls differ: the property query above answers
  // cudaErrorInvalidDevice, this one cudaErrorNoDevice.
  check("cudaSetDevice on the first missing ordinal", cudaSetDevice(want_count),
        want_count == 0 ? cudaErrorNoDevice : cudaErrorInvalidDevice);
  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
