// The one mapping of the shared pin-header file: which files it takes, which
// it refuses, and that a refused file is left exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pinHeaderFile.h"

namespace {

// The constructor makes only a new directory: the file stays absent until write() or map() creates
// it, which the "absent" case relies on. The destructor unlinks the file first because rmdir
// removes only an empty directory.
struct TempFile {
  std::string dir;
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/pinheaderXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/pins";
  }
  ~TempFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void write(const std::vector<uint8_t> &bytes) const {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ASSERT_ returns from the function, so it fits only one that returns void; read() and map()
    // return values and use EXPECT_ instead.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
  }
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> bytes(4096);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ssize_t n = ::read(fd, bytes.data(), bytes.size());
    close(fd);
    // Trimming to the count read makes comparisons cover length as well as content; a failed read
    // gives an empty vector.
    bytes.resize(n < 0 ? 0 : (size_t)n);
    return bytes;
  }
  PinHeaderFile *map() const {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    PinHeaderFile *file = pinHeaderFileMap(fd, "test", path.c_str());
    // The tests use the mapping after this close, so it must not depend on the descriptor. A
    // non-null result is the caller's to release with pinHeaderFileUnmap.
    close(fd);
    return file;
  }
};

std::vector<uint8_t> header(uint32_t magic, uint32_t portB) {
  PinHeaderFile file = {};
  file.magic = magic;
  file.ports[1] = portB;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&file);
  return std::vector<uint8_t>(p, p + sizeof file);
}

struct Accepted {
  const char *what;
  bool exists;
  std::vector<uint8_t> before;
  uint32_t portB;  // what port B holds once mapped
};

TEST(PinHeaderFile, FreshOrValidFilesAreMappedWithTheMagicInPlace) {
  const Accepted cases[] = {
      {"absent", false, {}, 0},
      {"empty (made by the other side)", true, {}, 0},
      {"zero-filled header (the other side has not set the magic yet)", true, header(0, 0x00010001u), 0x00010001u},
      {"a header with its magic", true, header(PIN_HEADER_MAGIC, 0x00200020u), 0x00200020u},
  };
  for (const Accepted &c : cases) {
    SCOPED_TRACE(c.what);
    TempFile tmp;
    if (c.exists) {
      tmp.write(c.before);
    }
    PinHeaderFile *file = tmp.map();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->magic, PIN_HEADER_MAGIC);
    EXPECT_EQ(file->ports[1], c.portB);
    pinHeaderFileUnmap(file);
    // Read back after unmapping: the magic must have reached the file, and an absent or empty file
    // must have grown to a full header.
    EXPECT_EQ(tmp.read(), header(PIN_HEADER_MAGIC, c.portB));
  }
}

TEST(PinHeaderFile, AnythingElseIsRefusedAndLeftUntouched) {
  // One byte beyond an otherwise valid header, so length alone has to cause the refusal.
  std::vector<uint8_t> longer = header(PIN_HEADER_MAGIC, 0);
  longer.push_back(0);
  const std::pair<const char *, std::vector<uint8_t>> cases[] = {
      {"too short", {'a', 'b', 'c'}},
      {"too long", longer},
      {"another magic", header(0x12345678u, 0x00010001u)},
      {"the magic byte-swapped", header(0x50494e48u, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    TempFile tmp;
    tmp.write(c.second);
    EXPECT_EQ(tmp.map(), nullptr);
    EXPECT_EQ(tmp.read(), c.second);
  }
}

TEST(PinHeaderFile, WordsCarryTheDrivenMaskAndOnlyDrivenLevels) {
  // Bit 0 is driven low, bit 4 driven high, and bit 8 high but not driven: 0x0011 & 0x0110 leaves
  // 0x0010.
  uint32_t word = pinHeaderWord(0x0011, 0x0110);
  EXPECT_EQ(pinHeaderDriven(word), 0x0011);
  EXPECT_EQ(pinHeaderLevel(word), 0x0010);  // a level without a drive is dropped
}

}  // namespace
