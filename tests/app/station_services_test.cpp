/*
 * Checks that the opener turns a worker's sector calls into a usable volume, on a drive held in
 * memory. The formatter reaches that drive through a C-style SectorAccess whose context is the
 * address of the same SectorIo the opener gets, so both work on the same bytes. The label is
 * changed, the volume closed and opened again, which shows that the new label was stored in the
 * sectors.
 */
#include "app/station_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/format/own_formatter.h"

namespace kestrum {
namespace {

// A drive in memory behind the worker's sector calls.
struct MemoryDrive {
  std::vector<uint8_t> bytes;
  explicit MemoryDrive(uint32_t sectors) : bytes(static_cast<std::size_t>(sectors) * 512) {}
  // The calls capture this, so the drive must stay in place and outlive the SectorIo.
  SectorIo Io() {
    SectorIo io;
    io.read = [this](uint32_t lba, uint32_t count, std::span<uint8_t> b) {
      // Widening before the multiplication keeps the byte offset from wrapping at 32 bits. Sector
      // 131071 with count 2 ends one sector past a 131072-sector drive and returns 0.
      if ((static_cast<std::size_t>(lba) + count) * 512 > bytes.size()) return 0;
      std::memcpy(b.data(), bytes.data() + static_cast<std::size_t>(lba) * 512, b.size());
      return 1;
    };
    io.write = [this](uint32_t lba, uint32_t count, std::span<const uint8_t> b) {
      if ((static_cast<std::size_t>(lba) + count) * 512 > bytes.size()) return 0;
      std::memcpy(bytes.data() + static_cast<std::size_t>(lba) * 512, b.data(), b.size());
      return 1;
    };
    return io;
  }
};

// ctx carries a SectorIo pointer as an integer, so that object must live as long as the
// SectorAccess.
int Read(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<SectorIo*>(ctx)->read(lba, count, std::span<uint8_t>(buffer, bytes));
}
int Write(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<SectorIo*>(ctx)->write(lba, count, std::span<const uint8_t>(buffer, bytes));
}

TEST(OwnVolumeOpener, OpensTheEngineOverTheWorkersSectorCallsAndChangesTheLabel) {
  MemoryDrive drive(131072);  // 64 MiB
  SectorIo io = drive.Io();
  SectorAccess access{reinterpret_cast<uintptr_t>(&io), Read, Write};
  ASSERT_EQ(FormatRawDevice(access, u"", u"FIRST", 131072, 0, 1, 1), 1);

  OwnVolumeOpener open = MakeOwnVolumeOpener();
  auto volume = open(io);
  ASSERT_NE(volume, nullptr);
  std::string label, fsName;
  ASSERT_EQ(volume->GetVolumeInformation(&label, &fsName), 1);
  EXPECT_EQ(label, "FIRST");
  EXPECT_EQ(fsName.rfind("FAT", 0), 0u) << fsName;
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  ASSERT_EQ(volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 1);
  EXPECT_EQ(bps, 512u);
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeClusters, total);

  ASSERT_EQ(volume->SetVolumeLabel("SECOND"), 1);
  volume.reset();
  auto again = open(io);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->GetVolumeInformation(&label, &fsName), 1);
  EXPECT_EQ(label, "SECOND");
  EXPECT_EQ(again->DeleteTree([] { return false; }), 1);

  // Sector 0 wiped: no file system, no volume.
  std::fill(drive.bytes.begin(), drive.bytes.begin() + 512 * 64, 0);
  // Sectors 0 to 63 are zero now, and the opener reports this with null.
  EXPECT_EQ(open(io), nullptr);
}

}  // namespace
}  // namespace kestrum
