// Host status checks, the device assertion and launch preconditions.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <cuda_runtime_api.h>

#ifndef __CUDACC_RTC__
#include <c10/util/Exception.h>
#endif

// A failed CUDA call prints one line to stderr and ends the process with status 1.
#define CUDA_CHECK(expr)                                                                   \
  do {                                                                                     \
    const cudaError_t tesso_status_ = (expr);                                              \
    if (tesso_status_ != cudaSuccess) {                                                    \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,                 \
                   cudaGetErrorString(tesso_status_));                                     \
      std::exit(1);                                                                        \
    }                                                                                      \
  } while (0)

#define CUDA_CHECK_LAUNCH() CUDA_CHECK(cudaGetLastError())

// Prints through device printf when the condition is false; the caller decides what follows.
#define DEVICE_ASSERT(cond)                                                                \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);                 \
    }                                                                                      \
  } while (0)

// A launch precondition: refused with a c10::Error whose message is the condition text,
// before anything is enqueued.
#define LAUNCH_REQUIRE(cond) TORCH_CHECK((cond), #cond)
