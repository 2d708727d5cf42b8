#include "timing/issue_trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace emu::ptx::timing {

void IssueTrace::begin(const Program& prog, const std::string& kernel, uint64_t linear) {
  prog_ = nullptr;
  const char* path = std::getenv("HOPPER_EMU_TRACE");
  if (!path || !*path) return;
  const char* block = std::getenv("HOPPER_EMU_TRACE_BLOCK");
  const uint64_t traced = block && *block ? std::strtoull(block, nullptr, 10) : 0;
  if (linear != traced) return;
  prog_ = &prog;
  path_ = path;
  lines_ = "# " + kernel + " block " + std::to_string(linear) + "\n";
}

void IssueTrace::record(uint32_t warp, uint64_t ready, uint64_t issue, const Inst& in) {
  char head[96];
  std::snprintf(head, sizeof head, "%u %llu %llu %u ", warp, static_cast<unsigned long long>(ready),
                static_cast<unsigned long long>(issue), in.line);
  lines_ += head;
  lines_ += prog_->texts[in.text];
  lines_ += '\n';
}

void IssueTrace::end() {
  if (!prog_) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
    std::fwrite(lines_.data(), 1, lines_.size(), f);
    std::fclose(f);
  }
  prog_ = nullptr;
  lines_.clear();
}

}  // namespace emu::ptx::timing
