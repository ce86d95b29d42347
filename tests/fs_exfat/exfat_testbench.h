// Test bench for the exFAT engine: a sector device over an image file with counters and fault
// injection, images made by mkfs.exfat, and the command runner the oracle tests use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/exfat/exfat_files.h"
#include "fs/exfat/exfat_volume.h"
#include "tests/support/temp_dir.h"

namespace kestrum::exfat::test {

class ImageIo : public SectorIo {
 public:
  explicit ImageIo(const std::string& path);
  ~ImageIo() override;
  bool Read(uint32_t lba, uint32_t count, uint8_t* buffer) override;
  bool Write(uint32_t lba, uint32_t count, const uint8_t* buffer) override;

  uint64_t reads = 0, writes = 0, sectorsRead = 0, sectorsWritten = 0;
  int failWriteAfter = -1;  // writes that succeed before every further one fails; -1 never
  int failReadAfter = -1;
  uint64_t sectorCount = 0;  // the image's size in sectors; transfers past it fail

 private:
  int fd_ = -1;
};

// Runs a shell command; returns its exit status and fills output with stdout and stderr.
int RunCommand(const std::string& command, std::string* output = nullptr);
bool HaveTool(const std::string& name);

// A fresh directory under the build's temporary area, removed by the destructor.
struct TempDir : kestrum::testing::TempDir {
  TempDir();
};

// mkfs.exfat on a sparse file of the given size; cluster size in bytes (0: mkfs's choice).
bool MakeExFat(const std::string& path, uint64_t bytes, uint32_t clusterBytes, const std::string& extra = "");

// A mounted volume over an image file, behind an MBR or not.
struct Mounted {
  explicit Mounted(const std::string& path, uint32_t partitionStart = 0);
  std::unique_ptr<ImageIo> io;
  std::unique_ptr<ExFatVolume> volume;
  std::unique_ptr<ExFatFiles> files;
  MountError error = MountError::kIoError;
  bool ok() const { return error == MountError::kOk; }
};

// Writes a whole file through the engine (CREATE_ALWAYS, one WriteFile per chunk, close).
bool PutFile(ExFatFiles& files, const std::u16string& path, const std::vector<uint8_t>& data,
             size_t chunk = 1 << 20);
bool GetFile(ExFatFiles& files, const std::u16string& path, std::vector<uint8_t>* data);
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed);
std::string ReadHostFile(const std::string& path);

// The leak check: clusters used in the bitmap against the clusters of every file and
// directory reachable from the root (bitmap, up-case table and root included). Returns the
// difference (used - owned); a cluster owned twice or owned while free makes it fail.
struct Accounting {
  uint64_t usedInBitmap = 0;
  uint64_t owned = 0;
  uint64_t ownedTwice = 0;
  uint64_t ownedButFree = 0;
};
Accounting CountClusters(ImageIo& io, uint32_t partitionStart = 0);

// What exfat-fuse, a second reader, makes of an image: it is mounted read-only from a loop device
// in a mount namespace of its own, every folder is listed and every file read. The mount lives
// only in that namespace and the loop device clears itself on its last close, so nothing is left
// behind however the test ends (the daemon dies with the test, SIGKILL included).
struct FuseView {
  bool ran = false;      // false: the machine cannot mount (no root, no /dev/fuse, no exfat-fuse)
  std::string why;       // why it did not run
  bool mounted = false;
  std::string errors;    // what exfat-fuse or the listing reported; empty when every folder listed
  // "/path" -> "D" for a folder, "F <size> <md5>" for a file.
  std::map<std::string, std::string> entries;
};
FuseView ViewWithExFatFuse(const std::string& image, const std::string& scratchDir);

}  // namespace kestrum::exfat::test
