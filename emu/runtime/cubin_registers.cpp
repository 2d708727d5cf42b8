/*
 * Walks a 64-bit little-endian ELF image held in memory and builds a map from kernel symbol name
 * to register count. One pass over the section headers finds the .nv.info attributes and the
 * symbol table with its string table; a second loop then decodes the attributes and resolves
 * symbol indices to names. A header or table that fails a check gives an empty map.
 */
#include "cubin_registers.h"

#include <cstring>

namespace emu::rt {
namespace {

constexpr uint16_t kMachineCuda = 190;
constexpr uint32_t kSymtab = 2;
constexpr uint8_t kFormatSizedValue = 4;  // attribute with a u16 payload size
constexpr uint8_t kAttrRegCount = 0x2f;   // payload: symbol index, register count

template <class T>
bool read(std::string_view d, uint64_t off, T* v) {
  // Subtracting only once off is known to fit avoids the wrap that off + sizeof(T) could have for
  // a huge offset; memcpy copes with unaligned fields.
  if (off > d.size() || sizeof(T) > d.size() - off) return false;
  std::memcpy(v, d.data() + off, sizeof(T));
  return true;
}

struct Section {
  uint32_t name = 0, type = 0, link = 0;
  uint64_t offset = 0, size = 0, entsize = 0;
};

// Picks fields by their ELF64 section header offsets. The last one is 8 bytes at 56, which is why
// the caller demands an entry size of at least 64.
bool section(std::string_view d, uint64_t shoff, uint16_t entsize, uint32_t i, Section* s) {
  const uint64_t base = shoff + static_cast<uint64_t>(i) * entsize;
  return read(d, base + 0, &s->name) && read(d, base + 4, &s->type) && read(d, base + 24, &s->offset) &&
         read(d, base + 32, &s->size) && read(d, base + 40, &s->link) && read(d, base + 56, &s->entsize);
}

// Sections without file data (shared-memory reservations) may claim any size.
bool in_file(std::string_view d, const Section& s) { return s.offset <= d.size() && s.size <= d.size() - s.offset; }

std::string_view c_string(std::string_view d, uint64_t off) {
  if (off >= d.size()) return {};
  const size_t end = d.find('\0', off);
  return end == std::string_view::npos ? std::string_view{} : d.substr(off, end - off);
}

}  // namespace

std::unordered_map<std::string, uint32_t> cubin_register_counts(std::string_view d) {
  std::unordered_map<std::string, uint32_t> out;
  uint16_t machine = 0, shentsize = 0, shnum = 0, shstrndx = 0;
  uint64_t shoff = 0;
  if (d.size() < 64 || d.substr(0, 4) != "\x7f" "ELF" || d[4] != 2 || d[5] != 1) return out;
  if (!read(d, 0x12, &machine) || machine != kMachineCuda || !read(d, 0x28, &shoff) ||
      !read(d, 0x3a, &shentsize) || !read(d, 0x3c, &shnum) || !read(d, 0x3e, &shstrndx) || shentsize < 64)
    return out;
  Section names, info, symtab, symstr;
  if (!section(d, shoff, shentsize, shstrndx, &names) || !in_file(d, names)) return out;
  bool have_info = false, have_symtab = false;
  for (uint32_t i = 0; i < shnum; ++i) {
    Section s;
    if (!section(d, shoff, shentsize, i, &s)) return out;
    if (c_string(d, names.offset + s.name) == ".nv.info") {
      info = s;
      have_info = true;
    } else if (s.type == kSymtab) {
      symtab = s;
      have_symtab = section(d, shoff, shentsize, s.link, &symstr);
    }
  }
  if (!have_info || !have_symtab || symtab.entsize < 24 || !in_file(d, info) || !in_file(d, symtab) ||
      !in_file(d, symstr))
    return out;
  for (uint64_t p = info.offset; p + 4 <= info.offset + info.size;) {
    uint8_t format = static_cast<uint8_t>(d[p]), attr = static_cast<uint8_t>(d[p + 1]);
    uint16_t size = 0;
    read(d, p + 2, &size);
    // Other formats have no payload after the header as this loop treats them, so 4 bytes are
    // skipped.
    if (format != kFormatSizedValue) {
      p += 4;
      continue;
    }
    uint32_t sym = 0, regs = 0;
    if (attr == kAttrRegCount && size >= 8 && read(d, p + 4, &sym) && read(d, p + 8, &regs)) {
      uint32_t name = 0;
      const uint64_t entry = symtab.offset + static_cast<uint64_t>(sym) * symtab.entsize;
      // Only the 4-byte name offset is read, but the whole 24-byte symbol must lie in the table.
      if (entry + 24 <= symtab.offset + symtab.size && read(d, entry, &name)) {
        std::string_view n = c_string(d, symstr.offset + name);
        if (!n.empty()) out[std::string(n)] = regs;
      }
    }
    // An entry with an 8-byte payload takes 4 + 8 = 12 bytes.
    p += 4 + size;
  }
  return out;
}

}  // namespace emu::rt
