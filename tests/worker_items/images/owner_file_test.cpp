// The operator's files: whatever the sizes of the writes (a 4-byte header, whole blocks, odd
// tails), the committed file holds exactly the bytes written, in order; an uncommitted one is
// never left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include "tests/support/temp_dir.h"
#include "worker/items/owner_file.h"

namespace kestrum::testing {
namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OwnerFile, CommittedFileHoldsEveryWriteInOrder) {
  const std::vector<std::vector<std::size_t>> cases{
      {4, 65536, 65536, 512},     // an image: header, blocks, a short last block
      {4},                         // a header alone
      {4095, 1, 4096, 4097},       // writes that end just short of, on and past a page
      {0, 3, 0, 70000, 1},         // empty writes among others
      {1 << 20},                   // one large write
  };
  TempDir dir("kestrum-owner-file");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::string path = dir.File("out" + std::to_string(c) + ".img");
    std::vector<uint8_t> expected;
    OwnerFile f;
    std::string why;
    ASSERT_TRUE(f.Create(path, &why)) << why;
    uint8_t next = 1;
    for (const std::size_t n : cases[c]) {
      std::vector<uint8_t> chunk(n);
      for (uint8_t& b : chunk) b = next = static_cast<uint8_t>(next * 13 + 7);
      ASSERT_TRUE(f.Write(chunk));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "in place before it is complete";
    ASSERT_TRUE(f.Commit(&why)) << why;
    EXPECT_EQ(ReadAll(path), expected);
  }
  // Only the committed files are there: no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(cases.size()));
}

TEST(OwnerFile, AnUncommittedFileLeavesNothing) {
  TempDir dir("kestrum-owner-file");
  {
    OwnerFile f;
    std::string why;
    ASSERT_TRUE(f.Create(dir.File("never.img"), &why)) << why;
    ASSERT_TRUE(f.Write(std::vector<uint8_t>(5000, 0x5A)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
}  // namespace kestrum::testing
