/*
 * Checks the port worker on simulated drives: identifying and opening a drive, refreshing its row,
 * running items, surviving faults, and reading volumes mounted on the host. Ready plugs a drive,
 * opens a worker on it and then formats the test volume, in that order because formatting uses the
 * worker's open channel. The worker's calls send rows to the fixture's window, and the tests
 * compare these with return values, the controller's state and the files left in the station
 * folder. Runs are steered by a hook that takes the place of the item drivers. The crash guard and
 * the NTFS label reader also have tests of their own without a bus.
 */
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "platform/sync.h"
#include "worker/crash_guard.h"
#include "worker/host_volume.h"
#include "worker/worker_factory.h"
#include "tests/worker_items/answer_faults.h"
#include "worker_fixture.h"

namespace kestrum::testing {
namespace {

using sim::ControllerModel;

// 64 MB volume with 1 MB used.
TestVolumeLayout SmallVolume() {
  TestVolumeLayout v;
  v.sectorsPerCluster = 8;
  v.totalClusters = 16384;
  // A cluster is 8 sectors of 512 bytes, 4 KB: 256 of them are the 1 MB used and 16384 the 64 MB.
  v.freeClusters = 16384 - 256;
  return v;
}

// The sanitizers would stop at the store; the test wants the machine fault itself.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) int32_t DereferenceNull(CI2CObject& w) {
  // The pointer itself is volatile, so the compiler cannot see that it is null and drop the store.
  // Keeping the function out of line lets its name appear in the crash report.
  volatile int* volatile p = nullptr;
  *p = static_cast<int>(w.capacitySectors);
  return 0;
}

// A transport that faults (null store) on a chosen command, as a broken driver would.
class FaultingTransport final : public device::Transport {
 public:
  FaultingTransport(std::unique_ptr<device::Transport> inner, std::shared_ptr<std::atomic<int>> countdown)
      : inner_(std::move(inner)), countdown_(std::move(countdown)) {}
  __attribute__((no_sanitize("null"))) device::CommandResult Execute(const device::Command& c) override {
    // fetch_sub gives the value before the subtraction: set to 3, the calls see 3, 2 and 1, and
    // the third faults. A counter that starts at 0 goes negative and does not strike.
    if (countdown_->fetch_sub(1) == 1) {
      volatile int* volatile p = nullptr;
      *p = 1;
    }
    return inner_->Execute(c);
  }
  device::TransportKind Kind() const override { return inner_->Kind(); }
  uint32_t MaxTransferBytes() const override { return inner_->MaxTransferBytes(); }
  std::string Name() const override { return inner_->Name(); }

 private:
  std::unique_ptr<device::Transport> inner_;
  std::shared_ptr<std::atomic<int>> countdown_;
};

// Wraps each transport the inner opener gives. They share one countdown, so commands are counted
// across all of them, and the shared pointer keeps it alive for a transport that outlives the
// opener.
class FaultingOpener final : public device::NodeOpener {
 public:
  explicit FaultingOpener(device::NodeOpener& inner) : inner_(inner) {}
  std::unique_ptr<device::Transport> Open(const std::string& node, std::string* error) override {
    auto t = inner_.Open(node, error);
    return t ? std::make_unique<FaultingTransport>(std::move(t), countdown) : nullptr;
  }
  std::shared_ptr<std::atomic<int>> countdown = std::make_shared<std::atomic<int>>(0);

 private:
  device::NodeOpener& inner_;
};

class Worker : public WorkerBusTest {
 protected:
  // A plugged, opened and formatted drive of the model.
  std::unique_ptr<CI2CObject> Ready(ControllerModel model, int port,
                                    const TestVolumeLayout& v = SmallVolume()) {
    sim::DriveDescription d;
    d.model = model;
    drive_ = Plug(d, port);
    auto w = MakeWorker(drive_.key);
    EXPECT_EQ(w->Open(), 1);
    Format(*w, v);
    return w;
  }
  Row Last(int port) {
    auto rows = ui_.Rows(port);
    // With no row yet, an empty Row makes the comparison fail instead of reading past the end.
    return rows.empty() ? Row{} : rows.back();
  }
  PluggedDrive drive_;
};

TEST_F(Worker, EachModelIsIdentifiedAndAnUnknownControllerIsNot) {
  struct Case {
    ControllerModel model;
    bool capacityUnknown;
    int32_t open;
    const char* name;
    int32_t family;
  };
  // Open gives 1 for a known controller, 0 for one it does not recognise and -1 when a needed
  // capacity answer is missing; the last two both leave "Other" and family -1. Wisp shares family
  // 1 with Vell yet opens without a capacity, so the family does not decide this.
  const Case cases[] = {
      {ControllerModel::Tarn, false, 1, "Tarn", 0},
      {ControllerModel::Vell, false, 1, "Vell", 1},
      {ControllerModel::VellS, false, 1, "VellS", 1},
      {ControllerModel::Wisp, false, 1, "Wisp", 1},
      {ControllerModel::VellAB, false, 1, "VellAB", 2},
      {ControllerModel::Unrecognised, false, 0, "Other", -1},
      // Vell, VellS and VellAB must answer READ CAPACITY; Tarn and Wisp are not asked.
      {ControllerModel::Vell, true, -1, "Other", -1},
      {ControllerModel::VellAB, true, -1, "Other", -1},
      {ControllerModel::Wisp, true, 1, "Wisp", 1},
      {ControllerModel::Tarn, true, 1, "Tarn", 0},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sim::ModelName(c.model)) + (c.capacityUnknown ? " capacity unknown" : ""));
    sim::DriveDescription d;
    d.model = c.model;
    d.faults.capacityUnknown = c.capacityUnknown;
    // The drives stay plugged to the end of the test, so each needs a port of its own.
    PluggedDrive p = Plug(d, port++);
    auto w = MakeWorker(p.key);
    EXPECT_EQ(w->Open(), c.open);
    EXPECT_EQ(w->modelName, c.name);
    EXPECT_EQ(w->controllerFamily, c.family);
  }
}

TEST_F(Worker, FactoryDriverDriveIsOpenedOverBulkOnlyAndKeyedByItsPort) {
  sim::DriveDescription d;
  d.model = ControllerModel::VellAB;
  sim::DriveSpec spec = sim::DriveSpecFor(d);
  spec.driver = "usbfs";
  const sim::DriveId id = bus_->Plug(root_, 3, spec);
  ASSERT_GT(id, 0);
  sim::AttachController(*bus_->Target(id), d);
  // Set before Open, which gets its transport through this call for a worker made with true.
  env_->openBulkOnly = [this](const std::string& name) { return bus_->OpenBulkOnly(name); };
  const std::string name = bus_->UsbName(id);
  CI2CObject w(name, ui_.Window(), true, env_);
  EXPECT_EQ(w.Open(), 1);
  EXPECT_EQ(w.modelName, "VellAB");
  char16_t key[130] = {};
  // sizeof gives the buffer's 260 bytes, while the reader below counts its 130 UTF-16 units.
  EXPECT_EQ(w.GetUsbProperty(key, sizeof key), 1);
  EXPECT_EQ(ReadFixedTextUtf8(key, 130), name);
  // Mass-storage workers report no property.
  CI2CObject storage("/none", ui_.Window(), false, env_);
  char16_t none[130] = {};
  EXPECT_EQ(storage.GetUsbProperty(none, sizeof none), 0);
  EXPECT_EQ(none[0], u'\0');
}

TEST_F(Worker, LoadSettingsReadsDefaultCfgOrFails) {
  auto w = MakeWorker("/none");
  EXPECT_EQ(w->LoadSettings(), -1);  // no Default.cfg in the station folder
  SettingsRecord r = MakeFreshRecord();
  r.capUnitGb = 1;
  // The file is the bare image of the record, with no header around it.
  ASSERT_TRUE(AtomicWriteFile(station_ + "Default.cfg",
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&r), sizeof r)));
  EXPECT_EQ(w->LoadSettings(), 0);
  // Checked in the shared settings, not in the worker: loading replaces what every later Snapshot
  // sees.
  EXPECT_EQ(WorkerSettings::Instance().Snapshot()->capUnitGb, 1);
}

TEST_F(Worker, OpenOfAMissingDeviceFails) {
  auto w = MakeWorker(station_ + "bus/sys/devices/none");
  EXPECT_EQ(w->Open(), 0);
  // Refresh returns 0 here as it does for a healthy drive; the failure shows in the red row alone.
  EXPECT_EQ(w->Refresh(), 0);
  EXPECT_EQ(Last(-1).command, "Unknow Flash");
  EXPECT_EQ(Last(-1).status, "Other");
  EXPECT_EQ(Last(-1).textColor, kColorRed);
}

TEST_F(Worker, RefreshFillsTheRowWithUsageAndTheDeviceInformationLine) {
  struct Case {
    ControllerModel model;
    const char* flashId;
  };
  const Case cases[] = {{ControllerModel::Wisp, "98DE98927A56"},
                        {ControllerModel::VellS, "000000000000"},
                        {ControllerModel::Tarn, "000000000000"},
                        {ControllerModel::VellAB, "000000000000"}};
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ModelName(c.model));
    ui_.Clear();
    auto w = Ready(c.model, port);
    // Rows carry this index, so the drive in port 1 reports as row 0.
    w->SetIndex(port - 1);
    EXPECT_EQ(w->Refresh(), 0);
    const auto rows = ui_.Rows(port - 1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].command, "!refresh");
    EXPECT_EQ(rows[1].command, "Detect disk capacity...");
    EXPECT_EQ(rows[2].command, "Used: 1 MB / 64 MB");
    EXPECT_EQ(rows[2].textColor, 0);
    // Fifteen fields parted by commas: field 1 is the mount point, "--" when there is none, field
    // 2 the label and field 5 the file system. Other tests find them by these positions.
    EXPECT_EQ(rows[2].status, std::string(",--,KESTRUM, 64 MB,Used: 1 MB ,FAT32,1F3A 1000,0123456789AB,"
                                          "KESTRUM,Flash Disk,Kestrum,USB Flash Disk,") +
                                  sim::ModelName(c.model) + "," + c.flashId + ",1.0.3.2");
    // 16384 clusters of 8 sectors.
    EXPECT_EQ(w->capacitySectors, 131072u);
    ++port;
  }
}

TEST_F(Worker, DeviceInformationIsLeftOutWhenHiddenAndThePasswordIsSet) {
  SetSettings([](SettingsRecord& r) {
    r.uiShowId = 0;
    SetFieldTextUtf8(r.adminPasswordHash, "21116c86a1014b6bfdd29734201ca434");
  });
  auto w = Ready(ControllerModel::Vell, 1);
  w->Refresh();
  const auto rows = ui_.Rows();
  // "!clear" is a row more than a plain refresh sends, so the usage comes fourth, with an empty
  // status in place of the device line.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].command, "!clear");
  EXPECT_EQ(rows[3].command, "Used: 1 MB / 64 MB");
  EXPECT_EQ(rows[3].status, "");
}

TEST_F(Worker, DriveWithoutAVolumeShowsNotFormattedInRed) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  // Format is left out, so sector 0 lacks the mark and OpenTestVolume returns null.
  auto w = MakeWorker(Plug(d, 1).key);
  ASSERT_EQ(w->Open(), 1);
  w->Refresh();
  const auto rows = ui_.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].command, "!refresh");
  EXPECT_EQ(rows[3].command, "Not formated");
  EXPECT_EQ(rows[3].status, "Vell");
  EXPECT_EQ(rows[3].textColor, kColorRed);
}

// Only a LUN table the drive answered whole tells a CD-ROM slot from a disk: one under a failed
// status, or cut short, leaves LUN 0 a disk whose volume is opened as any other.
TEST_F(Worker, ALunTableUnderAFailedStatusMakesNoCdrom) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  drive_ = Plug(d, 1);
  auto w = MakeWorker(drive_.key);
  ASSERT_EQ(w->Open(), 1);
  // Vell belongs to family 1, as the identification test shows.
  const uint16_t table = vendor::RegistersForFamily(1).lunTable;
  for (const Answer answer : {Answer::kCheckWithData, Answer::kShort}) {
    SCOPED_TRACE(AnswerName(answer));
    // The faulty answer does carry a CD-ROM type in byte 40, so a worker that used the data in
    // spite of the status or the length would return 1.
    auto faulty = FaultyAnswers::Install(*bus_->Target(drive_.id), drive_.controller,
                                         {RegisterRead(table), 1, answer, 48,
                                          [](std::span<uint8_t> t) { t[40] = vendor::kCdromSlotType; }});
    // A marker value: taking the slot for a CD-ROM would overwrite it with the slot's size.
    w->capacitySectors = 77;
    EXPECT_EQ(w->IsCdromLun(), 0);
    // Without this the test would also pass if the table had never been read.
    EXPECT_TRUE(faulty->Fired());
    EXPECT_EQ(w->capacitySectors, 77u);
  }
}

TEST_F(Worker, CdromSlotShownAsLun0IsReadyWithoutAVolume) {
  sim::DriveDescription d;
  d.model = ControllerModel::VellS;
  d.lun0Cdrom = true;
  drive_ = Plug(d, 1);
  auto w = MakeWorker(drive_.key);
  ASSERT_EQ(w->Open(), 1);
  EXPECT_EQ(w->IsCdromLun(), 1);
  // The slot's size in 512-byte sectors, all of it counted as used.
  const uint32_t sectors = drive_.controller->Lun0Sectors() * (drive_.controller->Lun0SectorSize() / 512);
  EXPECT_EQ(w->capacitySectors, sectors);
  EXPECT_EQ(w->CheckReady(), 1);
  // 2048 sectors of 512 bytes make 1 MB.
  const std::string mb = std::to_string(sectors / 2048);
  EXPECT_EQ(w->GetUsageText(), "Used: " + mb + " MB / " + mb + " MB[CD_ROM]");
}

TEST_F(Worker, UsageTextInMegabytesAndGigabytes) {
  struct Case {
    uint8_t gb;
    uint32_t spc, total, free;
    const char* text;
  };
  // The setting picks the unit of the total alone; the used part takes its own from its size.
  // 15974400 sectors are 7800 MB, or 7.617 GB shown as 7.62. 3000 used sectors are 1.46 MB and
  // show as 1 MB, 1000 are 500 KB. 2097152 clusters of 8 sectors are 8192 MB.
  const Case cases[] = {
      {0, 1, 15974400, 15974400 - 3000, "Used: 1 MB / 7800 MB"},
      {1, 1, 15974400, 15974400 - 3000, "Used: 1 MB / 7.62 GB"},
      {0, 1, 15974400, 15974400 - 1000, "Used: 500 KB / 7800 MB"},
      {1, 1, 15974400, 15974400 - 1000, "Used: 500 KB / 7.62 GB"},
      {1, 8, 2097152, 0, "Used: 8.0 GB / 8.00 GB"},
      {0, 8, 2097152, 2097152, "Used: 0 KB / 8192 MB"},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetSettings([&](SettingsRecord& r) { r.capUnitGb = c.gb; });
    TestVolumeLayout v;
    v.sectorsPerCluster = c.spc;
    v.totalClusters = c.total;
    v.freeClusters = c.free;
    auto w = Ready(ControllerModel::Vell, port++, v);
    // CheckReady opens the volume and takes its counts; the usage text is made from them.
    ASSERT_EQ(w->CheckReady(), 1);
    EXPECT_EQ(w->GetUsageText(), c.text);
    EXPECT_EQ(w->noVolume, 0);
  }
}

TEST_F(Worker, BinIndexTakesTheFirstEntryTheCapacityReaches) {
  struct Case {
    std::vector<uint32_t> minima;
    int32_t bin;
  };
  // 8000000 sectors are 3906.25 MB, taken as 3906: that reaches 3000 and 3906 but not 3907 or
  // 4000. An entry of 0 matches nothing and hides those behind it, so {0, 3000} gives -1 although
  // 3000 would fit.
  const Case cases[] = {{{8000, 3000, 0}, 1}, {{8000, 4000, 0}, -1}, {{0, 3000}, -1},
                        {{3906}, 0},          {{3907}, -1},         {{}, -1}};
  for (const Case& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    for (std::size_t i = 0; i < c.minima.size(); ++i) r.bins[i].minCapacityMb = c.minima[i];
    EXPECT_EQ(CI2CObject::BinIndexForCapacity(r, 8000000), c.bin);
  }
}

TEST_F(Worker, BinColourGoesToTheTextOrTheBackground) {
  struct Case {
    uint32_t mode;
    int32_t text, back;
    bool row;
  };
  // The 64 MB drive misses the first bin's 100 MB and reaches the second's 60, so 0xFF00 is the
  // colour. Mode 0 leaves the row plain, 1 colours the text and 2 the background; in mode 3 the
  // usage row is not sent at all.
  const Case cases[] = {{0, 0, -1, true}, {1, 0xFF00, -1, true}, {2, 0, 0xFF00, true}, {3, 0, 0, false}};
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetSettings([&](SettingsRecord& r) {
      r.binColorMode = c.mode;
      r.bins[0] = {100, 0xFF};
      r.bins[1] = {60, 0xFF00};
    });
    ui_.Clear();
    auto w = Ready(ControllerModel::Vell, port++);
    w->Refresh();
    const auto rows = ui_.Rows();
    ASSERT_EQ(rows.size(), c.row ? 3u : 2u);
    if (!c.row) continue;
    EXPECT_EQ(rows[2].textColor, c.text);
    EXPECT_EQ(rows[2].backColor, c.back);
  }
}

TEST_F(Worker, DriveUnpluggedAtAnyPointOfARefreshEndsInARedRow) {
  // How many commands a whole refresh takes.
  auto healthy = Ready(ControllerModel::Wisp, 1);
  // Drops the commands of opening and formatting, so the count is that of the refresh alone.
  drive_.controller->ClearTrace();
  healthy->Refresh();
  const std::size_t commands = drive_.controller->Trace().size();
  // A short or empty trace would let the loop below pass with little or nothing tried.
  ASSERT_GT(commands, 8u);
  const Row complete = Last(-1);
  healthy.reset();
  // Frees port 1, which each round of the loop uses again.
  ASSERT_TRUE(bus_->Unplug(drive_.id));

  for (std::size_t n = 0; n < commands; ++n) {
    SCOPED_TRACE("unplugged at command " + std::to_string(n));
    ui_.Clear();
    auto w = Ready(ControllerModel::Wisp, 1);
    // Added after Ready, so n counts from the refresh's first command: 0 pulls the drive at that
    // command, 1 at the one after it.
    bus_->Target(drive_.id)->AddFault(sim::FaultRule::Unplug().After(static_cast<uint32_t>(n)).Times(1));
    EXPECT_EQ(w->Refresh(), 0);
    const Row last = Last(-1);
    // Only the last command, the session end after everything was read, may go unnoticed.
    if (n + 1 == commands && last.textColor != kColorRed) {
      EXPECT_EQ(last.status, complete.status);
    } else {
      EXPECT_EQ(last.textColor, kColorRed) << last.command << " | " << last.status;
    }
    // The next round plugs into the same port, so this drive has to be off the bus first.
    EXPECT_TRUE(WaitUntil([&] { return bus_->Drives().empty(); }));
  }
}

TEST_F(Worker, RunEndsWithSuccessOrFailAndTheLowByteOfTheErrorSum) {
  auto w = Ready(ControllerModel::Vell, 1);
  // The hook stands in for the items; its result decides between success and failure, and Run
  // returns it.
  w->SetRunItemsHookForTest([](CI2CObject& self) {
    self.SetStop(1);
    return 0;
  });
  EXPECT_EQ(w->Run(), 0);
  auto rows = ui_.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "Processing");
  EXPECT_EQ(rows[1].command, "!success");
  EXPECT_EQ(rows[1].status, "0x00");
  // Run clears the stop request on its way out, so it cannot carry over to the next run.
  EXPECT_EQ(w->GetStop(), 0);

  ui_.Clear();
  w->SetRunItemsHookForTest([](CI2CObject& self) {
    // 240 + 255 + 5 = 500. The row shows the low byte, 0xF4, while GetErrorCode gives the whole
    // sum.
    self.errorBytes = {0xF0, 0xFF, 0x05, 0, 0, 0, 0, 0};  // 0x1F4
    self.SetStop(1);
    return -1;
  });
  EXPECT_EQ(w->Run(), -1);
  rows = ui_.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].command, "!fail");
  EXPECT_EQ(rows[1].status, "0xF4");
  EXPECT_EQ(w->GetErrorCode(), 0x1F4);
  EXPECT_EQ(w->GetStop(), 0);
}

// With no hook set there is nothing to run. A drive on which nothing was done must not show as
// passed, so the run fails.
TEST_F(Worker, RunWithoutItemDriversFailsRatherThanPass) {
  auto w = Ready(ControllerModel::Vell, 1);
  EXPECT_EQ(w->Run(), -1);
  EXPECT_EQ(Last(-1).command, "!fail");
}

TEST_F(Worker, FaultInARunLeavesACrashReportAndAFailedRowAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::function<int32_t(CI2CObject&)> hook;
    const char* expTxtHas;
    int signo;
  };
  // The exception raises no signal, so its dump carries 0 and the report has the exception's text
  // instead of a signal name.
  const Case cases[] = {
      {"null pointer", DereferenceNull, "SIGSEGV", SIGSEGV},
      {"abort", [](CI2CObject&) -> int32_t { std::abort(); }, "SIGABRT", SIGABRT},
      {"exception", [](CI2CObject&) -> int32_t { throw std::runtime_error("item broke"); },
       "item broke", 0},
  };
  auto w = Ready(ControllerModel::Vell, 1);
  w->SetIndex(2);
  // The folder is the index plus one in two digits: index 2 writes to 03, and a worker without an
  // index to 00.
  const std::string folder = station_ + "Exception/03/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.Clear();
    // Removes the previous case's report, so what is read below was written by this one.
    std::filesystem::remove_all(station_ + "Exception");
    w->SetRunItemsHookForTest(c.hook);
    EXPECT_EQ(w->Run(), -1);
    const auto rows = ui_.Rows(2);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, "Processing");
    EXPECT_EQ(rows[1].command, "Abnormal exit");
    EXPECT_EQ(rows[1].status, "Fail");
    EXPECT_EQ(rows[1].textColor, kColorRed);
    EXPECT_EQ(rows[2].command, "!fail");
    // No hook set an error byte, so the plain sum would read 0x00 as after a success; a crashed
    // run reports 0x80 instead.
    EXPECT_EQ(rows[2].status, "0x80") << "a failed run never reports the code of a pass";
    const std::string exp = ReadText(folder + "exp.txt");
    EXPECT_NE(exp.find(c.expTxtHas), std::string::npos) << exp;
    const std::string dump = ReadText(folder + "dump.dmp");
    // The four-byte mark comes first and the signal number is in bytes 8 to 11, so 12 bytes are
    // the least that can be read.
    ASSERT_GE(dump.size(), 12u);
    EXPECT_EQ(dump.substr(0, 4), "KDMP");
    int32_t signo = 0;
    std::memcpy(&signo, dump.data() + 8, 4);
    EXPECT_EQ(signo, c.signo);
    // The report folder is closed to other accounts.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }
  // The null-pointer trace names the faulting function and its source line.
  ui_.Clear();
  w->SetRunItemsHookForTest(DereferenceNull);
  w->Run();
  const std::string exp = ReadText(folder + "exp.txt");
  EXPECT_NE(exp.find("DereferenceNull"), std::string::npos) << exp;
  EXPECT_NE(exp.find("worker_test.cpp("), std::string::npos) << exp;
  // A second fault replaces the report.
  std::ofstream(folder + "exp.txt") << "stale";
  w->Run();
  EXPECT_EQ(ReadText(folder + "exp.txt").find("stale"), std::string::npos);
  // The worker still serves its drive.
  ui_.Clear();
  w->Refresh();
  EXPECT_EQ(Last(2).command, "Used: 1 MB / 64 MB");
}

TEST_F(Worker, FaultDeepInADeviceCallReleasesTheDeviceForOtherThreads) {
  FaultingOpener opener(bus_->Opener());
  env_->nodeOpener = &opener;
  // Made after opener and so destroyed before it, while the environment still points to it.
  auto w = Ready(ControllerModel::Vell, 1);
  auto block = drive_.controller->ParamBlockBytes();
  uint32_t sum = 0;
  // Four slot sizes in sectors, big-endian, at bytes 30, 34, 38 and 42.
  for (int i = 0; i < 4; ++i) sum += vendor::GetBe32(&block[30 + 4 * i]);
  // The run asks for the LUN list, which takes the device lock again; its third command faults.
  w->SetRunItemsHookForTest([&](CI2CObject& self) {
    // Armed inside the run, so commands sent before the hook do not count.
    opener.countdown->store(3);
    return self.SendUsbInfo();
  });
  EXPECT_EQ(w->Run(), -1);
  // Disarmed whatever happened: a fault left armed would strike the unguarded thread below.
  const int left = opener.countdown->exchange(0);
  EXPECT_LE(left, 0) << "the run ended before its third command";
  EXPECT_EQ(ui_.Count("Abnormal exit"), 1);
  const std::string exp = ReadText(station_ + "Exception/00/exp.txt");
  EXPECT_NE(exp.find("FaultingTransport"), std::string::npos) << exp;
  // Another thread gets the device (a fresh answer, no cached value exists yet).
  uint32_t mb = 0;
  // A second thread is needed: this one could take the device lock again even if the fault had
  // left it held. If it were still held, the call would not come back.
  std::thread([&] { mb = w->GetTotalCapacityMb(); }).join();
  EXPECT_EQ(mb, sum / 2048);
  // No vendor session is left open on the controller after the fault and the later call.
  EXPECT_FALSE(drive_.controller->SessionOpen());
}

TEST_F(Worker, GuardRecordsTheFaultAndReturnsToTheInnermostGuard) {
  auto w = Ready(ControllerModel::Vell, 1);
  FaultRecord record;
  EXPECT_EQ(RunGuarded([&] { DereferenceNull(*w); }, &record), GuardOutcome::Fault);
  EXPECT_EQ(record.signo, SIGSEGV);
  // The store went to the null pointer, so the recorded address is 0.
  EXPECT_EQ(record.address, 0u);
  EXPECT_GT(record.frameCount, 1u);
  EXPECT_GT(record.stackLength, 0u);
  // Nested guards: the inner fault returns to the inner guard only.
  bool outerFinished = false;
  // The inner guard has dealt with the fault, so the outer body runs to its end and reports
  // Returned.
  EXPECT_EQ(RunGuarded(
                [&] {
                  FaultRecord inner;
                  EXPECT_EQ(RunGuarded([&] { DereferenceNull(*w); }, &inner), GuardOutcome::Fault);
                  outerFinished = true;
                },
                &record),
            GuardOutcome::Returned);
  EXPECT_TRUE(outerFinished);
}

// The frames between a fault and its guard unwind: their destructors run. Where a frame cannot
// pass the fault on (a fault inside a C library routine called from a frame with cleanups, a
// destructor that faults as well) the rest is abandoned, and the station locks it held still go.
struct SetOnExit {
  bool* flag;
  ~SetOnExit() { *flag = true; }
};

// noipa keeps this a real call the compiler knows nothing about, so a frame with a destructor to
// run lies between the fault and the guard.
[[gnu::noipa]] __attribute__((no_sanitize("null"))) void FaultUnder(bool* unwound) {
  SetOnExit mark{unwound};
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Here the fault is inside strlen, called while a lock and a string are held: the case where the
// frame's cleanups cannot run.
[[gnu::noipa]] __attribute__((no_sanitize("null", "address"))) std::size_t FaultInLibrary(StationMutex& m) {
  std::lock_guard lock(m);
  std::string text = "frame with cleanups";
  volatile uintptr_t bad = 16;   // an address no mapping holds
  // Using text after the call keeps it alive across the fault, so the frame does have a cleanup.
  return std::strlen(reinterpret_cast<const char*>(bad)) + text.size();
}

struct FaultOnExit {
  // Runs while the first fault is unwinding and raises a second one.
  ~FaultOnExit() { FaultUnder(&ignored); }
  bool ignored = false;
};

[[gnu::noipa]] void FaultTwice(bool* unwound) {
  // Declared before the call that faults, so its destructor is on the way to the guard.
  FaultOnExit second;
  FaultUnder(unwound);
}

TEST(CrashGuard, FramesUnwindToTheGuardOrAreGivenUpWithoutLeavingALock) {
  FaultRecord record;
  bool unwound = false;
  EXPECT_EQ(RunGuarded([&] { FaultUnder(&unwound); }, &record), GuardOutcome::Fault);
  EXPECT_TRUE(unwound) << "the destructor between the fault and the guard ran";
  EXPECT_EQ(record.signo, SIGSEGV);

  StationMutex m;
  // The abandoned frame's string is lost with it.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  EXPECT_EQ(RunGuarded([&] { FaultInLibrary(m); }, &record), GuardOutcome::Fault);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  // try_lock makes a lock left behind fail the test instead of hanging it.
  EXPECT_TRUE(m.try_lock()) << "the lock of a frame that could not unwind is given back";
  m.unlock();

  unwound = false;
  // Only the outcome is checked: how far the frames unwound is open when a destructor faults too.
  EXPECT_EQ(RunGuarded([&] { FaultTwice(&unwound); }, &record), GuardOutcome::Fault);
  // The guard still works after each way out, and a normal body still returns.
  bool ran = false;
  EXPECT_EQ(RunGuarded([&] { ran = true; }, &record), GuardOutcome::Returned);
  EXPECT_TRUE(ran);
}

TEST_F(Worker, LogTextIsCopiedOnlyWhenTheBufferHoldsTheTerminator) {
  auto w = MakeWorker("/none");
  w->AppendLog("abc");
  const int32_t n = 6;  // "abc\r\n" and the terminator
  // The needed size comes back whether or not the text is copied, so a null buffer of length 0
  // serves to ask for it.
  EXPECT_EQ(w->GetLogText(nullptr, 0), n);
  std::u16string buffer(8, u'x');
  EXPECT_EQ(w->GetLogText(buffer.data(), n - 1), n);
  // One unit too few copies nothing, not even a shortened text.
  EXPECT_EQ(buffer, std::u16string(8, u'x'));
  EXPECT_EQ(w->GetLogText(buffer.data(), n), n);
  EXPECT_EQ(std::u16string(buffer.c_str()), u"abc\r\n");
}

TEST_F(Worker, SendersFillTheirFieldsAndCutLongTexts) {
  auto w = MakeWorker("/none");
  w->SetIndex(-1);
  // The fields hold 260 and 1040 units with their terminators, so 259 and 1039 characters arrive.
  w->PostRow(std::string(300, 'c').c_str(), std::string(2000, 's').c_str(), 5, 6);
  std::array<uint8_t, kUsbInfoBytes> payload{};
  payload[0] = 'A';
  // With a first number of 0 the second is not sent either: the row below has 0 and 0, while 3 and
  // 9 both arrive.
  w->PostData(payload.data(), "!SNnum", 0, 9);
  // A null payload is allowed; the row then carries the numbers.
  w->PostData(nullptr, "!SNnum", 3, 9);
  std::array<int32_t, kResultColumns> colors{};
  colors.fill(kColorRed);
  w->PostResultArray("Fail", colors);
  const auto rows = ui_.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].port, -1);
  EXPECT_EQ(rows[0].command.size(), 259u);
  EXPECT_EQ(rows[0].status.size(), 1039u);
  EXPECT_EQ(rows[0].textColor, 5);
  EXPECT_EQ(rows[0].backColor, 6);
  // A plain row leaves the cells at -1, no colour of their own.
  EXPECT_EQ(rows[0].cellColors[0], -1);
  EXPECT_EQ(rows[1].usbInfo[0], u'A');
  EXPECT_EQ(rows[1].number1, 0);
  EXPECT_EQ(rows[1].number2, 0);
  EXPECT_EQ(rows[1].textColor, -1);
  EXPECT_EQ(rows[2].number1, 3);
  EXPECT_EQ(rows[2].number2, 9);
  // The row's own colour is green here although every cell is red: the cells carry their colours
  // apart from it.
  EXPECT_EQ(rows[3].textColor, kColorGreen);
  EXPECT_EQ(rows[3].cellColors[16], kColorRed);
  EXPECT_EQ(rows[3].command, "");

  HWND gone = nullptr;
  // Made and destroyed on the user-interface thread, so gone names a window that no longer exists.
  // A report to it has to return all the same, or a worker would hang when its window closes.
  ui_.Run([&] {
    gone = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM, const Payload&) { return LRESULT{0}; });
    DestroyWindow(gone);
  });
  CI2CObject orphan("/none", gone, false, env_);
  EXPECT_EQ(orphan.PostRow("!refresh", nullptr, -1, -1), 1);
}

TEST_F(Worker, UsbInfoListsTheLunsUpToFour) {
  struct Case {
    uint8_t luns;
    int32_t result;
  };
  const Case cases[] = {{1, 0}, {4, 0}, {5, -1}};
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.luns});
    ui_.Clear();
    auto w = Ready(ControllerModel::Vell, port++);
    auto block = drive_.controller->ParamBlockBytes();
    // Byte 79 of the parameter block is the LUN count; the rest goes back as it was read.
    block[79] = c.luns;
    drive_.controller->SetParamBlockBytes(block);
    EXPECT_EQ(w->SendUsbInfo(), c.result);
    const auto rows = ui_.Rows();
    // Five LUNs are more than the list takes: the call fails and sends no row, rather than a list
    // cut to four.
    if (c.result < 0) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].command, "!usbinfo");
    // Four LUNs give 1, 2, 3, 4, 0; the fifth entry shows that the list ends.
    for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(rows[0].usbInfo[i], i < c.luns ? char16_t(i + 1) : u'\0');
  }
}

TEST_F(Worker, TotalCapacityIsTheSumOfTheSlots) {
  auto w = Ready(ControllerModel::Vell, 1);
  auto block = drive_.controller->ParamBlockBytes();
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += vendor::GetBe32(&block[30 + 4 * i]);
  // A sum of 0 would make the comparisons below mean nothing.
  ASSERT_GT(sum, 0u);
  EXPECT_EQ(w->GetTotalCapacityMb(), sum / 2048);
  I2CWorkerFactory factory(env_);
  EXPECT_EQ(factory.GetTotalCapacityMb(*w), sum / 2048);
}

TEST_F(Worker, ACommandKeepsTheSettingsCopyItStartedWith) {
  SetSettings([](SettingsRecord& r) { r.capUnitGb = 0; });
  auto w = Ready(ControllerModel::Vell, 1);
  std::vector<int> seen;
  w->SetRunItemsHookForTest([&](CI2CObject& self) {
    seen.push_back(self.Settings().capUnitGb);
    SettingsRecord r = *WorkerSettings::Instance().Snapshot();
    r.capUnitGb = 1;
    WorkerSettings::Instance().Set(r);  // a reload in the middle of the run
    seen.push_back(self.Settings().capUnitGb);
    return 0;
  });
  w->Run();
  w->Run();
  // The first run reads 0 before and after the reload it makes itself; the second starts with the
  // new record and reads 1 twice.
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1}));
}

// Puts mounts of the simulated drives into the bus's tree, for the path on which the worker takes
// a volume from the host instead of its own engine.
class HostRoad : public Worker {
 protected:
  // A partition of the drive mounted on the host as fsType.
  void Mount(const PluggedDrive& p, const std::string& part, const std::string& number,
             const std::string& fsType, const std::string& dirName = "mnt") {
    const auto dev = device::ReadStorageDevice(bus_->Roots(), p.key);
    ASSERT_TRUE(dev);
    // The partition is named after the block device, so the drive must have one.
    ASSERT_FALSE(dev->blockName.empty());
    bus_->Tree().AddPartition(p.key, dev->blockName, dev->blockName + part, number);
    partDir_ = p.key + "/block/" + dev->blockName + "/" + dev->blockName + part;
    // The folder is a real one under the station. It and partDir_ describe the latest mount alone.
    mountDir_ = station_ + dirName + part + "/";
    std::filesystem::create_directories(mountDir_);
    bus_->Tree().AddMount(number, mountDir_, fsType, "/dev/" + dev->blockName + part);
  }
  std::string mountDir_, partDir_;
};

// The smallest NTFS the label reader needs: a boot sector (4 KiB clusters, 1 KiB MFT records, the
// MFT at cluster 4) and record 3, $Volume, with its name in a resident $VOLUME_NAME.
std::vector<uint8_t> TinyNtfs(const std::u16string& label) {
  // Eight clusters of 4096 bytes: the MFT begins at 16384 and its fourth record, number 3, at
  // 16384 + 3072 = 19456.
  std::vector<uint8_t> v(32768);
  auto put16 = [&](std::size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
  };
  auto put32 = [&](std::size_t at, uint32_t x) {
    put16(at, x & 0xFFFF);
    put16(at + 2, x >> 16);
  };
  std::memcpy(&v[3], "NTFS    ", 8);
  put16(0x0B, 512);
  v[0x0D] = 8;
  put32(0x30, 4);
  v[0x40] = 0xF6;   // 2^10 bytes per record
  const std::size_t r = 4 * 4096 + 3 * 1024;
  std::memcpy(&v[r], "FILE", 4);
  put16(r + 4, 0x30);   // update sequence at 0x30: number 7, then the two sectors' bytes
  put16(r + 6, 3);
  put16(r + 0x30, 7);
  put16(r + 0x32, 0xABCD);
  put16(r + 0x34, 0x1234);
  // The first attribute starts at 0x38, the next multiple of 8 after the update array's end at
  // 0x36.
  put16(r + 0x14, 0x38);
  const std::size_t a = r + 0x38;
  // A 24-byte header and two bytes a character, rounded up to a multiple of 8: six characters need
  // 36 and take 40.
  const uint32_t length = (24 + 2 * static_cast<uint32_t>(label.size()) + 7) & ~7u;
  put32(a, 0x60);
  put32(a + 4, length);
  put32(a + 0x10, 2 * static_cast<uint32_t>(label.size()));
  put16(a + 0x14, 24);
  for (std::size_t i = 0; i < label.size(); ++i) put16(a + 24 + 2 * i, label[i]);
  // The end mark follows the attribute directly, so a reader that steps by the attribute's length
  // meets it.
  put32(a + length, 0xFFFFFFFFu);
  // Each sector of the record ends in the sequence number; the array holds what belongs there.
  const uint32_t e1 = v[r + 510] | v[r + 511] << 8, e2 = v[r + 1022] | v[r + 1023] << 8;
  // Done last, when the record is complete: the real sector ends move into the array and the
  // number 7 takes their places, as a reader expects to undo.
  put16(r + 0x32, e1);
  put16(r + 0x34, e2);
  put16(r + 510, 7);
  put16(r + 1022, 7);
  return v;
}

TEST(NtfsLabel, IsReadFromTheVolumeAndBrokenVolumesGiveNone) {
  const std::vector<uint8_t> good = TinyNtfs(u"Line 3 \u4E2D");
  const auto reader = [](const std::vector<uint8_t>& image) {
    return [&image](uint64_t offset, uint32_t length, uint8_t* out) {
      // The length is compared with what is left rather than added to the offset, so a huge offset
      // cannot wrap around and pass.
      if (offset > image.size() || length > image.size() - offset) return false;
      std::memcpy(out, image.data() + offset, length);
      return true;
    };
  };
  EXPECT_EQ(ReadNtfsLabel(reader(good), 0), "Line 3 \xE4\xB8\xAD");
  // A volume without a name gives an empty label, which is not the same as no result.
  EXPECT_EQ(ReadNtfsLabel(reader(TinyNtfs(u"")), 0), "");
  struct Break {
    const char* name;
    std::size_t at;
    uint8_t value;
  };
  const std::size_t r = 4 * 4096 + 3 * 1024;
  // Each case spoils one byte. 0x37 is the top byte of the MFT's cluster number: 2^62 + 4 clusters
  // times 4096 wraps in 64 bits to 16384, the true place, so the range must be checked before
  // multiplying. A record size of 0x7F means 127 clusters, far past the image. The attribute
  // length grows by 1 MB and the name's length to 16400 bytes.
  const Break breaks[] = {
      {"not NTFS", 3, 'X'},         {"sector size 0", 0x0C, 0},       {"record size", 0x40, 0x7F},
      {"MFT far away", 0x37, 0x40}, {"torn record", r + 510, 8},     {"attribute too long", r + 0x38 + 6, 0x10},
      {"name past the attribute", r + 0x38 + 0x11, 0x40},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> bad = good;
    bad[b.at] = b.value;
    EXPECT_FALSE(ReadNtfsLabel(reader(bad), 0));
  }
}

TEST_F(HostRoad, OnlyAnNtfsMountOfTheWorkersOwnDeviceIsTakenThroughTheHost) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  const PluggedDrive ours = Plug(d, 1);
  const PluggedDrive other = Plug(d, 2);
  // Mounted before the worker opens: the search must go by the worker's own device and not take
  // the first NTFS mount it meets.
  Mount(other, "1", "259:33", "ntfs3");  // another disk's NTFS mount
  auto w = MakeWorker(ours.key);
  ASSERT_EQ(w->Open(), 1);
  EXPECT_EQ(w->FindDriveLetter(), 0);
  EXPECT_EQ(w->GetVolumeFileSystem(0, 0), 0);
  EXPECT_EQ(w->CheckReady(), 0);

  Mount(ours, "1", "259:17", "vfat");   // FAT goes through the own engine even when mounted
  // The letter is found for a mount of any of these types; the file system decides afterwards
  // whether the host is used.
  EXPECT_EQ(w->FindDriveLetter(), 'C');
  EXPECT_EQ(w->GetVolumeFileSystem(0, 0), 0);
  EXPECT_EQ(w->CheckReady(), 0);
}

// An NTFS drive's label comes from the volume (Verify Volume compares field 2), and a mount point
// with a comma keeps the row's columns where they are.
TEST_F(HostRoad, NtfsLabelIsReadAndACommaInTheMountPointKeepsTheColumns) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  const PluggedDrive ours = Plug(d, 1);
  Mount(ours, "1", "259:17", "ntfs3", "mnt,a");
  // The start sector must be the one the image is written to below, since the label is read from
  // the raw medium there.
  bus_->Tree().WriteAttr(partDir_, "start", "2048");
  ASSERT_TRUE(bus_->Target(ours.id)->GetMedium()->Write(2048, TinyNtfs(u"LINE 3")));
  auto w = MakeWorker(ours.key);
  ASSERT_EQ(w->Open(), 1);
  EXPECT_EQ(w->GetVolumeFileSystem(0, 0), 1);
  std::string line;
  ASSERT_TRUE(w->GetDeviceInfo(&line));
  std::vector<std::string> fields;
  for (std::size_t at = 0;;) {
    const auto comma = line.find(',', at);
    // At the last field comma is npos, and substr cuts the oversized length at the end of the
    // line. Empty fields are kept, so the positions hold.
    fields.push_back(line.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ASSERT_EQ(fields.size(), 15u) << line;
  std::string mount = mountDir_;
  // The worker sends a comma of the mount point as an underscore; left in, it would move the label
  // to field 3.
  std::replace(mount.begin(), mount.end(), ',', '_');
  EXPECT_EQ(fields[1], mount) << line;
  EXPECT_EQ(fields[2], "LINE 3") << line;
  EXPECT_EQ(fields[5], "NTFS") << line;
}

TEST_F(HostRoad, NtfsMountOfTheDeviceFillsTheRowFromTheHost) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  const PluggedDrive ours = Plug(d, 1);
  Mount(ours, "1", "259:17", "ntfs3");
  auto w = MakeWorker(ours.key);
  ASSERT_EQ(w->Open(), 1);
  EXPECT_EQ(w->GetVolumeFileSystem(0, 0), 1);
  EXPECT_EQ(w->DriveLetter(), 'C');
  w->Refresh();
  const Row last = Last(-1);
  EXPECT_EQ(last.command.rfind("Used: ", 0), 0u) << last.command;
  // No image was written for this mount, so no label can be read and field 2 is "--".
  EXPECT_EQ(last.status.rfind("," + mountDir_ + ",--,", 0), 0u) << last.status;
  EXPECT_NE(last.status.find(",NTFS,"), std::string::npos) << last.status;
  // With the drive's own volume open, the host mount is not used.
  Format(*w, SmallVolume());
  ASSERT_EQ(w->CheckReady(), 1);
  EXPECT_EQ(w->GetVolumeFileSystem(0, 0), 0);
}

}  // namespace
}  // namespace kestrum::testing
