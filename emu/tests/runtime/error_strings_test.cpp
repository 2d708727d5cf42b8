// cudaGetErrorName / cudaGetErrorString and the per-thread last error.
#include <dlfcn.h>

#include <thread>

#include "test_support.h"

namespace {

// Checks the names and texts of error codes and how the last error is kept. A short table pins
// well-known codes, and a broader test compares a whole range of codes with real runtime libraries
// when some are installed. The last-error tests first read the error once to clear what earlier
// tests left, then provoke failures and watch which code is kept, which thread sees it and when it
// goes away.
TEST(ErrorStrings, KnownCodes) {
  const struct {
    cudaError_t code;
    const char* name;
    const char* text;
  } cases[] = {
      {cudaSuccess, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
      {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
      {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
       "no kernel image is available for execution on the device"},
      {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
      {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
      {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
      {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
  }
}

TEST(ErrorStrings, UnknownCodeAnswersLikeTheRealRuntime) {
  EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(123456)), "unrecognized error code");
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(123456)), "unrecognized error code");
}

// Every code from 0 to 1100 (and the API failure base) against the real libraries, which
// answer these two calls without a driver. The first library is the one the process would
// load (the table is generated from it) and must match exactly; an older toolkit copy must
// agree on every code it knows.
TEST(ErrorStrings, MatchTheRealRuntimeForEveryCode) {
  std::vector<std::string> libs = emu_test::real_runtime_libraries();
  if (libs.empty()) GTEST_SKIP() << "no real libcudart.so.13 to compare with";
  for (size_t i = 0; i < libs.size(); ++i) {
    const std::string& path = libs[i];
    const bool exact = i == 0;
    // RTLD_LOCAL keeps the real library's symbols out of the global scope, where they could
    // satisfy later lookups meant for the emulated runtime.
    void* real = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(real, nullptr) << dlerror();
    using Fn = const char* (*)(cudaError_t);
    auto real_name = reinterpret_cast<Fn>(dlsym(real, "cudaGetErrorName"));
    auto real_text = reinterpret_cast<Fn>(dlsym(real, "cudaGetErrorString"));
    ASSERT_TRUE(real_name && real_text);
    // Guards against comparing the emulated runtime with itself: if dlsym had returned the
    // function already linked in, every comparison below would pass without proving anything.
    ASSERT_NE(reinterpret_cast<void*>(real_text), reinterpret_cast<void*>(&cudaGetErrorString));
    std::vector<int> codes;
    for (int c = 0; c <= 1100; ++c) codes.push_back(c);
    codes.push_back(cudaErrorApiFailureBase);
    for (int c : codes) {
      auto code = static_cast<cudaError_t>(c);
      // An older copy answers with the fallback text for codes added after it. Those are skipped,
      // but only for libraries after the first.
      if (!exact && std::string(real_name(code)) == "unrecognized error code") continue;
      EXPECT_STREQ(cudaGetErrorName(code), real_name(code)) << path << " code " << c;
      EXPECT_STREQ(cudaGetErrorString(code), real_text(code)) << path << " code " << c;
    }
    // The strings returned by the real functions belong to the library, so it may be closed only
    // after the last comparison.
    dlclose(real);
  }
}

TEST(LastError, IsPerThreadAndClearedByGet) {
  cudaGetLastError();
  int count = 0;
  EXPECT_EQ(cudaSetDevice(99), cudaErrorInvalidDevice);
  // The failure above happened on the main thread, so a new thread must start with no error.
  std::thread other([] { EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "another thread's error leaked"; });
  other.join();
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice) << "a successful call must not clear it";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // The second read shows that the first one reset the error, which the peek before it did not.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(LastError, LaterFailureReplacesEarlier) {
  cudaGetLastError();
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  // Kind 17 is not a copy direction. The pointers are null as well, so this also fixes which
  // problem is reported: the direction, not the pointers.
  EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 4, static_cast<cudaMemcpyKind>(17)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
}

}  // namespace
