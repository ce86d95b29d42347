#include "platform/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

TEST(Event, ManualStaysSetAutoReleasesOne) {
  Event manual(true, false);
  EXPECT_FALSE(manual.Wait(10));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));

  Event automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(Event, WaitAnyReportsTheSignalledOneAndTimesOut) {
  Event a(false), b(false), c(true);
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(Event::WaitAny(all, 10), kWaitTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny(all, 5000), 1);
  t.join();
  EXPECT_FALSE(b.IsSet());  // auto-reset consumed by the wait
  c.Set();
  EXPECT_EQ(Event::WaitAny(all, 0), 2);
  EXPECT_TRUE(c.IsSet());
}

TEST(NamedMarker, ExistsWhileAnyHandleIsOpen) {
  bool existed = true;
  NamedMarker first = NamedMarker::Open("Instance_0x10", &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  {
    NamedMarker second = NamedMarker::Open("Instance_0x10", &existed);
    EXPECT_TRUE(existed);
  }
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  NamedMarker moved = std::move(first);
  EXPECT_TRUE(NamedMarker::Exists("Instance_0x10"));
  moved.Close();
  EXPECT_FALSE(NamedMarker::Exists("Instance_0x10"));
}

TEST(InstanceLock, SecondHolderIsRefusedUntilRelease) {
  const testing::TempDir dir;
  const std::string path = dir.File("instance.lock");
  InstanceLock a, b;
  ASSERT_TRUE(a.Acquire(path));
  EXPECT_FALSE(b.Acquire(path));
  a.Release();
  EXPECT_TRUE(b.Acquire(path));
}

}  // namespace
}  // namespace kestrum
