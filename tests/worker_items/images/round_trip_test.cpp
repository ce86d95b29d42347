// A master drive copied onto a batch through the station: the port manager's create-image command
// reads a FAT32 drive into an image, the Write Image Data item writes it to eight drives at once
// and verifies it, and every copy is checked by fsck.fat and against the master sector by sector.
#include <atomic>
#include <chrono>

#include "device/storage.h"
#include "ports/ports.h"
#include "tests/worker_items/images/image_fixture.h"
#include "tests/support/sim_port_devices.h"
#include "worker/worker_factory.h"

namespace kestrum::testing {
namespace {

class RoundTripTest : public ImageFixture {};

TEST_F(RoundTripTest, MasterImageOnEightDrivesPassesFsckAndMatchesTheMaster) {
  constexpr int kCopies = 8;
  constexpr uint64_t kSectors = 131072;
  for (int i = 0; i <= kCopies; ++i) PlugDrive(DriveOf(64));
  MakeFat32(0, {{"README.TXT", 1200}, {"DATA.BIN", 900000}, {"SETUP.EXE", 250000}});
  const std::vector<uint8_t> master = FlashBytes(0, kSectors, 0);
  // The copies start out holding something else.
  for (int i = 1; i <= kCopies; ++i) FillFlash(0, 64, static_cast<uint8_t>(i), i);

  const std::string image = scratch_ + "master.img";
  SettingsRecord s = ItemsRecord({kItemWriteImage});
  SetFieldTextUtf8(s.writeImagePath, image);
  s.writeImageVerify = 1;
  station_.UseSettings(s);
  // The copies are written on eight pool threads at once; each has the kernel re-read its drive.
  std::atomic<int> rescans{0};
  env_->rescanDrive = [&rescans](const std::string&) { ++rescans; };
  WorkerServices services{std::make_shared<I2CWorkerFactory>(env_), std::make_shared<SimDevices>(station_.Bus()),
                          nullptr};
  std::unique_ptr<CPortManager> pm;
  ui_.Run([&] { pm = CPortManager::Create(ui_.Window(), 0, services); });
  ASSERT_NE(pm, nullptr);
  ui_.Run([&] { ASSERT_EQ(pm->Start(ui_.Window()), 1); });
  // Every port shows its refresh row; the master is the one with a volume.
  int masterPort = -1;
  ASSERT_TRUE(WaitUntil([&] {
    int refreshed = 0;
    for (int port : ui_.Ports())
      for (const Row& r : ui_.Rows(port))
        if (r.command.rfind("Used: ", 0) == 0) {
          masterPort = port;
          ++refreshed;
          break;
        }
    return refreshed == 1 && ui_.Ports().size() == kCopies + 1;
  }));

  int created = -2;
  ui_.Run([&] { created = pm->CreateImage(masterPort, 0, CreateImageRequest::kWholeLun, 0, 0, image); });
  ASSERT_EQ(created, 0);
  ASSERT_TRUE(WaitUntil([&] { return ui_.Count("Create Image Complete") == 1; })) << ui_.Count("Fail");
  const auto file = ReadAll(image);
  ASSERT_EQ(file.size(), 4 + kSectors * 512);
  EXPECT_EQ(Le32(file.data()), kSectors);
  EXPECT_TRUE(std::equal(master.begin(), master.end(), file.begin() + 4));

  std::vector<int> copies;
  for (int port : ui_.Ports())
    if (port != masterPort) copies.push_back(port);
  ui_.Run([&] {
    for (int port : copies) EXPECT_GE(pm->Engine()->RunCommand(nullptr, 0, port), 0) << port;
  });
  ASSERT_TRUE(WaitUntil([&] { return ui_.Count("!success") + ui_.Count("!fail") == kCopies; }));
  EXPECT_EQ(ui_.Count("!success"), kCopies);
  for (int port : copies) {
    bool verified = false;
    for (const Row& r : ui_.Rows(port)) verified |= r.command == "Verify Image...";
    EXPECT_TRUE(verified) << port;
    EXPECT_EQ(FinalRow(ui_.Rows(port)).status, "Pass") << port;
  }
  ui_.Run([&] {
    pm->Stop(1);
    pm.reset();
  });
  EXPECT_EQ(rescans.load(), kCopies);

  for (int i = 1; i <= kCopies; ++i) {
    EXPECT_TRUE(FlashBytes(0, kSectors, i) == master) << "drive " << i;
    const std::string copy = Extract(0, kSectors, "copy" + std::to_string(i) + ".img", i);
    const CheckResult fsck = RunChecker(Checker::Fat, copy);
    EXPECT_TRUE(fsck.ok) << "drive " << i << ": " << fsck.output;
    std::filesystem::remove(copy);
  }
}

}  // namespace
}  // namespace kestrum::testing
