// The station's port manager on the simulated bus with real workers: drives are found, given a
// worker and a filled row; an unknown controller gets none; a drive pulled out mid-refresh fails
// cleanly; a fault inside a run leaves a crash report while the station serves the other drives.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../worker/worker_fixture.h"
#include "ports/port_device.h"
#include "ports/port_manager.h"
#include "worker/worker_factory.h"

namespace kestrum::testing {
namespace {

constexpr UINT kBusRemoval = WM_USER + 7100;

// The sanitizers would stop at the store; the test wants the machine fault itself.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) int32_t DereferenceNullInItem(CI2CObject& w) {
  volatile int* volatile p = nullptr;
  *p = static_cast<int>(w.capacitySectors);
  return 0;
}

// The real discovery over the bus's sysfs tree and node opener.
class BusDevices final : public PortDeviceAccess {
 public:
  BusDevices(device::SystemRoots roots, device::NodeOpener& opener)
      : roots_(std::move(roots)), opener_(opener) {}
  std::vector<std::string> ListStorageDevices() override {
    std::vector<std::string> keys;
    for (const auto& d : device::ListUsbStorageDevices(roots_)) keys.push_back(d.key);
    return keys;
  }
  bool ProbeOpen(const std::string& path, bool) override {
    const auto d = device::ReadStorageDevice(roots_, path);
    return d && device::OpenStorageDevice(*d, opener_) != nullptr;
  }

 private:
  device::SystemRoots roots_;
  device::NodeOpener& opener_;
};

// The station's factory; the drive named here gets a run that faults.
class FaultingFactory final : public WorkerFactory {
 public:
  explicit FaultingFactory(std::shared_ptr<const I2CWorkerEnv> env) : inner_(std::move(env)) {}
  void FaultOn(const std::string& path) {
    std::lock_guard lock(mu_);
    faulting_ = path;
  }
  std::unique_ptr<CEnObject> Create(HWND window, const std::string& path, bool libusb) override {
    auto worker = inner_.Create(window, path, libusb);
    std::lock_guard lock(mu_);
    if (path == faulting_) static_cast<CI2CObject&>(*worker).SetRunItemsHookForTest(DereferenceNullInItem);
    return worker;
  }
  void SendUsbInfo(CEnObject& w) override { inner_.SendUsbInfo(w); }
  uint32_t GetTotalCapacityMb(CEnObject& w) override { return inner_.GetTotalCapacityMb(w); }

 private:
  I2CWorkerFactory inner_;
  std::mutex mu_;
  std::string faulting_;
};

class Station : public WorkerBusTest {
 protected:
  void SetUp() override {
    WorkerBusTest::SetUp();
    factory_ = std::make_shared<FaultingFactory>(env_);
    devices_ = std::make_shared<BusDevices>(bus_->Roots(), bus_->Opener());
    ui_.OnMessage([this](UINT m, WPARAM, LPARAM, const Payload& p) {
      if (m == kBusRemoval && pm_) pm_->OnDiskRemoval(*static_cast<const std::string*>(p.get()));
      if (m == WM_PM_LOG && p) {
        std::lock_guard lock(logMu_);
        logs_.push_back(*static_cast<const std::string*>(p.get()));
      }
    });
    // Removals come from the bus (also from a worker's thread when a drive is pulled out).
    const HWND window = ui_.Window();
    subscription_ = bus_->Events().Subscribe([window](const device::DeviceEvent& e) {
      if (e.subsystem == "scsi" && e.kind == device::DeviceEventKind::Removal)
        PostMessage(window, kBusRemoval, 0, 0, std::make_shared<std::string>(e.key));
    });
    ui_.Run([&] { pm_ = CPortManager::Create(ui_.Window(), 0, {factory_, devices_, nullptr}); });
    ASSERT_NE(pm_, nullptr);
  }
  void TearDown() override {
    bus_->Events().Unsubscribe(subscription_);
    ui_.Run([&] { pm_.reset(); });
    WorkerBusTest::TearDown();
  }

  // Plugs a drive whose controller is attached and whose volume is written, then tells the
  // station it arrived.
  PluggedDrive Arrive(sim::ControllerModel model, int port, const std::string& serial) {
    sim::DriveDescription d;
    d.model = model;
    d.serial = serial;
    PluggedDrive p = Plug(d, port);
    auto dev = device::ReadStorageDevice(bus_->Roots(), p.key);
    EXPECT_TRUE(dev);
    if (!dev) return p;
    auto transport = device::OpenStorageDevice(*dev, bus_->Opener());
    EXPECT_TRUE(transport);
    VendorChannel channel(*transport);
    TestVolumeLayout v;
    v.totalClusters = 16384;
    v.freeClusters = 16384 - 256;
    // The unknown controller takes no vendor commands: it stays without a volume.
    if (model != sim::ControllerModel::Unrecognised) {
      EXPECT_EQ(channel.VendorWriteSectors(0, 1, TestVolumeSector(v)), 1);
    }
    return p;
  }
  void Announce(const PluggedDrive& p) {

    ui_.Run([&] { pm_->OnDiskArrival(p.key); });
  }
  // The port whose filled row names the serial; -1 when none yet.
  int PortOf(const std::string& serial) {
    for (const Row& r : ui_.Rows())
      if (r.command.rfind("Used: ", 0) == 0 && r.status.find("," + serial + ",") != std::string::npos)
        return r.port;
    return -1;
  }
  int Workers() {
    int n = 0;
    ui_.Run([&] {
      for (int slot = 0; slot < 48; ++slot)
        if (pm_->Engine() && pm_->Engine()->SlotMap().GetObject(slot)) ++n;
    });
    return n;
  }
  std::string Dump() {
    std::string out;
    for (const Row& r : ui_.Rows()) out += std::to_string(r.port) + " [" + r.command + "] [" + r.status + "]\n";
    for (const auto& l : Logs()) out += "log: " + l + "\n";
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  std::shared_ptr<FaultingFactory> factory_;
  std::shared_ptr<BusDevices> devices_;
  std::unique_ptr<CPortManager> pm_;
  uint64_t subscription_ = 0;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(Station, EveryPluggedDriveGetsAWorkerAndAFilledRowAndAnUnknownControllerNone) {
  const std::pair<sim::ControllerModel, const char*> models[] = {
      {sim::ControllerModel::Tarn, "Tarn"},   {sim::ControllerModel::Vell, "Vell"},
      {sim::ControllerModel::VellS, "VellS"}, {sim::ControllerModel::Wisp, "Wisp"},
      {sim::ControllerModel::VellAB, "VellAB"}, {sim::ControllerModel::Vell, "Vell"}};
  std::vector<PluggedDrive> drives;
  for (std::size_t i = 0; i < std::size(models); ++i)
    drives.push_back(Arrive(models[i].first, static_cast<int>(i) + 1, "SER" + std::to_string(i + 2)));
  const PluggedDrive unknown = Arrive(sim::ControllerModel::Unrecognised, 8, "UNKNOWN1");
  for (const auto& d : drives) Announce(d);
  Announce(unknown);

  std::set<int> ports;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const std::string serial = "SER" + std::to_string(i + 2);
    SCOPED_TRACE(serial);
    ASSERT_TRUE(WaitUntil([&] { return PortOf(serial) >= 0; })) << Dump();
    const int port = PortOf(serial);
    ports.insert(port);
    // The filled row; "!usbinfo" may come before or after it.
    Row last;
    for (const Row& r : ui_.Rows(port))
      if (r.command.rfind("Used: ", 0) == 0) last = r;
    EXPECT_EQ(last.command, "Used: 1 MB / 64 MB");
    EXPECT_EQ(last.textColor, 0);
    EXPECT_NE(last.status.find(std::string(",") + models[i].second + ","), std::string::npos) << last.status;
    EXPECT_NE(last.status.find(",KESTRUM,Flash Disk,Kestrum,USB Flash Disk,"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return ui_.Count("!usbinfo", port) == 1; }));
  }
  EXPECT_EQ(ports.size(), drives.size());
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& line : Logs())
      if (line.find(unknown.key) != std::string::npos && line.find("fail") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(Workers(), static_cast<int>(drives.size()));
  for (const Row& r : ui_.Rows()) EXPECT_EQ(r.status.find("UNKNOWN1"), std::string::npos);
}

TEST_F(Station, DrivePulledOutMidRefreshFailsCleanlyAndIsEjected) {
  const PluggedDrive steady = Arrive(sim::ControllerModel::VellS, 1, "STEADY1");
  const PluggedDrive pulled = Arrive(sim::ControllerModel::Wisp, 2, "PULLED1");
  // Open takes two commands; the drive goes a few commands into its first refresh.
  bus_->Target(pulled.id)->AddFault(sim::FaultRule::Unplug().After(9).Times(1));
  Announce(steady);
  Announce(pulled);
  ASSERT_TRUE(WaitUntil([&] { return PortOf("STEADY1") >= 0; }));
  ASSERT_TRUE(WaitUntil([&] { return ui_.Count("!eject") == 1; }));
  int ejected = -1;
  for (const Row& r : ui_.Rows())
    if (r.command == "!eject") ejected = r.port;
  ASSERT_GE(ejected, 0);
  EXPECT_EQ(PortOf("PULLED1"), -1);
  EXPECT_TRUE(WaitUntil([&] { return Workers() == 1; }));
  // The row is freed when the drive goes, before its failing refresh has ended: what that
  // refresh reports afterwards reaches no row, so a drive pushed in next never shows it.
  bool afterEject = false;
  for (const Row& r : ui_.Rows(ejected)) {
    if (r.command == "!eject") {
      afterEject = true;
    } else if (afterEject) {
      EXPECT_NE(r.textColor, kColorRed) << r.command << "|" << r.status;
    }
  }
}

TEST_F(Station, FaultInARunLeavesACrashReportAndTheStationServesTheOtherDrives) {
  const PluggedDrive a = Arrive(sim::ControllerModel::Vell, 1, "GOOD0001");
  const PluggedDrive b = Arrive(sim::ControllerModel::VellAB, 2, "FAULTY01");
  const PluggedDrive c = Arrive(sim::ControllerModel::Tarn, 3, "GOOD0002");
  factory_->FaultOn(b.key);
  for (const auto* d : {&a, &b, &c}) Announce(*d);
  for (const char* s : {"GOOD0001", "FAULTY01", "GOOD0002"})
    ASSERT_TRUE(WaitUntil([&] { return PortOf(s) >= 0; })) << s;
  const int faulty = PortOf("FAULTY01");
  int queued = -1;
  ui_.Run([&] { queued = pm_->Engine()->RunCommand(nullptr, kCmdRun, faulty); });
  ASSERT_EQ(queued, 0);
  ASSERT_TRUE(WaitUntil([&] { return ui_.Count("!fail", faulty) == 1; }));
  const auto rows = ui_.Rows(faulty);
  bool abnormal = false;
  for (const Row& r : rows)
    if (r.command == "Abnormal exit" && r.status == "Fail" && r.textColor == kColorRed) abnormal = true;
  EXPECT_TRUE(abnormal);
  char nn[16];
  std::snprintf(nn, sizeof nn, "%02d", faulty + 1);
  const std::string exp = ReadText(station_ + "Exception/" + nn + "/exp.txt");
  EXPECT_NE(exp.find("SIGSEGV"), std::string::npos) << exp;
  EXPECT_NE(exp.find("DereferenceNullInItem"), std::string::npos) << exp;
  EXPECT_NE(exp.find("station_workers_test.cpp("), std::string::npos) << exp;
  EXPECT_EQ(ReadText(station_ + "Exception/" + nn + "/dump.dmp").substr(0, 4), "KDMP");

  // Every drive is still served: a refresh of all ports fills each row again, the faulty one too.
  // The failed row is posted before the run lets its worker go; a refresh before that is dropped
  // as any command for a busy worker is.
  ASSERT_TRUE(WaitUntil([&] {
    int32_t working = -1;
    ui_.Run([&] {
      if (WorkerPtr w = pm_->Engine()->SlotMap().GetObject(faulty))
        w->With([&](CEnObject& o) { working = o.GetWorking(); });
    });
    return working == 0;
  }));
  ui_.Clear();
  ui_.Run([&] { pm_->Engine()->RunCommand(nullptr, kCmdRefresh, -1); });
  for (const char* s : {"GOOD0001", "FAULTY01", "GOOD0002"})
    EXPECT_TRUE(WaitUntil([&] { return PortOf(s) >= 0; })) << s;
  EXPECT_EQ(Workers(), 3);
}

}  // namespace
}  // namespace kestrum::testing
