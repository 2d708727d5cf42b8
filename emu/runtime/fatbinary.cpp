#include "fatbinary.h"

#include <cstring>

namespace emu::rt {
namespace {

struct Wrapper {
  int32_t magic;
  int32_t version;
  const void* data;
  void* filename_or_fatbins;
};

template <typename T>
T read_at(const unsigned char* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof(T));
  return v;
}

constexpr unsigned char kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr size_t kEntryArchOffset = 28;
constexpr size_t kMinEntryHeader = kEntryArchOffset + 4;

bool usable(const PtxTarget& t, uint32_t cc) {
  if (t.arch_specific) return t.arch == cc;
  if (t.family_specific) return t.arch / 10 == cc / 10 && t.arch <= cc;
  return t.arch <= cc;
}

}  // namespace

bool parse_fatbinary(const void* wrapper, std::vector<FatbinImage>* images, std::string* error) {
  images->clear();
  if (wrapper == nullptr) {
    *error = "null fat binary";
    return false;
  }
  Wrapper w;
  std::memcpy(&w, wrapper, sizeof(w));
  if (static_cast<uint32_t>(w.magic) != kFatbinWrapperMagic) {
    *error = "fat binary wrapper has a bad magic number";
    return false;
  }
  const auto* data = static_cast<const unsigned char*>(w.data);
  if (data == nullptr || read_at<uint32_t>(data, 0) != kFatbinDataMagic) {
    *error = "fat binary data has a bad magic number";
    return false;
  }
  const uint16_t header_size = read_at<uint16_t>(data, 6);
  const uint64_t entries_size = read_at<uint64_t>(data, 8);
  const unsigned char* p = data + header_size;
  const unsigned char* end = p + entries_size;
  while (p < end) {
    if (static_cast<size_t>(end - p) < kMinEntryHeader) {
      *error = "truncated fat binary entry header";
      return false;
    }
    FatbinImage img;
    img.kind = read_at<uint16_t>(p, 0);
    const uint32_t entry_header = read_at<uint32_t>(p, 4);
    const uint64_t payload_size = read_at<uint64_t>(p, 8);
    img.arch = read_at<uint32_t>(p, kEntryArchOffset);
    if (entry_header < kMinEntryHeader || payload_size > static_cast<uint64_t>(end - p) - entry_header) {
      *error = "fat binary entry overruns its container";
      return false;
    }
    const char* payload = reinterpret_cast<const char*>(p + entry_header);
    img.compressed = payload_size >= 4 && std::memcmp(payload, kZstdMagic, 4) == 0;
    size_t len = payload_size;
    if (img.kind == static_cast<uint16_t>(ImageKind::Ptx) && !img.compressed) {
      len = strnlen(payload, payload_size);
    }
    img.payload = std::string_view(payload, len);
    images->push_back(img);
    p += entry_header + payload_size;
  }
  return true;
}

bool read_ptx_target(std::string_view ptx, PtxTarget* target) {
  size_t pos = ptx.find(".target");
  if (pos == std::string_view::npos) return false;
  pos = ptx.find("sm_", pos);
  if (pos == std::string_view::npos) return false;
  pos += 3;
  uint32_t arch = 0;
  size_t digits = 0;
  while (pos < ptx.size() && ptx[pos] >= '0' && ptx[pos] <= '9') {
    arch = arch * 10 + static_cast<uint32_t>(ptx[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  target->arch = arch;
  target->arch_specific = pos < ptx.size() && ptx[pos] == 'a';
  target->family_specific = pos < ptx.size() && ptx[pos] == 'f';
  return true;
}

ImageChoice choose_ptx(const std::vector<FatbinImage>& images, uint32_t cc, const FatbinImage** out) {
  const FatbinImage* best = nullptr;
  uint32_t best_arch = 0;
  bool compressed_fit = false;
  for (const FatbinImage& img : images) {
    if (img.kind != static_cast<uint16_t>(ImageKind::Ptx)) continue;
    if (img.compressed) {
      // The target line cannot be read without decompressing; judge by the entry's arch.
      if (img.arch <= cc) compressed_fit = true;
      continue;
    }
    PtxTarget t;
    if (!read_ptx_target(img.payload, &t) || !usable(t, cc)) continue;
    if (best == nullptr || t.arch > best_arch) {
      best = &img;
      best_arch = t.arch;
    }
  }
  *out = best;
  if (best != nullptr) return ImageChoice::Usable;
  return compressed_fit ? ImageChoice::OnlyCompressed : ImageChoice::None;
}

}  // namespace emu::rt
