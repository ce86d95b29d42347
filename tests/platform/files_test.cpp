#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/app_env.h"

namespace kestrum {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndIsOwnerOnly) {
  std::string path = ::testing::TempDir() + "/atomic_" + std::to_string(::getpid()) + ".bin";
  ::unlink(path.c_str());
  std::vector<uint8_t> first(9608, 0xAA), second(100, 0x55);
  ASSERT_TRUE(AtomicWriteFile(path, first));
  ASSERT_TRUE(AtomicWriteFile(path, second));
  auto back = ReadWholeFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, second);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, AtomicWriteIntoMissingFolderFailsWithReason) {
  std::string error;
  EXPECT_FALSE(AtomicWriteFile("/nonexistent-kestrum/x.cfg", std::string("x"), 0600, &error));
  EXPECT_NE(error.find("x.cfg"), std::string::npos);
}

TEST(Files, HandleGuardClosesUnlessReleased) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int copy = fd;
  { HandleGuard g(&fd); }
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(::fcntl(copy, F_GETFD), -1);
  fd = ::open("/dev/null", O_RDONLY);
  {
    HandleGuard g(&fd);
    g.Release();
  }
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
}

TEST(AppFolder, OverrideThenEnvironmentAndAlwaysASlash) {
  std::string dir = ::testing::TempDir() + "/station_a/sub";
  SetAppFolder(dir);
  EXPECT_EQ(GetAppFolder(), dir + "/");
  struct stat st{};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);  // created on first use
  SetAppFolder("");
  std::string env = ::testing::TempDir() + "/station_env";
  ::setenv("KESTRUM_STATION", env.c_str(), 1);
  EXPECT_EQ(GetAppFolder(), env + "/");
  ::unsetenv("KESTRUM_STATION");
  char arg0[] = "kestrum", arg1[] = "--station", arg2[] = "/tmp/kst-args";
  char* argv[] = {arg0, arg1, arg2};
  InitAppFolderFromArgs(3, argv);
  EXPECT_EQ(GetAppFolder(), "/tmp/kst-args/");
  SetAppFolder("");
}

}  // namespace
}  // namespace kestrum
