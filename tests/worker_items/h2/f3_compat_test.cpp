// The H2 files against f3's: f3read accepts the files the station wrote (copied out of the drive
// with the image tool), and the station's verify-only run accepts files written by f3write
// (copied in).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "volume_station.h"

namespace kestrum::testing {
namespace {

namespace fs = std::filesystem;

// Without KESTRUM_BINARY_DIR the path is relative, so the tool is found only when the test runs
// from the build root.
std::string ImageTool() {
  const char* bin = std::getenv("KESTRUM_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tools/kestrum-img/kestrum-img";
}

// Runs a command line and gives its standard output.
std::string Output(const std::string& command, int* status) {
  std::string out;
  // The shell parses the whole line, so callers put single quotes around paths. Error output is
  // merged in, which lets a failed assertion print the tool's own message.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // A command ended by a signal has no exit code and gives -1, so it cannot pass for a clean exit
  // of 0.
  const int st = ::pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool HaveF3() { return RunProgram({"sh", "-c", "command -v f3write && command -v f3read"}) == 0; }

// A cap of 0 sets no limit: the test then takes the free space of the volume.
SettingsRecord H2Record(uint32_t capMb) {
  SettingsRecord r = ItemsRecord({kItemH2Test}, 1);
  r.h2CapacityMb = capMb;
  return r;
}

TEST(F3Compat, F3ReadAcceptsTheStationsFiles) {
  if (!HaveF3()) GTEST_SKIP() << "f3 is not installed";
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(H2Record(20));
  station.Plug(SmallDrive());
  {
    // The block ends the worker before the image tool opens the same drive's image.
    auto w = station.Worker(0, ui.Window());
    ASSERT_EQ(w->Open(), 1);
    ASSERT_EQ(w->CheckReady(), 1);
    ASSERT_EQ(w->RunH2Test(0), 0) << Utf16ToUtf8(w->LogSnapshot());
  }
  const std::string image = station.Station().Bus().Target(station.Station().At(0).id)->GetMedium()->Path();
  const std::string out = station.Folder() + "out/";
  fs::create_directories(out);
  int status = 0;
  // The single quotes also keep the shell from eating the backslash of the volume path.
  const std::string got = Output(ImageTool() + " '" + image + "' get '\\1.h2w' '" + out + "1.h2w'", &status);
  ASSERT_EQ(status, 0) << got;
  // 20 MB is 20971520 bytes, or 40960 sectors of 512, the count f3read must report below.
  ASSERT_EQ(fs::file_size(out + "1.h2w"), 20u << 20);
  const std::string report = Output("f3read '" + out + "'", &status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("Data OK: 20.00 MB (40960 sectors)"), std::string::npos) << report;
  EXPECT_NE(report.find("Data LOST: 0.00 Byte (0 sectors)"), std::string::npos) << report;

  // One changed byte and f3read reports the lost sector too: the two tools agree on the pattern.
  {
    std::fstream f(out + "1.h2w", std::ios::in | std::ios::out | std::ios::binary);
    // Byte 3 of sector 7. The sector starts with its own offset, 3584 (0x0E00), low byte first, so
    // this byte was 0 and writing 1 surely changes it. Closing the stream flushes it before f3read
    // runs.
    f.seekp(7 * 512 + 3);
    f.put('\x01');
  }
  const std::string bad = Output("f3read '" + out + "'", &status);
  EXPECT_NE(bad.find("Data LOST: 512.00 Byte (1 sectors)"), std::string::npos) << bad;
}

TEST(F3Compat, TheStationVerifiesFilesWrittenByF3Write) {
  if (!HaveF3()) GTEST_SKIP() << "f3 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs for f3write needs root";
  VolumeStation station;
  RowRecorder ui;
  const std::string tmp = station.Folder() + "f3/";
  fs::create_directories(tmp);
  // f3write fills all the free space it finds, so the 12 MB limit keeps the run short and off the
  // host's disk.
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=12m") != 0) GTEST_SKIP() << "tmpfs cannot be mounted";
  // Declared after the station, so it unmounts before the station is destroyed, also when an
  // assertion returns early.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{tmp};
  int status = 0;
  const std::string wrote = Output("f3write '" + tmp + "'", &status);
  ASSERT_EQ(status, 0) << wrote;
  ASSERT_TRUE(fs::exists(tmp + "1.h2w")) << wrote;

  station.UseSettings(H2Record(0));
  station.Plug(SmallDrive());
  const std::string image = station.Station().Bus().Target(station.Station().At(0).id)->GetMedium()->Path();
  // The file goes in before a worker opens the drive, so the volume is mounted with it already
  // there.
  const std::string put = Output(ImageTool() + " '" + image + "' put '" + tmp + "1.h2w' '\\1.h2w'", &status);
  ASSERT_EQ(status, 0) << put;

  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->CheckReady(), 1);
  ASSERT_EQ(w->RunH2Test(0), 0) << Utf16ToUtf8(w->LogSnapshot());
  // An empty write summary shows that the run skipped writing and only verified.
  EXPECT_TRUE(w->h2WriteSummary.empty()) << "f3write's file was not taken as a complete test";
  // The shift drops any part of a megabyte, and only the start of the summary is compared because
  // the speed after it varies.
  const uint64_t mb = fs::file_size(tmp + "1.h2w") >> 20;
  EXPECT_EQ(w->h2ReadSummary.rfind("Read " + std::to_string(mb) + " MB", 0), 0u) << w->h2ReadSummary;
}

}  // namespace
}  // namespace kestrum::testing
