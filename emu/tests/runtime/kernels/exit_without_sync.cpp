// Launches a printing kernel and returns from main without synchronising: the output must
// still appear, as the runtime drains the device at exit.
#include <cstdio>

#include "test_kernels.h"

int main() {
  int tag = 99;
  void* args[] = {&tag};
  cudaError_t e = cudaLaunchKernel(test_kernels::say_hello(), dim3(1), dim3(2), args, 0, nullptr);
  if (e != cudaSuccess) {
    std::fprintf(stderr, "launch failed: %s\n", cudaGetErrorString(e));
    return 1;
  }
  return 0;
}
