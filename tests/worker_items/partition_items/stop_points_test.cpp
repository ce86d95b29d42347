// An operator's Stop, or the restart that a lock-type change, a device-count change or a port-lock
// reset makes, reaching a drive in the middle of a Format, a partition layout or a writer that
// lifts the write protection: the run ends at the next point where the drive is whole. Whatever
// command the stop lands on (the zeroed boot sector, the middle of the image, the boot sector's
// final rewrite, the lift or the restore of the protection, the block write), the drive keeps a
// volume its checker calls clean and the protection its settings ask for. Only an eject cuts the
// commands of the operation in flight.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ports/worker_registry.h"
#include "settings/settings.h"
#include "tests/worker_items/partition_items/drive_fixture.h"

namespace kestrum::testing {
namespace {

using Trigger = std::function<bool(const sim::Cdb&)>;

bool IsSectorWrite(const sim::Cdb& c) { return c[0] == 0xF1 && c[15] == 0xAC && c[14] == 1; }
bool IsProtectionCommand(const sim::Cdb& c) { return c[0] == 0xF1 && c[15] == 0xD2; }
bool IsBlockWrite(const sim::Cdb& c) { return c[0] == 0xF1 && c[15] == 0xD5; }

constexpr uint32_t kDriveMb = 128;
// Every command of the drive takes this long, so that a stop lands while much is still to write.
constexpr auto kCommandLatency = std::chrono::microseconds(1000);

SettingsRecord FormatSettings(uint32_t fatFormat) {
  SettingsRecord s = ItemsRecord({kItemFormat});
  s.fatFormat = fatFormat;
  s.itemEnabled[kItemSetVolume] = 1;
  SetFieldTextUtf8(s.volumeLabel, "KESTRUM");
  return s;
}

SettingsRecord LayoutSettings(uint32_t fs, uint32_t mbr, uint32_t wp) {
  SettingsRecord s = ItemsRecord({kItemDiskPartition});
  s.partitionType = 0;
  LunSetting& l = s.lun[0];
  l.capacityMb = 100;
  l.fileSystem = fs;
  l.mbrMode = mbr;
  l.writeProtect = wp;
  l.contentMode = 0;
  l.copyFiles = 0;
  SetFieldTextUtf8(l.volumeLabel, "LUN0");
  return s;
}

enum class How {
  kStop,     // the operator's Stop: the command entry sets the stop request
  kRestart,  // a restart (lock type, device count, port-lock reset): stop request, then destroy
  kEject,    // the drive is gone: the destroy cancels the operation's device commands
};

const char* HowName(How h) {
  switch (h) {
    case How::kStop: return "Stop";
    case How::kRestart: return "restart";
    default: return "eject";
  }
}

enum class Kind { kWholeDrive, kLayout, kStrings };

struct StopCase {
  const char* name;
  SettingsRecord settings;
  bool protectedBefore;
  Kind kind;
  Checker checker;
  bool protectedAfter;
  bool formatFirst = false;  // the drive gets a volume before the case's run
  bool withFiles = false;    // LUN 0 is filled with files (and they are verified) after its format
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  int drive = -1;
  int result = 0;
  int hits = 0;               // commands the trigger matched
  bool stopped = false;       // the stop came
  double stopToEndMs = 0;     // from the stop to the end of the run
  int commandsAfter = 0;      // commands the drive served after the stop
  int writes = 0, protections = 0, blocks = 0;  // of the whole run
  std::string log;
  std::vector<uint8_t> sector0Before;
};

class StopPointsTest : public DriveItemsTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // Runs the settings' items on a fresh drive through the command entry, as the port engine's run
  // task does. When the drive is sent the `atCommand`-th command that `trigger` matches, the run
  // meets `how` while that very command is carried.
  Outcome RunStopped(sim::DriveDescription d, const SettingsRecord& s, const Trigger& trigger, int atCommand,
                     How how, std::chrono::microseconds latency = kCommandLatency, bool formatFirst = false) {
    Outcome out;
    ItemStation::Drive& drive = station_.Plug(std::move(d), true);
    const int i = static_cast<int>(&drive - &station_.At(0));
    const sim::DriveId id = drive.id;
    out.drive = i;
    if (formatFirst) {
      const RunOutcome prepared = Run(FormatSettings(1), i);
      EXPECT_EQ(prepared.result, 0) << prepared.log;
    }
    out.sector0Before.resize(512);
    EXPECT_TRUE(Flash(i).Read(0, out.sector0Before));
    station_.UseSettings(s);
    current_ = i;
    auto object = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
    object->SetIndex(i);
    EXPECT_EQ(object->Open(), 1);
    auto worker = std::make_shared<PortWorker>(std::move(object), drive.key);
    std::atomic<int> count{0}, after{0}, writes{0}, protections{0}, blocks{0};
    std::atomic<bool> stopped{false}, done{false};
    std::chrono::steady_clock::time_point stopAt{}, endAt{};
    auto target = station_.Bus().Target(id);
    target->AddFault(sim::FaultRule::Latency(latency));
    target->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
      writes += IsSectorWrite(c);
      protections += IsProtectionCommand(c);
      blocks += IsBlockWrite(c);
      if (stopped) {
        ++after;
        return false;
      }
      if (!trigger || !trigger(c) || ++count != atCommand) return false;
      stopAt = std::chrono::steady_clock::now();
      // The operator's Stop and the engine's shutdown ask; neither waits for the command here.
      if (how == How::kStop)
        EXPECT_EQ(SendWorkerCommand(worker, kCmdStop, nullptr), 0);
      else if (how == How::kRestart)
        worker->RequestStop();
      stopped = true;
      return false;
    }));
    std::thread run([&] {
      out.result = SendWorkerCommand(worker, kCmdRun, nullptr);
      endAt = std::chrono::steady_clock::now();
      done = true;
    });
    if (how != How::kStop) {
      while (!stopped && !done) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (how == How::kRestart) {
        DestroyWorker(worker);  // as the retired engine's DestroyWorkers: waits, lets it finish
      } else if (stopped) {
        DestroyWorker(worker, 10000, kCancelCommand);  // as the eject task
      }
    }
    run.join();
    if (how != How::kStop) {
      EXPECT_TRUE(worker->Destroyed());
    }
    worker->With([&](CEnObject& o) { out.log = Utf16ToUtf8(static_cast<CI2CObject&>(o).LogSnapshot()); });
    DestroyWorker(worker);  // closes the device (no-op once destroyed)
    out.hits = count.load();
    out.stopped = stopped.load();
    out.commandsAfter = after.load();
    out.writes = writes.load();
    out.protections = protections.load();
    out.blocks = blocks.load();
    out.stopToEndMs = out.stopped ? std::chrono::duration<double, std::milli>(endAt - stopAt).count() : 0;
    target->ClearFaults();
    return out;
  }

  // The drive holds a new volume (not the one it was plugged with) that its checker calls clean.
  void ExpectNewVolume(const Outcome& o, Checker c) {
    std::vector<uint8_t> s0(512);
    ASSERT_TRUE(Flash(o.drive).Read(0, s0));
    EXPECT_NE(s0, o.sector0Before) << "the format never wrote its volume";
    PartitionDescriptor whole;
    whole.slotStart[0] = 0;
    whole.slotSize[0] = kDriveMb * 2048;
    const CheckResult check = CheckSlot(whole, 0, c, o.drive);
    EXPECT_TRUE(check.ok) << check.output;
  }
};

TEST_P(StopPointsTest, StopAndRestartAtEveryPointLeaveTheDriveWhole) {
  StopCase c = GetParam();
  if (c.withFiles) {
    const std::string folder = scratch_ + "files/";
    for (int f = 0; f < 6; ++f)
      WriteBytes(folder + "dir/f" + std::to_string(f) + ".bin", std::string(200000, static_cast<char>('a' + f)));
    c.settings.lun[0].copyFiles = 1;
    c.settings.lun[0].verifyCopiedFiles = 1;
    SetFieldTextUtf8(c.settings.lun[0].copyFolder, folder);
  }
  sim::DriveDescription d = DriveOf(kDriveMb);
  d.writeProtected = c.protectedBefore;
  // One whole run counts the commands of each kind, to place the stops through the item.
  const Outcome whole = RunStopped(d, c.settings, nullptr, 0, How::kStop, kCommandLatency, c.formatFirst);
  ASSERT_EQ(whole.result, 0) << "the item fails even when nothing stops it\n" << whole.log;
  const int writes = whole.writes, protections = whole.protections, blocks = whole.blocks;
  if (c.kind != Kind::kStrings) {
    ASSERT_GT(writes, 3);
  }
  if (c.protectedBefore || c.kind == Kind::kLayout) {
    ASSERT_GT(protections, 0);
  }
  std::printf("%s: %d sector writes, %d protection commands, %d block writes\n", c.name, writes, protections,
              blocks);

  struct Point {
    std::string name;
    Trigger trigger;
    int at;
  };
  std::vector<Point> points;
  if (writes > 0) {
    for (const int at : {1, 2, writes / 2, writes - 1, writes})
      points.push_back({"sector write " + std::to_string(at) + " of " + std::to_string(writes), IsSectorWrite, at});
  }
  for (int at = 1; at <= protections; ++at)
    points.push_back({"protection command " + std::to_string(at) + " of " + std::to_string(protections),
                      IsProtectionCommand, at});
  for (int at = 1; at <= blocks; ++at)
    points.push_back({"block write " + std::to_string(at) + " of " + std::to_string(blocks), IsBlockWrite, at});

  std::vector<double> stopMs;
  std::vector<int> stopCommands;
  for (const How how : {How::kStop, How::kRestart}) {
    for (const Point& p : points) {
      SCOPED_TRACE(std::string(HowName(how)) + " at " + p.name);
      const Outcome o = RunStopped(d, c.settings, p.trigger, p.at, how, kCommandLatency, c.formatFirst);
      ASSERT_TRUE(o.stopped) << "the stop never came";
      // The operation was not cut: the item got to its end. Only a copy of files stops between
      // files, and the item then ends as stopped.
      if (!c.withFiles) {
        EXPECT_EQ(o.result, 0) << o.log;
      } else if (o.result != 0) {
        // The row says why (the log goes with a destroyed worker).
        bool told = false;
        for (const Row& r : ui_.Rows(o.drive)) told = told || r.command.find("User stoped") != std::string::npos;
        EXPECT_TRUE(told) << o.log;
      }
      if (how == How::kStop) {
        stopMs.push_back(o.stopToEndMs);
        stopCommands.push_back(o.commandsAfter);
      }
      switch (c.kind) {
        case Kind::kWholeDrive:
          ExpectNewVolume(o, c.checker);
          break;
        case Kind::kLayout: {
          const PartitionDescriptor stored = Stored(o.drive);
          ASSERT_GT(stored.slotSize[0], 0u);
          EXPECT_EQ(Controller(o.drive).LiveTable(), Controller(o.drive).StoredTable()) << "the layout is not shown";
          const CheckResult check = CheckSlot(stored, 0, c.checker, o.drive);
          EXPECT_TRUE(check.ok) << check.output;
          break;
        }
        case Kind::kStrings:
          EXPECT_EQ(Controller(o.drive).UsbVendor(), "Acme Corp");
          EXPECT_EQ(Controller(o.drive).UsbProduct(), "Acme Stick");
          break;
      }
      EXPECT_EQ(Controller(o.drive).WriteProtected(0), c.protectedAfter);
      // The drive's state stays until the test ends: a later check reads it.
    }
  }
  std::sort(stopMs.begin(), stopMs.end());
  std::sort(stopCommands.begin(), stopCommands.end());
  if (!stopMs.empty())
    std::printf("%s: Stop to the run's end (%lld us a command): median %.1f ms, max %.1f ms over %zu stops; "
                "commands still sent: median %d, max %d\n",
                c.name, static_cast<long long>(kCommandLatency.count()), stopMs[stopMs.size() / 2], stopMs.back(),
                stopMs.size(), stopCommands[stopCommands.size() / 2], stopCommands.back());
}

const StopCase kCases[] = {
    {"FAT32 format of a protected drive", FormatSettings(1), true, Kind::kWholeDrive, Checker::Fat, true},
    {"exFAT format", FormatSettings(2), false, Kind::kWholeDrive, Checker::ExFat, false},
    {"FAT format by size", FormatSettings(0), false, Kind::kWholeDrive, Checker::Fat, false},
    {"layout, FAT32 behind an MBR, protected", LayoutSettings(1, 1, 1), false, Kind::kLayout, Checker::Fat, true},
    {"layout, exFAT, a protected drive opened", LayoutSettings(2, 0, 0), true, Kind::kLayout, Checker::ExFat, false},
    {"layout, FAT32 filled with files, protected", LayoutSettings(1, 0, 1), false, Kind::kLayout, Checker::Fat, true,
     false, true},
    {"USB strings of a protected drive", ItemsRecord({kItemUsbStrings}), true, Kind::kStrings, Checker::Fat, true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Items, StopPointsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

// An eject is the one way to cut an operation: the drive is gone, so its commands are not
// retried and nothing more is sent, even in the middle of a Format.
class EjectDuringFormatTest : public StopPointsTest {};

TEST_F(EjectDuringFormatTest, AnEjectCutsTheFormatAtTheCommandInFlight) {
  const SettingsRecord s = FormatSettings(1);
  sim::DriveDescription d = DriveOf(kDriveMb);
  d.writeProtected = true;
  const Outcome whole = RunStopped(d, s, nullptr, 0, How::kStop);
  ASSERT_GT(whole.writes, 6);
  const int at = whole.writes / 2;
  // The same point met by a Stop: the format goes on to its end.
  const auto latency = std::chrono::microseconds(3000);
  const Outcome stopped = RunStopped(d, s, IsSectorWrite, at, How::kStop, latency);
  ASSERT_TRUE(stopped.stopped);
  EXPECT_GT(stopped.commandsAfter, 10);
  // The eject while the drive still answers (the host has not yet lost it): the operation's
  // next commands are never sent.
  const Outcome ejected = RunStopped(d, s, IsSectorWrite, at, How::kEject, latency);
  ASSERT_TRUE(ejected.stopped);
  EXPECT_EQ(ejected.result, -1);
  EXPECT_LE(ejected.commandsAfter, 3) << "the eject let the format go on";
  EXPECT_LT(ejected.stopToEndMs, 10000.0);
  std::printf("Format stopped at sector write %d of %d: %d more commands, %.1f ms; ejected: %d more, %.1f ms\n", at,
              whole.writes, stopped.commandsAfter, stopped.stopToEndMs, ejected.commandsAfter, ejected.stopToEndMs);
}

TEST_F(EjectDuringFormatTest, APulledDriveEndsItsFormatPromptly) {
  const SettingsRecord s = FormatSettings(1);
  // The host keeps seeing a lost connection for 3 s after the pull: a retrying operation would
  // keep trying through it.
  station_.Bus().SetUnplugTeardown(std::chrono::milliseconds(3000));
  sim::DriveDescription d = DriveOf(kDriveMb);
  d.writeProtected = true;
  const Outcome whole = RunStopped(d, s, nullptr, 0, How::kStop);
  ASSERT_GT(whole.writes, 6);
  ItemStation::Drive& drive = station_.Plug(d, true);
  const sim::DriveId id = drive.id;
  const int i = static_cast<int>(&drive - &station_.At(0));
  station_.UseSettings(s);
  current_ = i;
  auto object = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
  object->SetIndex(i);
  ASSERT_EQ(object->Open(), 1);
  auto worker = std::make_shared<PortWorker>(std::move(object), drive.key);
  auto target = station_.Bus().Target(id);
  std::atomic<int> writes{0};
  std::atomic<bool> reached{false};
  target->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(3000)));
  target->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
    if (IsSectorWrite(c) && ++writes == whole.writes / 2) reached = true;
    return false;
  }));
  int result = 0;
  std::chrono::steady_clock::time_point endAt{};
  std::thread run([&] {
    result = SendWorkerCommand(worker, kCmdRun, nullptr);
    endAt = std::chrono::steady_clock::now();
  });
  while (!reached) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const auto pulledAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(station_.Bus().Unplug(id));
  DestroyWorker(worker, 10000, kCancelCommand);
  run.join();
  EXPECT_TRUE(worker->Destroyed());
  EXPECT_EQ(result, -1);
  const double ms = std::chrono::duration<double, std::milli>(endAt - pulledAt).count();
  EXPECT_LT(ms, 10000.0);
  std::printf("A pulled drive's Format (3 s teardown) ended %.1f ms after the pull\n", ms);
}

}  // namespace
}  // namespace kestrum::testing
