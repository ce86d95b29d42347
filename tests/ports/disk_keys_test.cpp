// Keys count over the whole process, so these checks live in a program of their own.
#include <gtest/gtest.h>

#include "ports/port_manager.h"
#include "port_fakes.h"

namespace kestrum {
namespace {

using testing::FakeDevices;
using testing::FakeFactory;
using testing::FakeUi;
using testing::WaitUntil;

TEST(DiskKeys, FirstKeyIsOneAndKeysContinueAfterARestart) {
  FakeUi ui;
  auto factory = std::make_shared<FakeFactory>();
  auto devices = std::make_shared<FakeDevices>();
  devices->FailProbe("/d/x");
  std::unique_ptr<CPortManager> pm;
  ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, {factory, devices, nullptr}); });
  ASSERT_NE(pm, nullptr);
  ui.Run([&] { pm->OnDiskArrival("/d/x"); });
  ASSERT_TRUE(WaitUntil([&] { return ui.Logs().size() == 1; }));
  EXPECT_EQ(ui.Logs()[0], "Add Disk 1, /d/x fail");
  devices->SetPresent({"/d/x"});  // reported by the new start's scan
  ui.Run([&] { EXPECT_EQ(pm->Restart(), 1); });
  ASSERT_TRUE(WaitUntil([&] { return ui.Logs().size() == 2; }));
  EXPECT_EQ(ui.Logs()[1], "Add Disk 2, /d/x fail");
  ui.Run([&] { pm.reset(); });
}

}  // namespace
}  // namespace kestrum
