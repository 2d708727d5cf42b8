// cudaMemcpy* and cudaMemset* entry points, including the per-thread default stream forms.
#include <cuda_runtime_api.h>

#include "api_support.h"
#include "copy_engine.h"

using emu::rt::copy;
using emu::rt::fill;

extern "C" {

// A linear copy is passed as a single row: count serves as both pitches and as the width, and the
// height is 1. The pitch test in checked_copy therefore cannot fail, and a count of 0 succeeds
// once the kind and the stream have passed.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return copy(dst, count, src, count, count, 1, kind, nullptr, false, true);
}
// Differs only in the per_thread flag, which selects the calling thread's default stream for the
// null handle.
cudaError_t cudaMemcpy_ptds(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return copy(dst, count, src, count, count, 1, kind, nullptr, true, true);
}
// With sync false the copy is queued or captured only if the device can address both ranges;
// otherwise checked_copy still runs it before returning. A queued copy reads src later, so both
// buffers must stay valid until then.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy(dst, count, src, count, count, 1, kind, stream, false, false);
}
cudaError_t cudaMemcpyAsync_ptsz(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                 cudaStream_t stream) {
  return copy(dst, count, src, count, count, 1, kind, stream, true, false);
}

// Only width bytes of each row are copied. With a width of 12 and both pitches 16, bytes 0 to 11
// and 16 to 27 are written and 12 to 15 keep their values.
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, enum cudaMemcpyKind kind) {
  return copy(dst, dpitch, src, spitch, width, height, kind, nullptr, false, true);
}
cudaError_t cudaMemcpy2D_ptds(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, enum cudaMemcpyKind kind) {
  return copy(dst, dpitch, src, spitch, width, height, kind, nullptr, true, true);
}
cudaError_t cudaMemcpy2DAsync(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                              size_t height, enum cudaMemcpyKind kind, cudaStream_t stream) {
  return copy(dst, dpitch, src, spitch, width, height, kind, stream, false, false);
}
cudaError_t cudaMemcpy2DAsync_ptsz(void* dst, size_t dpitch, const void* src, size_t spitch,
                                   size_t width, size_t height, enum cudaMemcpyKind kind,
                                   cudaStream_t stream) {
  return copy(dst, dpitch, src, spitch, width, height, kind, stream, true, false);
}

// The device numbers are only validated; the copy itself goes by address. The fixed direction
// makes checked_copy require that the device can address both ranges.
cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice, size_t count) {
  if (!emu::rt::valid_device(dstDevice) || !emu::rt::valid_device(srcDevice)) {
    return emu::rt::fail(cudaErrorInvalidDevice);
  }
  return copy(dst, count, src, count, count, 1, cudaMemcpyDeviceToDevice, nullptr, false, true);
}
cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice, size_t count,
                                cudaStream_t stream) {
  if (!emu::rt::valid_device(dstDevice) || !emu::rt::valid_device(srcDevice)) {
    return emu::rt::fail(cudaErrorInvalidDevice);
  }
  return copy(dst, count, src, count, count, 1, cudaMemcpyDeviceToDevice, stream, false, false);
}

// fill takes no sync flag, so this queues or captures its work just as cudaMemsetAsync does, on
// the default stream.
cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return fill(devPtr, count, value, count, 1, nullptr, false);
}
cudaError_t cudaMemset_ptds(void* devPtr, int value, size_t count) {
  return fill(devPtr, count, value, count, 1, nullptr, true);
}
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return fill(devPtr, count, value, count, 1, stream, false);
}
cudaError_t cudaMemsetAsync_ptsz(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return fill(devPtr, count, value, count, 1, stream, true);
}
// value is written as std::memset does, by its low byte: 0x101 fills with 0x01. The bytes between
// width and pitch are left alone.
cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  return fill(devPtr, pitch, value, width, height, nullptr, false);
}
cudaError_t cudaMemset2D_ptds(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  return fill(devPtr, pitch, value, width, height, nullptr, true);
}
cudaError_t cudaMemset2DAsync(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
  return fill(devPtr, pitch, value, width, height, stream, false);
}
cudaError_t cudaMemset2DAsync_ptsz(void* devPtr, size_t pitch, int value, size_t width, size_t height,
                                   cudaStream_t stream) {
  return fill(devPtr, pitch, value, width, height, stream, true);
}

}  // extern "C"
