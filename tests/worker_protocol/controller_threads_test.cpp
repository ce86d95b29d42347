// Drives on their own threads, and the bus reading a drive's state while a worker changes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/worker_protocol/vendor_fixture.h"

namespace kestrum::testing {
namespace {

// One thread keeps reading the drive's state while this one sends LED commands, so the controller
// has to hand out whole values during a change. The readings are bounded at 1 to 7 rather than
// compared, since any setting may be current at that moment.
TEST_F(VendorDriveTest, StateReadsWhileCommandsRun) {
  Make(sim::ControllerModel::Vell);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const uint8_t led = Controller().LedSetting();
      EXPECT_GE(led, 1);
      EXPECT_LE(led, 7);
      (void)Controller().SerialNumber();
      (void)Controller().Trace();
    }
  });
  // A failed command must not leave the reader running past the test.
  int failed = 0;
  // The remainder keeps the index at 0 to 6, the range ModifyLedFreq accepts.
  for (uint32_t i = 0; i < 200 && failed == 0; ++i) failed += Channel().ModifyLedFreq(i % 7) != 0;
  done = true;
  reader.join();
  ASSERT_EQ(failed, 0);
  // The last round has i = 199, and 199 % 7 = 3. The register holds one more than the index, so 4
  // remains.
  EXPECT_EQ(Controller().LedSetting(), 199 % 7 + 1);
}

TEST_F(VendorDriveTest, DrivesWorkInParallel) {
  constexpr int kDrives = 4;
  std::vector<sim::SimDrive> drives;
  for (int i = 0; i < kDrives; ++i) {
    sim::DriveDescription d;
    d.model = i % 2 ? sim::ControllerModel::VellAB : sim::ControllerModel::Tarn;
    auto drive = sim::MakeSimDrive(d, station_ + "d" + std::to_string(i) + ".img");
    ASSERT_TRUE(drive);
    drives.push_back(*drive);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kDrives; ++i) {
    // Each thread builds its own transport and channel for one drive, and i is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&, i] {
      sim::SimTransport t(drives[i].target, "d");
      VendorChannel ch(t, sim::FamilyOf(drives[i].controller->Description().model));
      ch.SetStationFolder(station_);
      for (int k = 0; k < 50; ++k) {
        const uint16_t pid = static_cast<uint16_t>(i * 100 + k);
        uint16_t vid = 0, readPid = 0;
        if (ch.ModifyVidPid(0x1000, pid) != 0 || ch.ReadVidPid(&vid, &readPid) != 0 || readPid != pid)
          failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The last round of each thread has k = 49, which leaves 49, 149, 249 and 349.
  for (int i = 0; i < kDrives; ++i) EXPECT_EQ(drives[i].controller->Pid(), i * 100 + 49);
}

}  // namespace
}  // namespace kestrum::testing
