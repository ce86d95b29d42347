#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sync.h"

namespace kestrum {
namespace {

TEST(InstanceLock, TellsASecondStationFromAFolderThatCannotHoldTheLock) {
  char tmpl[] = "/tmp/kestrum-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  const std::string path = folder + "/Kestrum_Ardis.lock";
  InstanceLock first;
  ASSERT_EQ(first.TryAcquire(path), InstanceLock::kAcquired);
  InstanceLock second;
  std::string error;
  EXPECT_EQ(second.TryAcquire(path, &error), InstanceLock::kHeld);
  first.Release();
  EXPECT_EQ(second.TryAcquire(path, &error), InstanceLock::kAcquired);
  second.Release();
  // A lock path that cannot be a file (here a folder of that name; on a station a read-only
  // or missing folder) is a fault of the folder, with the reason.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(second.TryAcquire(path, &error), InstanceLock::kFailed);
  EXPECT_NE(error.find(path), std::string::npos);
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
  EXPECT_EQ(second.TryAcquire(folder + "/missing/Kestrum_Ardis.lock", &error), InstanceLock::kFailed);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrum
