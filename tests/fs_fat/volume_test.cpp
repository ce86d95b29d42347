// The probe, the factory, chunked transfers and handle lifetimes.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::BuildFatFixture;
using testing::FatFixtureShape;
using testing::MountImage;

// Sector count of each transfer, in call order. It outlives a single request, so the test clears
// it before each one.
std::vector<uint32_t> g_counts;
// Stands in for a device: it leaves the buffer alone and succeeds when the byte length equals the
// sector count times 512, so a piece with mismatched lengths fails the whole request.
int CountingRead(uintptr_t, uint32_t, uint32_t count, uint8_t*, uint32_t bytes) {
  g_counts.push_back(count);
  return bytes == count * 512 ? 1 : 0;
}

class ProbeVolume : public CFileSystem {
 public:
  ProbeVolume() { Attach(0, &CountingRead, &CountingRead); }
};

TEST(SectorTransfers, ComeInPiecesOfAtMost128Sectors) {
  ProbeVolume volume;
  std::vector<uint8_t> buffer(300 * 512);
  g_counts.clear();
  // 300 sectors split into 128 + 128 + 44; the last piece carries just the remainder.
  ASSERT_EQ(volume.ReadSectors(10, 300, buffer.data(), 0), 1);
  EXPECT_EQ(g_counts, (std::vector<uint32_t>{128, 128, 44}));
  g_counts.clear();
  // A request for no sectors succeeds without reaching the callback.
  ASSERT_EQ(volume.ReadSectors(10, 0, buffer.data(), 0), 1);
  EXPECT_TRUE(g_counts.empty());
}

TEST(SectorTransfers, AFailedTransferSetsTheStatusWordForGood) {
  auto f = BuildFatFixture({});
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  // The failure is armed after the mount, so the mount's own reads cannot use it up and the error
  // strikes an already open volume.
  m.device->FailTransfer(ImageSectorDevice::FailOn::kRead, 1);
  std::vector<uint8_t> data;
  EXPECT_FALSE(testing::ReadWholeFile(m.volume.get(), u"\\missing.txt", &data));  // fails reading the root
  EXPECT_EQ(m.volume->Status(), kFsStatusIoError);
  char16_t label[260];
  // A later call that succeeds must leave the earlier error in the status word.
  EXPECT_EQ(m.volume->GetVolumeInformation(label, 260, nullptr, 0), 1);
  EXPECT_EQ(m.volume->Status(), kFsStatusIoError);
}

// One row of the probe table. With type 0 the test checks that no volume opens and compares
// status; otherwise it compares the type and partition start and does not look at status.
struct ProbeCase {
  const char* what;
  FatFixtureShape shape;
  void (*poke)(testing::FatFixture&);
  int32_t type;       // 0: no volume
  int32_t status;     // of the open
  uint32_t partitionStart;
};

void NoPoke(testing::FatFixture&) {}
// GoogleTest finds this by argument-dependent lookup and prints the case's text instead of the raw
// bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.what; }

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTable, ClassifiesTheDevice) {
  const ProbeCase& c = GetParam();
  auto f = BuildFatFixture(c.shape);
  // The fixture is damaged before it is mounted, so the probe sees the changed bytes on its first
  // read.
  c.poke(f);
  auto m = MountImage(f.image);
  if (c.type == 0) {
    EXPECT_FALSE(m.volume) << c.what;
    EXPECT_EQ(m.status, c.status) << c.what;
    return;
  }
  ASSERT_TRUE(m.volume) << c.what << " status " << m.status;
  EXPECT_EQ(m.volume->TypeCode(), c.type) << c.what;
  EXPECT_EQ(m.volume->GetPartitionStart(), c.partitionStart) << c.what;
}

FatFixtureShape Shape(int bits, uint32_t total, uint32_t spc, uint32_t partitionStart = 0) {
  FatFixtureShape s;
  s.bits = bits;
  s.totalSectors = total;
  s.sectorsPerCluster = spc;
  s.partitionStart = partitionStart;
  // A FAT32 root directory is an ordinary cluster chain, so the fixed root area has no entries.
  if (bits == 32) {
    s.reservedSectors = 32;
    s.rootEntries = 0;
  }
  return s;
}

// The pokes use on-disk offsets. The partition table starts at byte 446 with 16-byte entries;
// within an entry, bytes 8 to 11 hold the start sector and 12 to 15 the sector count, low byte
// first. So 0x7F at 446 + 11 moves the start to at least 0x7F000000. In the boot sector, bytes 11
// and 12 become 0x1000, or 4096 bytes per sector. A FAT of 8 sectors holds 8 * 256 = 2048 entries,
// far below the roughly 16000 clusters of 65536 / 4. The FAT12 shapes have 4000 sectors, so they
// stay under 4085 clusters.
INSTANTIATE_TEST_SUITE_P(
    Volume, ProbeTable,
    ::testing::Values(
        ProbeCase{"FAT16 without a partition table", Shape(16, 65536, 4), NoPoke, kFsTypeFat16, 0, 0},
        ProbeCase{"FAT16 behind an MBR", Shape(16, 65536, 4, 2048), NoPoke, kFsTypeFat16, 0, 2048},
        ProbeCase{"FAT32 behind an MBR", Shape(32, 140000, 1, 63), NoPoke, kFsTypeFat32, 0, 63},
        ProbeCase{"FAT12", Shape(12, 4000, 1), NoPoke, kFsTypeFat12, 0, 0},
        ProbeCase{"an MBR whose entries are all empty", Shape(16, 65536, 4, 2048),
                  [](testing::FatFixture& f) { std::memset(f.Sector(0) + 446, 0, 64); }, 0,
                  kFsStatusNoFileSystem, 0},
        ProbeCase{"byte 511 is not 0xAA", Shape(16, 65536, 4), [](testing::FatFixture& f) { f.Sector(0)[511] = 0; },
                  0, kFsStatusNoFileSystem, 0},
        ProbeCase{"a lower-case type text changes nothing", Shape(16, 65536, 4),
                  [](testing::FatFixture& f) { std::memcpy(f.Sector(0) + 54, "fat16   ", 8); }, kFsTypeFat16, 0, 0},
        ProbeCase{"the type follows the cluster count, not the text", Shape(12, 4000, 1),
                  [](testing::FatFixture& f) { std::memcpy(f.Sector(0) + 54, "FAT16   ", 8); }, kFsTypeFat12, 0, 0},
        ProbeCase{"4096-byte sectors on a 512-byte device", Shape(16, 65536, 4),
                  [](testing::FatFixture& f) { f.Sector(0)[12] = 0x10; f.Sector(0)[11] = 0; }, 0,
                  kFsStatusNoFileSystem, 0},
        ProbeCase{"zero sectors per cluster", Shape(16, 65536, 4), [](testing::FatFixture& f) { f.Sector(0)[13] = 0; },
                  0, kFsStatusNoFileSystem, 0},
        ProbeCase{"a volume larger than its partition", Shape(16, 65536, 4, 2048),
                  [](testing::FatFixture& f) { f.Sector(0)[446 + 12] = 0; f.Sector(0)[446 + 13] = 0x10; }, 0,
                  kFsStatusNoFileSystem, 0},
        ProbeCase{"a FAT too small for its clusters", Shape(16, 65536, 4),
                  [](testing::FatFixture& f) { f.Sector(0)[22] = 8; f.Sector(0)[23] = 0; }, 0, kFsStatusNoFileSystem,
                  0},
        ProbeCase{"a partition starting past the device", Shape(16, 65536, 4, 2048),
                  [](testing::FatFixture& f) { f.Sector(0)[446 + 11] = 0x7F; }, 0, kFsStatusNoFileSystem, 0}));

TEST(Probe, AnUnreadableSectorZeroGivesStatusOne) {
  auto f = BuildFatFixture({});
  auto device = ImageSectorDevice::InMemory(f.image);
  // Armed before the open, so the probe's first read fails. The result must be an I/O error,
  // distinct from the no-file-system status of a readable but unsuitable device.
  device->FailTransfer(ImageSectorDevice::FailOn::kRead, 1);
  int32_t status = 0;
  auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                        device->SectorCount(), &status);
  EXPECT_FALSE(volume);
  EXPECT_EQ(status, kFsStatusIoError);
}

TEST(Handles, StaleHandlesFailAfterTheVolumeIsGone) {
  auto f = BuildFatFixture({});
  auto device = ImageSectorDevice::InMemory(f.image);
  auto holder = CVolumeHolder::Open(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                    device->SectorCount());
  ASSERT_TRUE(holder);
  FsFileHandle* file = CVolumeHolder::CreateFile(holder.get(), u"\\a.txt", 0, 0, kCreateAlways, 0);
  ASSERT_NE(file, InvalidFileHandle());
  const uint8_t data[4] = {1, 2, 3, 4};
  uint32_t written = 0;
  // The guarded write moves the count the caller gives.
  ASSERT_EQ(CVolumeHolder::WriteFile(file, data, 4, &written), 1);
  EXPECT_EQ(written, 4u);
  // The file is deliberately still open here. Close takes over the holder, and the handle value
  // kept in the test becomes stale, so the calls below must refuse it by return value.
  CVolumeHolder::Close(std::move(holder));
  uint8_t buffer[4];
  uint32_t got = 0;
  EXPECT_EQ(CVolumeHolder::ReadFile(file, buffer, 4, &got), 0);
  EXPECT_EQ(CVolumeHolder::SetFilePointer(file, 0, nullptr), kInvalidSetFilePointer);
  CVolumeHolder::CloseHandle(file);  // a no-op, not a crash

  // The close wrote the file: it is on the volume.
  auto again = testing::MountImage(device->Memory());
  // Mounting the device's bytes afresh shows that the four bytes reached the image and were not
  // just held in the closed volume's memory.
  ASSERT_TRUE(again.volume);
  std::vector<uint8_t> back;
  ASSERT_TRUE(testing::ReadWholeFile(again.volume.get(), u"\\a.txt", &back));
  EXPECT_EQ(back, std::vector<uint8_t>(data, data + 4));
}

// Both volumes come from the same image, so the handle is refused for belonging to the other mount
// and not because the contents differ.
TEST(Handles, AHandleOfAnotherMountIsRefused) {
  auto f = BuildFatFixture({});
  auto a = MountImage(f.image);
  auto b = MountImage(f.image);
  FsFileHandle* file = a.volume->CreateFile(u"\\x.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
  ASSERT_NE(file, InvalidFileHandle());
  uint32_t n = 0;
  const uint8_t byte = 7;
  EXPECT_EQ(b.volume->WriteFile(file, &byte, 1, &n, nullptr, 1), 0);
  // The handle is still valid for the volume that created it, and that volume has to close it.
  a.volume->CloseHandle(file);
}

}  // namespace
}  // namespace kestrum
