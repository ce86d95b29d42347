/*
 * Fills a settings record for a demo station and writes the station's folder, sample files first
 * and settings last. DemoSettings and PrepareDemoStation build the sample folder's path from the
 * same constant, so the copy and verify items find what was written. Paths are joined by plain
 * concatenation, so the station folder has to end with a slash.
 */
#include "app/demo_station.h"

#include <cstdint>
#include <vector>

#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"

namespace kestrum {

namespace {

// The order here is the run order: DemoSettings puts the ids into testOrder from slot 0 up.
constexpr uint16_t kDemoItems[] = {kItemFormat, kItemCheckCapacity, kItemCopyFiles, kItemVerifyFiles,
                                   kItemH2Test};

// A linear congruential generator that wraps at 32 bits: the same size and seed give the same
// bytes, so a second run writes identical files. The top byte is taken because the low bits of
// such a generator repeat after short periods.
std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace

SettingsRecord DemoSettings(const std::string& folder) {
  SettingsRecord r = MakeFreshRecord();
  int slot = 0;
  for (uint16_t id : kDemoItems) {
    // An item is marked in two places, its own enable flag and its slot in the order, where the
    // flag bit is combined with the id.
    r.itemEnabled[id] = 1;
    r.testOrder[slot++] = kTestOrderEnabled | id;
  }
  r.runMode = 0;
  r.fatFormat = 1;  // FAT32
  const std::string files = folder + kDemoFilesFolder;
  SetFieldTextUtf8(r.copySourcePath, files);
  SetFieldTextUtf8(r.verifySourcePath, files);
  // Every demo drive (4 to 32 GB) lies inside the bounds; a fresh format holds nothing yet.
  r.capTotalUnit = 0;
  r.capTotalMin = 1;
  r.capTotalMax = 64;
  r.capUsedUnit = 0;
  r.capUsed = 0;
  r.h2CapacityMb = 64;
  r.h2FormatAfter = 0;
  // Bins by size, largest first: the run's last row names the drive's bin.
  const BinEntry bins[] = {{28000, 0x00C08000}, {14000, 0x00008000}, {7000, 0x00808000}, {3500, 0x00800080}};
  // Entries past these four keep what MakeFreshRecord gave them.
  for (std::size_t i = 0; i < std::size(bins); ++i) r.bins[i] = bins[i];
  r.binColorMode = 0;
  SetFieldTextUtf8(r.linkedCfgPath, folder + kDemoCfgName);
  return r;
}

bool PrepareDemoStation(std::string* error) {
  const std::string folder = GetAppFolder();
  const std::string files = folder + kDemoFilesFolder + "/";
  if (!MakeDirs(files + "photos", 0755)) {
    if (error) *error = "cannot make " + files;
    return false;
  }
  const std::string readme =
      "Kestrum demo station.\r\n"
      "The Copy Files item puts this folder on every drive; Verify Files compares it back.\r\n";
  // Each write runs only if the ones before it succeeded, so one test at the end covers the whole
  // chain.
  bool ok = AtomicWriteFile(files + "readme.txt", readme, 0644);
  ok = ok && AtomicWriteFile(files + "photos/line-01.bin", Pattern(384 * 1024, 1), 0644);
  ok = ok && AtomicWriteFile(files + "photos/line-02.bin", Pattern(256 * 1024, 2), 0644);
  ok = ok && AtomicWriteFile(files + "station log.csv", std::string("port,result\r\n1,Pass\r\n2,Pass\r\n"), 0644);
  if (!ok) {
    if (error) *error = "cannot write the demo files in " + files;
    return false;
  }
  // Saved last: a failed sample file returns before any settings are written.
  SettingsRecord r = DemoSettings(folder);
  // Default.cfg names Demo.cfg and both hold the record: the title shows Demo.cfg.
  return SaveSettings(r, SerialMerge::kOperatorEdit, error) == 0;
}

}  // namespace kestrum
