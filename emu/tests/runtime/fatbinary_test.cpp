// Reading fat binaries and choosing the PTX image a device can run.
#include "fatbinary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using emu::rt::FatbinImage;
using emu::rt::ImageChoice;

// Builds small fat binaries in memory, parses them and checks which PTX image is chosen for a
// device. An Entry describes one image, and FatBinary serialises a list of them behind a wrapper
// struct that is handed to parse_fatbinary. The resulting images then go to choose_ptx together
// with a compute capability. Malformed input is made by patching bytes of a valid container.
struct Entry {
  uint16_t kind;
  uint32_t arch;
  std::string payload;
};

// Lays out a fat binary the way nvcc does: a 16-byte container header, then entries with a
// 64-byte header each (kind, version, header size, payload size; arch at byte 28).
class FatBinary {
 public:
  explicit FatBinary(const std::vector<Entry>& entries) {
    std::vector<unsigned char> body;
    for (const Entry& e : entries) {
      // Zeroed first, so header fields not set below read as 0. Nothing in the header marks a
      // payload as compressed; that can only be recognised from the payload.
      unsigned char h[64] = {};
      uint32_t header_size = sizeof(h);
      uint64_t payload_size = e.payload.size();
      uint16_t version = 0x0101;
      std::memcpy(h + 0, &e.kind, 2);
      std::memcpy(h + 2, &version, 2);
      std::memcpy(h + 4, &header_size, 4);
      std::memcpy(h + 8, &payload_size, 8);
      std::memcpy(h + 28, &e.arch, 4);
      body.insert(body.end(), h, h + sizeof(h));
      body.insert(body.end(), e.payload.begin(), e.payload.end());
    }
    uint32_t magic = emu::rt::kFatbinDataMagic;
    uint16_t version = 1, header = 16;
    // The size in the container header counts the entries only, not the 16 header bytes.
    uint64_t size = body.size();
    data_.resize(16);
    std::memcpy(data_.data(), &magic, 4);
    std::memcpy(data_.data() + 4, &version, 2);
    std::memcpy(data_.data() + 6, &header, 2);
    std::memcpy(data_.data() + 8, &size, 8);
    data_.insert(data_.end(), body.begin(), body.end());
    wrapper_.magic = static_cast<int32_t>(emu::rt::kFatbinWrapperMagic);
    wrapper_.version = 1;
    // Taken after the last insert, because growing the vector may move its buffer.
    wrapper_.data = data_.data();
  }
  const void* wrapper() const { return &wrapper_; }
  // Callers may overwrite bytes but must not change the size, since wrapper_ keeps a raw pointer
  // into this buffer.
  std::vector<unsigned char>& data() { return data_; }

 private:
  struct {
    int32_t magic;
    int32_t version;
    const void* data;
    void* unused = nullptr;
  } wrapper_;
  std::vector<unsigned char> data_;
};

// The seven trailing zero bytes imitate padding, which the parser is expected to strip from the
// payload.
std::string ptx(const char* target) {
  return std::string(".version 9.0\n.target ") + target + "\n.address_size 64\n" + std::string(7, '\0');
}
// The length is given explicitly: 4 leading bytes plus 17 characters of text make 21.
const std::string kZstd("\x28\xb5\x2f\xfd compressed bytes", 21);
constexpr uint16_t kPtx = 1, kElf = 2;

TEST(FatBinary, ReadsEntriesAndTrimsPtxPadding) {
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  FatBinary fb({{kElf, 90, "\x7f" "ELF...."}, {kPtx, 90, ptx("sm_90a")}});
  std::vector<FatbinImage> images;
  std::string error;
  ASSERT_TRUE(emu::rt::parse_fatbinary(fb.wrapper(), &images, &error)) << error;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].kind, kElf);
  EXPECT_EQ(images[1].kind, kPtx);
  EXPECT_EQ(images[1].arch, 90u);
  EXPECT_FALSE(images[1].compressed);
  EXPECT_EQ(images[1].payload, ".version 9.0\n.target sm_90a\n.address_size 64\n");
}

TEST(FatBinary, RejectsMalformedContainers) {
  std::vector<FatbinImage> images;
  std::string error;
  FatBinary bad_magic({{kPtx, 90, ptx("sm_90a")}});
  bad_magic.data()[0] ^= 0xff;
  EXPECT_FALSE(emu::rt::parse_fatbinary(bad_magic.wrapper(), &images, &error));
  EXPECT_NE(error, "");
  FatBinary overrun({{kPtx, 90, ptx("sm_90a")}});
  uint64_t huge = 1 << 20;
  // Offset 16 skips the container header and 8 more bytes reach the size field. It now claims
  // 1048576 bytes, far beyond the end of the buffer.
  std::memcpy(overrun.data().data() + 16 + 8, &huge, 8);  // payload size of the first entry
  error.clear();
  EXPECT_FALSE(emu::rt::parse_fatbinary(overrun.wrapper(), &images, &error));
  EXPECT_NE(error, "");
  int32_t not_a_wrapper[8] = {};
  EXPECT_FALSE(emu::rt::parse_fatbinary(not_a_wrapper, &images, &error));
}

TEST(FatBinary, ChoosesAnImageTheDeviceCanRun) {
  const struct {
    const char* what;
    std::vector<Entry> entries;
    // Compute capability as major * 10 + minor. The cases fix three rules: a plain target such as
    // sm_80 runs on 80 and anything newer, a target ending in a runs on exactly its own number,
    // and one ending in f runs on later minors of the same major, so sm_100f suits 103 but not
    // 110.
    uint32_t cc;
    ImageChoice want;
    const char* want_target;  // the .target of the chosen image
  } cases[] = {
      {"sm_90a on 9.0", {{kPtx, 90, ptx("sm_90a")}}, 90, ImageChoice::Usable, "sm_90a"},
      {"sm_90a on 8.0", {{kPtx, 90, ptx("sm_90a")}}, 80, ImageChoice::None, nullptr},
      {"sm_90a on 9.1", {{kPtx, 90, ptx("sm_90a")}}, 91, ImageChoice::None, nullptr},
      {"sm_90a on 10.0", {{kPtx, 90, ptx("sm_90a")}}, 100, ImageChoice::None, nullptr},
      {"sm_80 on 9.0", {{kPtx, 80, ptx("sm_80")}}, 90, ImageChoice::Usable, "sm_80"},
      {"sm_80 on 10.0", {{kPtx, 80, ptx("sm_80")}}, 100, ImageChoice::Usable, "sm_80"},
      {"sm_90 on 8.6", {{kPtx, 90, ptx("sm_90")}}, 86, ImageChoice::None, nullptr},
      {"sm_100f on 10.3", {{kPtx, 100, ptx("sm_100f")}}, 103, ImageChoice::Usable, "sm_100f"},
      {"sm_100f on 11.0", {{kPtx, 100, ptx("sm_100f")}}, 110, ImageChoice::None, nullptr},
      {"ELF only", {{kElf, 90, "\x7f" "ELF"}}, 90, ImageChoice::None, nullptr},
      {"compressed PTX only", {{kElf, 90, "\x7f" "ELF"}, {kPtx, 90, kZstd}}, 90, ImageChoice::OnlyCompressed, nullptr},
      {"newest usable wins", {{kPtx, 80, ptx("sm_80")}, {kPtx, 90, ptx("sm_90a")}}, 90, ImageChoice::Usable, "sm_90a"},
      {"falls back to older", {{kPtx, 80, ptx("sm_80")}, {kPtx, 90, ptx("sm_90a")}}, 86, ImageChoice::Usable, "sm_80"},
      {"plain beats compressed", {{kPtx, 90, kZstd}, {kPtx, 90, ptx("sm_90a")}}, 90, ImageChoice::Usable, "sm_90a"},
  };
  for (const auto& c : cases) {
    FatBinary fb(c.entries);
    std::vector<FatbinImage> images;
    std::string error;
    ASSERT_TRUE(emu::rt::parse_fatbinary(fb.wrapper(), &images, &error)) << c.what << ": " << error;
    const FatbinImage* chosen = nullptr;
    EXPECT_EQ(emu::rt::choose_ptx(images, c.cc, &chosen), c.want) << c.what;
    if (c.want_target) {
      ASSERT_NE(chosen, nullptr) << c.what;
      // The newline ends the match, so a search for sm_90 cannot be satisfied by sm_90a.
      EXPECT_NE(chosen->payload.find(std::string(".target ") + c.want_target + "\n"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(chosen, nullptr) << c.what;
    }
  }
}

}  // namespace
