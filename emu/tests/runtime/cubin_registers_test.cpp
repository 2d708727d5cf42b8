// Register counts read from a CUDA ELF image's .nv.info attributes.
#include "cubin_registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A minimal CUDA ELF: section names, symbol names, two function symbols, a .nv.info section
// with REGCOUNT attributes (and one unsized attribute in between), and a section without file
// data whose claimed size exceeds the file.
std::string tiny_cubin(uint16_t machine = 190) {
  const std::string shstr = std::string("\0.shstrtab\0.strtab\0.symtab\0.nv.info\0.nv.shared.k\0", 51);
  const std::string str = std::string("\0kernel_a\0kernel_b\0", 19);
  std::string sym(24 * 3, '\0');
  auto put32 = [](std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
  put32(sym, 24, 1);   // symbol 1: kernel_a
  put32(sym, 48, 10);  // symbol 2: kernel_b
  std::string info;
  auto attr = [&](uint8_t format, uint8_t a, std::vector<uint32_t> payload) {
    info += static_cast<char>(format);
    info += static_cast<char>(a);
    uint16_t size = static_cast<uint16_t>(payload.size() * 4);
    info.append(reinterpret_cast<const char*>(&size), 2);
    for (uint32_t v : payload) info.append(reinterpret_cast<const char*>(&v), 4);
  };
  attr(4, 0x2f, {1, 168});
  attr(1, 0x0a, {});
  attr(4, 0x11, {1, 0});
  attr(4, 0x2f, {2, 40});
  std::string elf(64, '\0');
  std::memcpy(&elf[0], "\x7f" "ELF", 4);
  elf[4] = 2;
  elf[5] = 1;
  std::memcpy(&elf[0x12], &machine, 2);
  struct Sec {
    uint32_t name, type;
    std::string data;
    uint32_t link;
    uint64_t entsize, size_override;
  };
  std::vector<Sec> secs = {{0, 0, "", 0, 0, 0},          {1, 3, shstr, 0, 0, 0},      {11, 3, str, 0, 0, 0},
                           {19, 2, sym, 2, 24, 0},       {27, 0x70000000, info, 0, 0, 0},
                           {36, 8, "", 0, 0, 1u << 30}};
  std::vector<uint64_t> offsets;
  for (const Sec& s : secs) {
    offsets.push_back(elf.size());
    elf += s.data;
  }
  const uint64_t shoff = elf.size();
  const uint16_t shentsize = 64, shnum = static_cast<uint16_t>(secs.size()), shstrndx = 1;
  std::memcpy(&elf[0x28], &shoff, 8);
  std::memcpy(&elf[0x3a], &shentsize, 2);
  std::memcpy(&elf[0x3c], &shnum, 2);
  std::memcpy(&elf[0x3e], &shstrndx, 2);
  for (size_t i = 0; i < secs.size(); ++i) {
    std::string h(64, '\0');
    const uint64_t size = secs[i].size_override ? secs[i].size_override : secs[i].data.size();
    std::memcpy(&h[0], &secs[i].name, 4);
    std::memcpy(&h[4], &secs[i].type, 4);
    std::memcpy(&h[24], &offsets[i], 8);
    std::memcpy(&h[32], &size, 8);
    std::memcpy(&h[40], &secs[i].link, 4);
    std::memcpy(&h[56], &secs[i].entsize, 8);
    elf += h;
  }
  return elf;
}

TEST(CubinRegisters, ReadsEachKernelsCount) {
  auto regs = emu::rt::cubin_register_counts(tiny_cubin());
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs["kernel_a"], 168u);
  EXPECT_EQ(regs["kernel_b"], 40u);
}

TEST(CubinRegisters, AnythingElseGivesNothing) {
  const std::string good = tiny_cubin();
  EXPECT_TRUE(emu::rt::cubin_register_counts(tiny_cubin(62)).empty()) << "an x86-64 ELF";
  EXPECT_TRUE(emu::rt::cubin_register_counts("").empty());
  EXPECT_TRUE(emu::rt::cubin_register_counts(std::string(200, '\x7f')).empty());
  // Every truncation is read without going out of bounds; none yields a wrong count.
  for (size_t n = 0; n < good.size(); n += 7) {
    auto regs = emu::rt::cubin_register_counts(std::string_view(good).substr(0, n));
    for (auto& [name, count] : regs) EXPECT_TRUE(count == 168 || count == 40) << name << " at length " << n;
  }
}

}  // namespace
