#include "isa/device_printf.h"

#include <cstdio>
#include <cstring>

#include "exec/memory.h"

namespace emu::ptx {
namespace {

bool read_bytes(ExecCtx& x, int lane, uint64_t addr, void* dst, uint32_t n) {
  Access a = translate(x, Space::Generic, addr, n, false, lane, 1);
  if (!a.ptr) return false;
  std::memcpy(dst, a.ptr, n);
  return true;
}

// Reads a NUL-terminated string; for %s a bad pointer prints a marker instead of faulting.
bool read_string(ExecCtx& x, int lane, uint64_t addr, std::string* s, bool fault_on_error) {
  s->clear();
  for (uint32_t i = 0; i < (1u << 20); ++i) {
    char c;
    if (!fault_on_error) {
      // Probe without leaving a fault behind.
      Block& b = *x.blk;
      FaultKind saved = b.fault;
      std::string rep = b.report;
      bool ok = read_bytes(x, lane, addr + i, &c, 1);
      b.fault = saved;
      b.report = rep;
      if (!ok) return false;
    } else if (!read_bytes(x, lane, addr + i, &c, 1)) {
      return false;
    }
    if (!c) return true;
    *s += c;
  }
  return true;
}

}  // namespace

int device_printf(ExecCtx& x, int lane, uint64_t fmt_addr, uint64_t args, std::string* out) {
  std::string fmt;
  if (!read_string(x, lane, fmt_addr, &fmt, true)) return -1;
  uint64_t off = 0;
  int count = 0;
  auto take = [&](uint32_t size, void* dst) -> bool {
    off = (off + size - 1) / size * size;
    if (!args) return false;
    if (!read_bytes(x, lane, args + off, dst, size)) return false;
    off += size;
    ++count;
    return true;
  };
  std::string& o = *out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      o += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      o += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision][length]conv
    size_t j = i + 1;
    std::string spec = "%";
    while (j < fmt.size() && std::strchr("-+ #0", fmt[j])) spec += fmt[j++];
    while (j < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[j])) || fmt[j] == '*')) spec += fmt[j++];
    if (j < fmt.size() && fmt[j] == '.') {
      spec += fmt[j++];
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) spec += fmt[j++];
    }
    int longs = 0;
    bool half = false;
    while (j < fmt.size() && std::strchr("hlLqjzt", fmt[j])) {
      if (fmt[j] == 'l' || fmt[j] == 'L' || fmt[j] == 'q' || fmt[j] == 'j' || fmt[j] == 'z' || fmt[j] == 't') ++longs;
      if (fmt[j] == 'h') half = true;
      ++j;
    }
    if (j >= fmt.size()) {
      o += fmt.substr(i);
      break;
    }
    char conv = fmt[j];
    if (spec.find('*') != std::string::npos) {
      // Width or precision from an argument: read it and substitute.
      std::string fixed;
      for (char sc : spec) {
        if (sc == '*') {
          int32_t v = 0;
          if (!take(4, &v)) return -1;
          fixed += std::to_string(v);
        } else {
          fixed += sc;
        }
      }
      spec = fixed;
    }
    char buf[512];
    switch (conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
        uint64_t v = 0;
        if (longs) {
          if (!take(8, &v)) return -1;
          std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(), static_cast<unsigned long long>(v));
        } else {
          uint32_t w = 0;
          if (!take(4, &w)) return -1;
          std::string s = spec + (half ? "h" : "") + conv;
          if (conv == 'd' || conv == 'i') std::snprintf(buf, sizeof buf, s.c_str(), static_cast<int>(w));
          else std::snprintf(buf, sizeof buf, s.c_str(), w);
        }
        o += buf;
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
        double d = 0;
        if (!take(8, &d)) return -1;
        std::snprintf(buf, sizeof buf, (spec + conv).c_str(), d);
        o += buf;
        break;
      }
      case 's': {
        uint64_t p = 0;
        if (!take(8, &p)) return -1;
        std::string s;
        if (!p) s = "(null)";
        else if (!read_string(x, lane, p, &s, false)) s = "<invalid string pointer>";
        std::vector<char> big(s.size() + 512);
        std::snprintf(big.data(), big.size(), (spec + "s").c_str(), s.c_str());
        o += big.data();
        break;
      }
      case 'p': {
        uint64_t p = 0;
        if (!take(8, &p)) return -1;
        std::snprintf(buf, sizeof buf, (spec + "p").c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(p)));
        o += buf;
        break;
      }
      default:
        o += fmt.substr(i, j - i + 1);
        break;
    }
    i = j;
  }
  return count;
}

}  // namespace emu::ptx
