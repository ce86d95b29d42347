// A drive that the operator starts the moment it is placed, before or while its row is filled,
// still shows itself: at the end of the run every cell that names the drive (VID and PID, serial
// number, strings, model, flash id, firmware) is the drive's own, never the one of the drive
// that had the row before, and never empty. On its own port's row, on a row lent to a guest, and
// for a guest that moves home during its run; for H2, Format, Write Image and the serial-number
// item; Start 0 to 20 ms after the placement; on an idle machine and beside busy loops on every
// core.
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/main_window.h"
#include "fs/format/own_formatter.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/busy_cores.h"
#include "tests/support/controller_code.h"
#include "tests/support/event_tap.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::BusyCores;
using kestrum::testing::EventTap;
using kestrum::testing::PumpUntil;
using Clock = std::chrono::steady_clock;

// Start after the drive took its row, one drive per delay.
constexpr std::array<int, 5> kStartDelaysMs = {0, 2, 5, 10, 20};
constexpr uint32_t kDriveSectors = 131072;  // 64 MB

enum class Where {
  kOwnPort,          // the pulled drive's port: its row still shows the pulled drive
  kGuest,            // a drive with no row of its own, lent one a pulled drive used
  kGuestMovingHome,  // heard before the pulled drive's removal: lent a row, home once it is heard
};
enum class Item { kH2, kFormat, kWriteImage, kSerial };

struct IdentityCase {
  Where where;
  Item item;
  bool busy;
};

std::string Name(const IdentityCase& c) {
  const char* where = c.where == Where::kOwnPort ? "OwnPort" : c.where == Where::kGuest ? "Guest" : "GuestMovingHome";
  const char* item = c.item == Item::kH2       ? "H2"
                     : c.item == Item::kFormat ? "Format"
                     : c.item == Item::kWriteImage ? "WriteImage"
                                                   : "Serial";
  return std::string(where) + item + (c.busy ? "BusyCores" : "Idle");
}

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << Name(c); }

std::vector<IdentityCase> AllCases() {
  std::vector<IdentityCase> cases;
  for (bool busy : {false, true})
    for (Where where : {Where::kOwnPort, Where::kGuest, Where::kGuestMovingHome})
      for (Item item : {Item::kH2, Item::kFormat, Item::kWriteImage, Item::kSerial})
        cases.push_back({where, item, busy});
  return cases;
}

// Columns 6 to 14 name the drive.
std::vector<std::string> Identity(const PortRow& row) {
  return std::vector<std::string>(row.cells.begin() + 6, row.cells.begin() + 15);
}

std::string Show(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += "[" + c + "]";
  return out;
}

int MediumRead(uintptr_t ctx, uint32_t lba, uint32_t, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<sim::Medium*>(ctx)->Read(lba, std::span<uint8_t>(buffer, bytes)) ? 1 : 0;
}
int MediumWrite(uintptr_t ctx, uint32_t lba, uint32_t, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<sim::Medium*>(ctx)->Write(lba, std::span<const uint8_t>(buffer, bytes)) ? 1 : 0;
}

class IdentityE2e : public ::testing::TestWithParam<IdentityCase> {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_identity_test"); }
  void SetUp() override {
    folder_ = ::testing::TempDir() + "/e2e_identity_" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    SetAppFolder(folder_ + "/");
    testing::WriteControllerCode();
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // drive images: leave nothing behind
  }

  // The run's last row carries no device line (only the station's filling of the row decides
  // columns 6 to 14), except for the serial-number item, whose line shows the number written.
  void WriteSettings(Item item) {
    SettingsRecord r = MakeFreshRecord();
    r.uiShowId = 0;
    r.adminPasswordHash[0] = 0;  // no password: a refresh shows the device line
    r.fatFormat = 1;
    switch (item) {
      case Item::kH2:
        r.testOrder[0] = kTestOrderEnabled | kItemH2Test;
        r.h2CapacityMb = 2;
        break;
      case Item::kFormat:
        r.testOrder[0] = kTestOrderEnabled | kItemFormat;
        break;
      case Item::kWriteImage:
        r.testOrder[0] = kTestOrderEnabled | kItemWriteImage;
        r.writeImageVerify = 1;
        ASSERT_TRUE(SetFieldTextUtf8(r.writeImagePath, ImagePath()));
        break;
      case Item::kSerial:
        r.uiShowId = 1;
        r.testOrder[0] = kTestOrderEnabled | kItemSerialNumber;
        r.itemEnabled[kItemSerialNumber] = 1;
        r.snMode = 2;  // Increase: each drive takes the next number
        ASSERT_TRUE(SetFieldTextUtf8(r.snHeader, "ID"));
        ASSERT_TRUE(SetFieldTextUtf8(r.snValue, "70001"));
        break;
    }
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;
  }
  std::string ImagePath() const { return folder_ + "/volume.img"; }

  std::string folder_;
};

TEST_P(IdentityE2e, EveryRowNamesTheDriveNowInItsPort) {
  const IdentityCase c = GetParam();
  WriteSettings(c.item);
  sim::SimBus bus(folder_ + "/sim");
  // Four hubs give rows 0 to 15; drives straight on the root ports 5 to 9 have no row of their
  // own and are lent one.
  const sim::HubId root = bus.AddController(0x1100, 9);
  std::vector<sim::HubId> hubs;
  for (int h = 0; h < 4; ++h) hubs.push_back(bus.AddHub(root, h + 1, 4, "IDHUB" + std::to_string(h + 1)));
  std::map<sim::DriveId, std::shared_ptr<sim::EmulatedController>> controllers;
  std::map<sim::DriveId, std::string> serials;
  int next = 0;
  auto plug = [&](sim::HubId hub, int port, const char* kind, std::chrono::microseconds latency) {
    sim::DriveDescription d;
    d.capacitySectors = kDriveSectors;
    char text[16];
    std::snprintf(text, sizeof text, "%s%04d", kind, ++next);
    d.serial = text;
    sim::DriveSpec unit = sim::DriveSpecFor(d);
    // Its nodes come a little later: time to give it the volume it leaves the factory with.
    unit.nodeDelay = std::chrono::milliseconds(300);
    const sim::DriveId id = bus.Plug(hub, port, unit);
    EXPECT_GE(id, 0);
    if (id < 0) return id;
    controllers[id] = sim::AttachController(*bus.Target(id), d);
    serials[id] = text;
    SectorAccess io{reinterpret_cast<uintptr_t>(bus.Target(id)->GetMedium().get()), MediumRead, MediumWrite};
    EXPECT_EQ(FormatRawDevice(io, u"FAT32", u"IDENT", d.capacitySectors, 0, 1, 1), 1);
    if (latency.count() > 0) bus.Target(id)->AddFault(sim::FaultRule::Latency(latency));
    return id;
  };
  // The hub port of row k, 0 to 4.
  auto portOf = [&](int k) { return std::make_pair(hubs[static_cast<std::size_t>(k / 4)], k % 4 + 1); };

  EventTap tap(bus.Events());
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, bus);
  options.deviceEvents = &tap;
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  auto engine = w.PortManager()->Engine();
  auto rowOf = [&](sim::DriveId id) {
    const std::string key = bus.Keys(id).front();
    for (int r = 0; r < engine->SlotCount(); ++r)
      if (auto worker = engine->SlotMap().GetObject(r); worker && worker->DevicePath() == key) return r;
    return -1;
  };
  auto working = [&](sim::DriveId id) {
    int level = 0;
    if (WorkerPtr worker = engine->SlotMap().GetObject(rowOf(id)))
      worker->With([&](CEnObject& o) { level = o.GetWorking(); });
    return level;
  };
  auto shows = [&](sim::DriveId id) {
    const int r = rowOf(id);
    return r >= 0 && w.Rows().Present(r) && w.Rows().Row(r).cells[7] == serials[id] && working(id) == 0;
  };

  // Rows 0 to 4 show drives that are then pulled: their cells stay on the rows, lightened. One
  // after the other, so that the hubs take their rows in order.
  std::vector<sim::DriveId> pulled;
  for (int k = 0; k < 5; ++k) {
    pulled.push_back(plug(portOf(k).first, portOf(k).second, "OLD", {}));
    ASSERT_TRUE(PumpUntil([&] { return shows(pulled.back()); }));
    ASSERT_EQ(rowOf(pulled.back()), k);
  }
  if (c.item == Item::kWriteImage) {
    // The image: the volume the drives leave the factory with, as the LUN's first 4 MB.
    const auto medium = bus.Target(pulled[0])->GetMedium();
    std::vector<uint8_t> bytes(4u << 20);
    ASSERT_TRUE(medium->Read(0, std::span<uint8_t>(bytes)));
    const uint32_t header = controllers[pulled[0]]->Lun0Sectors();
    std::ofstream out(ImagePath(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  std::map<int, std::vector<std::string>> pulledCells;
  for (int k = 0; k < 5; ++k) pulledCells[k] = Identity(w.Rows().Row(k));
  if (c.where == Where::kGuestMovingHome) tap.HoldRemovals();
  for (sim::DriveId id : pulled) ASSERT_TRUE(bus.Unplug(id));
  if (c.where != Where::kGuestMovingHome) {
    ASSERT_TRUE(PumpUntil([&] {
      for (int k = 0; k < 5; ++k)
        if (w.Rows().Present(k)) return false;
      return true;
    }));
  }

  std::optional<BusyCores> busy;
  if (c.busy) busy.emplace();
  // A guest moving home runs slowly enough to be moved mid-run.
  const auto latency =
      std::chrono::microseconds(c.where == Where::kGuestMovingHome ? 20000 : 2000);
  std::vector<sim::DriveId> fresh;
  for (int k = 0; k < 5; ++k) {
    if (c.where == Where::kGuest)
      fresh.push_back(plug(root, 5 + k, "GST", latency));
    else
      fresh.push_back(plug(portOf(k).first, portOf(k).second, "NEW", latency));
  }
  // Each drive is started its delay after its worker took a row, as the operator presses Start
  // when it shows.
  std::vector<std::optional<Clock::time_point>> placedAt(fresh.size());
  std::vector<int> startRow(fresh.size(), -1);
  ASSERT_TRUE(PumpUntil([&] {
    bool all = true;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (startRow[i] >= 0) continue;
      all = false;
      const int r = rowOf(fresh[i]);
      if (r < 0) continue;
      if (!placedAt[i]) placedAt[i] = Clock::now();
      if (Clock::now() - *placedAt[i] >= std::chrono::milliseconds(kStartDelaysMs[i])) {
        w.CommandPort(r, kCmdRun);
        startRow[i] = r;
      }
    }
    return all;
  }, 120000));
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (c.where == Where::kOwnPort) {
      EXPECT_EQ(startRow[i], static_cast<int>(i)) << "drive " << i << " not on its port's row";
    }
    if (c.where == Where::kGuestMovingHome) {
      EXPECT_GE(startRow[i], 5) << "drive " << i << " was not lent a row";
    }
  }
  // A run that meets the placement's refresh at work waits for it; every drive is in its run.
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(fresh.begin(), fresh.end(), [&](sim::DriveId id) { return working(id) == 2; });
  }));
  if (c.where == Where::kGuestMovingHome) {
    tap.Release();
    ASSERT_TRUE(PumpUntil([&] {
      for (std::size_t i = 0; i < fresh.size(); ++i)
        if (rowOf(fresh[i]) != static_cast<int>(i)) return false;
      return true;
    }));
    for (sim::DriveId id : fresh) EXPECT_EQ(working(id), 2) << serials[id] << "'s run ended before it moved home";
  }
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(fresh.begin(), fresh.end(), [&](sim::DriveId id) {
      return working(id) == 0 && w.Rows().Row(rowOf(id)).cells[16].rfind("Pass", 0) == 0;
    });
  })) << "a run did not pass";
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().RunningTestCount() == 0; }));
  busy.reset();

  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const sim::DriveId id = fresh[i];
    const int r = rowOf(id);
    const std::string label = serials[id] + " started " + std::to_string(kStartDelaysMs[i]) + " ms after its placement";
    const std::vector<std::string> shown = Identity(w.Rows().Row(r));
    // What the drive itself answers now: a refresh of its row reads it again.
    const uint64_t before = bus.Target(id)->CommandCount();
    engine->RunCommand(nullptr, kCmdRefresh, r);
    ASSERT_TRUE(PumpUntil([&] { return bus.Target(id)->CommandCount() > before && working(id) == 0; })) << label;
    const std::vector<std::string> own = Identity(w.Rows().Row(r));
    EXPECT_EQ(own[1], controllers[id]->SerialNumber()) << label;
    EXPECT_EQ(own[6], "Vell") << label;
    EXPECT_EQ(shown, own) << label << ": row " << r << " showed " << Show(shown) << ", the drive is " << Show(own);
    if (c.where == Where::kOwnPort || c.where == Where::kGuest) {
      EXPECT_NE(shown, pulledCells[r]) << label << ": row " << r << " kept the pulled drive's cells";
    }
  }
  if (c.where == Where::kGuestMovingHome) {
    for (std::size_t i = 0; i < fresh.size(); ++i)
      EXPECT_EQ(Identity(w.Rows().Row(startRow[i])), std::vector<std::string>(9))
          << "the row lent to " << serials[fresh[i]] << " still names a drive";
  }
  w.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Starts, IdentityE2e, ::testing::ValuesIn(AllCases()),
                         [](const auto& p) { return Name(p.param); });

}  // namespace
}  // namespace kestrum
