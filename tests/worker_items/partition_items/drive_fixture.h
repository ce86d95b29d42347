// Items that rewrite a drive's layout, run by a station worker on simulated drives whose own
// volumes are opened by the real volume engine. A LUN is read out of the emulated flash into an
// image file and handed to the file system's own checker (fsck.fat, fsck.exfat, ntfsinfo).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/format/child_process.h"
#include "fs/format/ntfs_format.h"
#include "worker/engine_volume.h"
#include "platform/text.h"
#include "sim_station.h"
#include "worker/items/lun_table.h"
#include "worker/protocol/param_block.h"

namespace kestrum::testing {

enum class Checker { Fat, ExFat, Ntfs };

struct CheckResult {
  bool ok = false;
  std::string output;
};

inline CheckResult RunChecker(Checker c, const std::string& image) {
  std::vector<std::string> argv;
  switch (c) {
    case Checker::Fat: argv = {"/usr/sbin/fsck.fat", "-n", image}; break;
    case Checker::ExFat: argv = {"/usr/sbin/fsck.exfat", "-n", image}; break;
    case Checker::Ntfs: argv = {"/usr/bin/ntfsinfo", "-m", "-f", image}; break;
  }
  const ChildResult r = RunChild(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, 60000);
  return {r.exited && r.exitCode == 0, r.output};
}

// One drive, a worker over it and the tools to look at what the items left.
class DriveItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<I2CWorkerEnv>(*station_.Env());
    env_->openVolume = MakeEngineVolumeOpener();
    env_->rescanDrive = [this](const std::string&) { ++rescans_; };
    scratch_ = station_.Folder() + "scratch/";
    std::filesystem::create_directories(scratch_);
  }

  ItemStation::Drive& Plug(sim::DriveDescription d) {
    ItemStation::Drive& drive = station_.Plug(std::move(d), false);
    return drive;
  }
  sim::EmulatedController& Controller(int i = 0) { return *station_.At(i).controller; }
  sim::Medium& Flash(int i = 0) { return *station_.Bus().Target(station_.At(i).id)->GetMedium(); }

  // Runs the settings' items on drive i with a fresh worker.
  RunOutcome Run(const SettingsRecord& s, int i = 0) {
    station_.UseSettings(s);
    current_ = i;
    auto worker = std::make_unique<CI2CObject>(station_.At(i).key, ui_.Window(), false, env_);
    worker->SetIndex(i);
    RunOutcome out;
    const size_t before = ui_.Rows(i).size();
    if (worker->Open() != 1) return out;
    out.result = worker->Run();
    const auto all = ui_.Rows(i);
    out.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    out.log = Utf16ToUtf8(worker->LogSnapshot());
    lastCapacity_ = worker->capacitySectors;
    return out;
  }

  // Copies flash sectors [start, start + count) into a sparse image file.
  std::string Extract(uint64_t start, uint64_t count, const std::string& name, int i = 0) {
    const std::string path = scratch_ + name;
    const int out = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    EXPECT_EQ(::ftruncate(out, static_cast<off_t>(count * 512)), 0);
    const int in = Flash(i).Fd();
    const off_t begin = static_cast<off_t>(start * 512), end = static_cast<off_t>((start + count) * 512);
    std::vector<uint8_t> buf(1 << 20);
    off_t at = begin;
    while (at < end) {
      const off_t data = ::lseek(in, at, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
      for (off_t p = data; p < hole;) {
        const auto n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
        EXPECT_EQ(::pread(in, buf.data(), n, p), static_cast<ssize_t>(n));
        EXPECT_EQ(::pwrite(out, buf.data(), n, p - begin), static_cast<ssize_t>(n));
        p += static_cast<off_t>(n);
      }
      at = hole;
    }
    ::close(out);
    return path;
  }

  // The volume of a slot as its checker sees it: behind the MBR when the slot starts with one.
  std::string ExtractVolume(const PartitionDescriptor& d, int slot, int i = 0) {
    std::vector<uint8_t> s0(512);
    EXPECT_TRUE(Flash(i).Read(d.slotStart[slot], s0));
    uint64_t offset = 0;
    if (s0[510] == 0x55 && s0[511] == 0xAA && s0[0] != 0xEB && s0[450] != 0)
      offset = s0[454] | (s0[455] << 8) | (s0[456] << 16) | (uint64_t{s0[457]} << 24);
    return Extract(d.slotStart[slot] + offset, d.slotSize[slot] - offset, "slot" + std::to_string(slot) + ".img", i);
  }
  CheckResult CheckSlot(const PartitionDescriptor& d, int slot, Checker c, int i = 0) {
    const std::string path = ExtractVolume(d, slot, i);
    CheckResult r = RunChecker(c, path);
    std::filesystem::remove(path);
    return r;
  }

  PartitionDescriptor Stored(int i = 0) { return PartitionDescriptor::Parse(Controller(i).StoredTable()); }
  PartitionDescriptor Live(int i = 0) { return PartitionDescriptor::Parse(Controller(i).LiveTable()); }

  // Nothing that changes the drive: no block write, no register write, no sector write.
  static bool NoWrites(const std::vector<sim::TraceEntry>& trace) {
    for (const auto& e : trace)
      if (e.Vendor() && ((e.SubOp() == 0xD5 && e.reply.status == 0) || e.SubOp() == 0xA2 ||
                         (e.SubOp() == 0xAC && e.cdb[14] == 1)))
        return false;
    return true;
  }

  ItemStation station_;
  RowRecorder ui_;
  std::shared_ptr<I2CWorkerEnv> env_;
  std::string scratch_;
  std::atomic<int> rescans_{0};   // workers of several drives rescan at once
  int current_ = 0;   // the drive of the running item
  uint32_t lastCapacity_ = 0;
};

inline sim::DriveDescription DriveOf(uint32_t mb, sim::ControllerModel model = sim::ControllerModel::Vell) {
  sim::DriveDescription d;
  d.model = model;
  d.capacitySectors = mb * 2048;
  return d;
}

}  // namespace kestrum::testing
