#include "error_state.h"

#include <atomic>

#include "device_model.h"

namespace emu::rt {
namespace {

thread_local cudaError_t t_last_error = cudaSuccess;
std::atomic<int> g_sticky[kMaxDevices];

}  // namespace

cudaError_t record_error(cudaError_t code) {
  if (code != cudaSuccess) t_last_error = code;
  return code;
}

cudaError_t last_error(bool take) {
  cudaError_t code = t_last_error;
  if (take) t_last_error = cudaSuccess;
  if (code == cudaSuccess) code = sticky_error(current_device());
  return code;
}

cudaError_t swap_last_error(cudaError_t code) {
  cudaError_t old = t_last_error;
  t_last_error = code;
  return old;
}

cudaError_t sticky_error(int device) {
  if (device < 0 || device >= kMaxDevices) return cudaSuccess;
  return static_cast<cudaError_t>(g_sticky[device].load(std::memory_order_acquire));
}

void set_sticky_error(int device, cudaError_t code) {
  if (device < 0 || device >= kMaxDevices) return;
  int expected = cudaSuccess;
  g_sticky[device].compare_exchange_strong(expected, code, std::memory_order_acq_rel);
}

void clear_sticky_error(int device) {
  if (device < 0 || device >= kMaxDevices) return;
  g_sticky[device].store(cudaSuccess, std::memory_order_release);
}

}  // namespace emu::rt
