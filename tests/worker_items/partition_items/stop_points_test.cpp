// An operator's Stop, or the restart that a lock-type change, a device-count change or a port-lock
// reset makes, reaching a drive in the middle of a Format, a partition layout or a writer that
// lifts the write protection: the run ends at the next point where the drive is whole. Whatever
// command the stop lands on (the zeroed boot sector, the middle of the image, the boot sector's
// final rewrite, the lift or the restore of the protection, the block write), the drive keeps a
// volume its checker calls clean and the protection its settings ask for, and the run then ends
// as stopped, starting no further item. A layout with a CD-ROM slot keeps its new table, volumes,
// image and protection when the stop skips or ends the image's read-back. Only an eject cuts the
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
// A read of a whole 128-sector block, as an image's read-back makes them.
bool IsBlockRead(const sim::Cdb& c) {
  return c[0] == 0xF1 && c[15] == 0xAC && c[14] == 0 && ((c[7] << 8) | c[8]) == 128;
}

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

// A layout with a CD-ROM slot (types 2, 4, 5): a protected exFAT normal disk, a FAT security
// area, and a protected CD-ROM whose image is read back when verify is set.
SettingsRecord CdLayoutSettings(uint32_t type, bool verify) {
  SettingsRecord s = ItemsRecord({kItemDiskPartition});
  s.partitionType = type;
  const uint32_t mb[3] = {40, 20, 4}, fs[3] = {2, 0, 0}, wp[3] = {1, 0, 1};
  for (int k = 0; k < 3; ++k) {
    LunSetting& l = s.lun[k];
    l.capacityMb = mb[k];
    l.fileSystem = fs[k];
    l.mbrMode = 0;
    l.writeProtect = wp[k];
    l.contentMode = 0;
    l.copyFiles = 0;
    SetFieldTextUtf8(l.volumeLabel, "LUN" + std::to_string(k));
  }
  SetFieldTextUtf8(s.lun[1].initialPassword, "s3cret");
  s.lun[2].verifyImage = verify ? 1 : 0;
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

enum class Kind { kWholeDrive, kLayout, kCdLayout, kStrings };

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

// The rows of a run the stop reached: it ends as stopped, never with a pass.
void ExpectStoppedRows(const std::vector<Row>& rows) {
  bool told = false;
  for (const Row& r : rows) {
    told = told || (r.command == "User stoped" && r.status == "Fail" && r.textColor == kColorRed);
    EXPECT_NE(r.status, "Pass") << r.command;
  }
  EXPECT_TRUE(told) << "the row does not say the run was stopped";
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  int drive = -1;
  int result = 0;
  int hits = 0;               // commands the trigger matched
  bool stopped = false;       // the stop came
  double stopToEndMs = 0;     // from the stop to the end of the run
  int commandsAfter = 0;      // commands the drive served after the stop
  int writes = 0, protections = 0, blocks = 0, reads = 0;  // of the whole run (reads: of whole blocks)
  std::vector<Row> rows;      // the rows of this run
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
    const std::size_t rowsBefore = ui_.Rows(i).size();
    out.sector0Before.resize(512);
    EXPECT_TRUE(Flash(i).Read(0, out.sector0Before));
    station_.UseSettings(s);
    current_ = i;
    auto object = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
    object->SetIndex(i);
    EXPECT_EQ(object->Open(), 1);
    auto worker = std::make_shared<PortWorker>(std::move(object), drive.key);
    std::atomic<int> count{0}, after{0}, writes{0}, protections{0}, blocks{0}, reads{0};
    std::atomic<bool> stopped{false}, done{false};
    std::chrono::steady_clock::time_point stopAt{}, endAt{};
    auto target = station_.Bus().Target(id);
    target->AddFault(sim::FaultRule::Latency(latency));
    target->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
      writes += IsSectorWrite(c);
      protections += IsProtectionCommand(c);
      blocks += IsBlockWrite(c);
      reads += IsBlockRead(c);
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
    out.reads = reads.load();
    const std::vector<Row> all = ui_.Rows(i);
    out.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(rowsBefore), all.end());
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
  std::vector<uint8_t> cd;
  if (c.kind == Kind::kCdLayout) {
    // An ISO of 300 2048-byte sectors, ten blocks of the image writer.
    cd.resize(300 * 2048);
    for (std::size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    const std::string iso = scratch_ + "cd.iso";
    WriteBytes(iso, std::string(cd.begin(), cd.end()));
    SetFieldTextUtf8(c.settings.lun[2].imagePath, iso);
  }
  sim::DriveDescription d = DriveOf(kDriveMb);
  d.writeProtected = c.protectedBefore;
  // One whole run counts the commands of each kind, to place the stops through the item.
  const Outcome whole = RunStopped(d, c.settings, nullptr, 0, How::kStop, kCommandLatency, c.formatFirst);
  ASSERT_EQ(whole.result, 0) << "the item fails even when nothing stops it\n" << whole.log;
  const int writes = whole.writes, protections = whole.protections, blocks = whole.blocks, reads = whole.reads;
  if (c.kind == Kind::kCdLayout && c.settings.lun[2].verifyImage) {
    ASSERT_GE(reads, 9);
  }
  // What an unstopped run leaves: each LUN's protection, also after a power cycle.
  const uint32_t luns = Stored(whole.drive).lunCount;
  const auto protection = [&](int drive) {
    std::vector<bool> wp;
    for (uint8_t lun = 0; lun < luns; ++lun) wp.push_back(Controller(drive).WriteProtected(lun));
    return wp;
  };
  const std::vector<bool> protectedLuns = protection(whole.drive);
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
  if (c.kind == Kind::kCdLayout && c.settings.lun[2].verifyImage) {
    // The CD-ROM image is the layout's last LUN: its read-back makes the run's last block reads
    // (nine of its ten blocks are whole).
    for (const int back : {8, 4, 1})
      points.push_back({"block read " + std::to_string(reads - back) + " of " + std::to_string(reads), IsBlockRead,
                        reads - back});
  }

  std::vector<double> stopMs;
  std::vector<int> stopCommands;
  for (const How how : {How::kStop, How::kRestart}) {
    for (const Point& p : points) {
      SCOPED_TRACE(std::string(HowName(how)) + " at " + p.name);
      const Outcome o = RunStopped(d, c.settings, p.trigger, p.at, how, kCommandLatency, c.formatFirst);
      ASSERT_TRUE(o.stopped) << "the stop never came";
      // The operation was not cut (the checks below), and the run ends as stopped: the row says
      // so (the log goes with a destroyed worker).
      EXPECT_EQ(o.result, -1) << o.log;
      ExpectStoppedRows(o.rows);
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
        case Kind::kCdLayout: {
          const PartitionDescriptor stored = Stored(o.drive);
          EXPECT_EQ(stored, Stored(whole.drive)) << "the new layout was not stored";
          EXPECT_EQ(Controller(o.drive).LiveTable(), Controller(o.drive).StoredTable()) << "the layout is not shown";
          for (int slot = 0; slot < 4; ++slot) {
            if (stored.slotSize[slot] == 0) continue;
            if (stored.slotType[slot] == vendor::kCdromSlotType) {
              std::vector<uint8_t> back(cd.size());
              ASSERT_TRUE(Flash(o.drive).Read(stored.slotStart[slot], back));
              EXPECT_TRUE(back == cd) << "the CD-ROM image in slot " << slot << " is not whole";
            } else {
              const uint32_t fs = slot == 0 && c.settings.partitionType == 4 ? 0 : c.settings.lun[0].fileSystem;
              const CheckResult check = CheckSlot(stored, slot, fs == 2 ? Checker::ExFat : Checker::Fat, o.drive);
              EXPECT_TRUE(check.ok) << "slot " << slot << ":\n" << check.output;
            }
          }
          EXPECT_EQ(protection(o.drive), protectedLuns) << "a LUN's protection differs from an unstopped run's";
          Controller(o.drive).Replug();
          EXPECT_EQ(protection(o.drive), protectedLuns) << "after a power cycle";
          EXPECT_EQ(Controller(o.drive).LiveTable(), Controller(o.drive).StoredTable()) << "after a power cycle";
          break;
        }
        case Kind::kStrings:
          EXPECT_EQ(Controller(o.drive).UsbVendor(), "Acme Corp");
          EXPECT_EQ(Controller(o.drive).UsbProduct(), "Acme Stick");
          break;
      }
      if (c.kind != Kind::kCdLayout) {
        EXPECT_EQ(Controller(o.drive).WriteProtected(0), c.protectedAfter);
      }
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
    {"CD-ROM and normal disk, image verified", CdLayoutSettings(2, true), false, Kind::kCdLayout, Checker::ExFat,
     true},
    {"CD-ROM and normal disk, image not verified", CdLayoutSettings(2, false), false, Kind::kCdLayout,
     Checker::ExFat, true},
    {"security disk and CD-ROM, image verified", CdLayoutSettings(4, true), false, Kind::kCdLayout, Checker::ExFat,
     true},
    {"security disk and CD-ROM, image not verified", CdLayoutSettings(4, false), false, Kind::kCdLayout,
     Checker::ExFat, true},
    {"CD-ROM alone, image verified", CdLayoutSettings(5, true), false, Kind::kCdLayout, Checker::ExFat, true},
    {"CD-ROM alone, image not verified", CdLayoutSettings(5, false), false, Kind::kCdLayout, Checker::ExFat, true},
};

INSTANTIATE_TEST_SUITE_P(Items, StopPointsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           std::string n;
                           for (const char* p = param.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

// A Stop, or a restart, reaching a run of several items: the item it reached gets to its end, and
// no later item starts.
class StopBetweenItemsTest : public StopPointsTest {};

bool IsRegisterRead(const sim::Cdb& c) { return c[0] == 0xF1 && c[15] == 0xB1; }

TEST_F(StopBetweenItemsTest, NoItemStartsAfterAStop) {
  SettingsRecord formatThenLabel = FormatSettings(1);
  formatThenLabel.testOrder[1] = kTestOrderEnabled | kItemSetVolume;
  SettingsRecord layoutThenCapacity = LayoutSettings(2, 0, 1);
  layoutThenCapacity.testOrder[1] = kTestOrderEnabled | kItemCheckCapacity;
  SettingsRecord stringsThenFormat = ItemsRecord({kItemUsbStrings, kItemFormat});
  SettingsRecord verifyChecks = ItemsRecord({kItemFwVersion, kItemLedFreq}, 1);
  struct Case {
    const char* name;
    SettingsRecord settings;
    Trigger trigger;
    int at;
    const char* notStarted;   // the caption row of the item after the one the stop reached
    Kind ran;                 // what the item that ran leaves
  };
  const std::vector<Case> cases = {
      {"a Format, then Set volume", formatThenLabel, IsSectorWrite, 5, " -- Set volume, Processing...",
       Kind::kWholeDrive},
      {"a layout, then Check Capacity", layoutThenCapacity, IsSectorWrite, 8, " -- Check Capacity, Processing...",
       Kind::kLayout},
      {"USB strings, then a Format", stringsThenFormat, IsBlockWrite, 1, " -- Format, Processing...", Kind::kStrings},
      {"verify: the firmware version, then the LED frequency", verifyChecks, IsRegisterRead, 1,
       " --  LED Freq,Verifing...", Kind::kStrings},
  };
  for (const How how : {How::kStop, How::kRestart}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(HowName(how)) + " during " + c.name);
      const Outcome o = RunStopped(DriveOf(kDriveMb), c.settings, c.trigger, c.at, how);
      ASSERT_TRUE(o.stopped) << "the stop never came";
      EXPECT_EQ(o.result, -1);
      ExpectStoppedRows(o.rows);
      for (const Row& r : o.rows) EXPECT_NE(r.command, c.notStarted) << "an item started after the stop";
      switch (c.ran) {
        case Kind::kWholeDrive:
          ExpectNewVolume(o, Checker::Fat);
          break;
        case Kind::kLayout: {
          EXPECT_EQ(Controller(o.drive).LiveTable(), Controller(o.drive).StoredTable());
          const CheckResult check = CheckSlot(Stored(o.drive), 0, Checker::ExFat, o.drive);
          EXPECT_TRUE(check.ok) << check.output;
          break;
        }
        default: {
          std::vector<uint8_t> s0(512);
          ASSERT_TRUE(Flash(o.drive).Read(0, s0));
          EXPECT_EQ(s0, o.sector0Before) << "the Format after the stop wrote the drive";
          break;
        }
      }
    }
  }
}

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

namespace kestrum::testing {
namespace {

// Each item that goes on past a Stop to leave the drive whole marks itself stopped: the item's
// own result says so, not only the run's check after it. A Stop during the read-back of a LUN's
// image (its write is whole), in the middle of the compare, at the write's last block (the
// compare is then skipped), during a LUN's files, or during the read-back of Write Image Data:
// the item ends with -1 and says it was stopped, and the drive holds what an unstopped item
// leaves.
class ItemStopMarksTest : public DriveItemsTest {
 protected:
  struct Outcome {
    int32_t result = 0;
    int hits = 0;
    std::string log;
    int drive = -1;
  };
  // The item on a fresh drive; the Stop comes while the `at`-th command that `trigger` matches
  // is carried (never when at is 0). hits counts the matching commands of the whole item.
  Outcome RunStopped(const SettingsRecord& s, const std::function<int32_t(CI2CObject&)>& item, const Trigger& trigger,
                     int at) {
    Outcome out;
    ItemStation::Drive& drive = station_.Plug(DriveOf(kDriveMb), true);
    out.drive = static_cast<int>(&drive - &station_.At(0));
    station_.UseSettings(s);
    current_ = out.drive;
    auto worker = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
    worker->SetIndex(out.drive);
    EXPECT_EQ(worker->Open(), 1);
    worker->Refresh();   // takes the settings copy, as a command does
    std::atomic<int> hits{0};
    CI2CObject* w = worker.get();
    auto target = station_.Bus().Target(drive.id);
    target->AddFault(sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
      if (trigger(c) && ++hits == at) w->SetStop(1);
      return false;
    }));
    out.result = item(*worker);
    out.hits = hits.load();
    out.log = Utf16ToUtf8(worker->LogSnapshot());
    target->ClearFaults();
    return out;
  }
};

TEST_F(ItemStopMarksTest, AnItemThatFinishesPastAStopEndsAsStopped) {
  const std::string iso = scratch_ + "cd.iso";
  std::vector<uint8_t> cd(300 * 2048);
  for (std::size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  WriteBytes(iso, std::string(cd.begin(), cd.end()));
  SettingsRecord cdAlone = CdLayoutSettings(5, true);
  SetFieldTextUtf8(cdAlone.lun[2].imagePath, iso);
  SettingsRecord withFiles = LayoutSettings(1, 0, 1);
  const std::string folder = scratch_ + "files/";
  for (int f = 0; f < 6; ++f)
    WriteBytes(folder + "dir/f" + std::to_string(f) + ".bin", std::string(200000, static_cast<char>('a' + f)));
  withFiles.lun[0].copyFiles = 1;
  withFiles.lun[0].verifyCopiedFiles = 1;
  SetFieldTextUtf8(withFiles.lun[0].copyFolder, folder);
  // A headed image of LUN 0 (128 MB) for Write Image Data: the first 4096 sectors of a drive the
  // station formatted FAT32, which hold its volume's own sectors.
  const std::string master = scratch_ + "master.img";
  {
    ItemStation::Drive& formatted = station_.Plug(DriveOf(kDriveMb), false);
    const int i = static_cast<int>(&formatted - &station_.At(0));
    ASSERT_EQ(Run(FormatSettings(1), i).result, 0);
    std::vector<uint8_t> bytes(4 + 4096 * 512);
    const uint32_t header = kDriveMb * 2048;
    std::memcpy(bytes.data(), &header, 4);
    ASSERT_TRUE(Flash(i).Read(0, std::span<uint8_t>(bytes.data() + 4, 4096 * 512)));
    WriteBytes(master, std::string(bytes.begin(), bytes.end()));
  }
  SettingsRecord writeImage = ItemsRecord({kItemWriteImage});
  SetFieldTextUtf8(writeImage.writeImagePath, master);
  const auto layout = [](CI2CObject& w) { return w.UpdatePartitions(); };
  const auto image = [](CI2CObject& w) { return w.WriteImageData(true); };
  struct Point {
    const char* name;
    int fromEnd;   // the stop comes at the count of an unstopped item less this
  };
  struct Case {
    const char* name;
    SettingsRecord settings;
    std::function<int32_t(CI2CObject&)> item;
    Trigger trigger;
    std::vector<Point> points;
    const char* line;   // what the item's log says
  };
  const std::vector<Case> cases = {
      {"a CD-ROM image read back", cdAlone, layout, IsBlockRead,
       {{"two blocks before its compare's end", 2}, {"its compare's last whole block", 1}},
       "Disk partition: stopped"},
      {"a CD-ROM image written", cdAlone, layout, IsSectorWrite, {{"its last block", 0}}, "Disk partition: stopped"},
      {"a LUN's files", withFiles, layout, IsSectorWrite, {{"their last writes", 1}}, "Disk partition: stopped"},
      {"Write Image Data read back", writeImage, image, IsBlockRead, {{"two blocks before its end", 2}},
       "not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = RunStopped(c.settings, c.item, c.trigger, 0);
    ASSERT_EQ(whole.result, 0) << whole.log;
    for (const Point& p : c.points) {
      SCOPED_TRACE(p.name);
      const int at = whole.hits - p.fromEnd;
      ASSERT_GT(at, 0);
      const Outcome o = RunStopped(c.settings, c.item, c.trigger, at);
      EXPECT_EQ(o.result, -1) << "the item passed past its Stop\n" << o.log;
      EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
      // The item went on to its end: the drive holds what the unstopped item left.
      EXPECT_EQ(Controller(o.drive).LiveTable(), Controller(whole.drive).LiveTable());
      EXPECT_EQ(Controller(o.drive).StoredTable(), Controller(whole.drive).StoredTable());
      for (uint8_t lun = 0; lun < 2; ++lun)
        EXPECT_EQ(Controller(o.drive).WriteProtected(lun), Controller(whole.drive).WriteProtected(lun));
    }
  }
}

}  // namespace
}  // namespace kestrum::testing
