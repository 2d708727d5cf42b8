// Reading the fat binaries nvcc embeds in host objects, and choosing the PTX image a
// device of a given compute capability can run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emu::rt {

constexpr uint32_t kFatbinWrapperMagic = 0x466243B1;
constexpr uint32_t kFatbinDataMagic = 0xBA55ED50;

enum class ImageKind : uint16_t { Ptx = 1, Elf = 2 };

struct FatbinImage {
  uint16_t kind = 0;
  uint32_t arch = 0;         // e.g. 90 for sm_90a and compute_90a
  bool compressed = false;   // payload starts with the zstd magic
  std::string_view payload;  // PTX text without its NUL padding, or the raw ELF
};

// Parses the wrapper handed to __cudaRegisterFatBinary. On failure returns false and
// describes the problem in *error.
bool parse_fatbinary(const void* wrapper, std::vector<FatbinImage>* images, std::string* error);

// The architecture a PTX text declares in .target: 90 and arch_specific for "sm_90a".
struct PtxTarget {
  uint32_t arch = 0;
  bool arch_specific = false;  // an "a" target runs only on exactly that capability
  bool family_specific = false;  // an "f" target runs on the same major, same or newer minor
};
bool read_ptx_target(std::string_view ptx, PtxTarget* target);

enum class ImageChoice { Usable, OnlyCompressed, None };

// Picks the newest uncompressed PTX image that a device of capability cc (major * 10 +
// minor) can run. Reports OnlyCompressed when a compressed PTX image would have fit.
ImageChoice choose_ptx(const std::vector<FatbinImage>& images, uint32_t cc, const FatbinImage** out);

}  // namespace emu::rt
