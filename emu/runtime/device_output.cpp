#include "device_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace emu::rt {
namespace {

struct Buffer {
  std::mutex mu;
  std::string pending;
};

Buffer& buffer() {
  static Buffer* b = new Buffer;
  return *b;
}

}  // namespace

void append_device_output(const std::string& text) {
  if (text.empty()) return;
  // Output still buffered when the process ends is written then, as context teardown does.
  static const int registered = std::atexit([] { flush_device_output(); });
  (void)registered;
  Buffer& b = buffer();
  std::lock_guard<std::mutex> lock(b.mu);
  b.pending += text;
}

void flush_device_output() {
  Buffer& b = buffer();
  std::string out;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    out.swap(b.pending);
  }
  if (out.empty()) return;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace emu::rt
