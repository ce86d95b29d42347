#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_env.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndIsOwnerOnly) {
  const testing::TempDir dir;
  const std::string path = dir.File("atomic.bin");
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

// A failed save names the file once, never the temporary file beside it, and says why in the
// calling thread's language, never in the system's English.
TEST(Files, AFailedWriteSaysTheFileAndWhyOnceInTheThreadsLanguage) {
  kestrum::testing::TempDir tmp("kestrum-files-why");
  const std::string dir = tmp.Path();
  std::filesystem::create_directories(dir + "/Default.cfg");  // a folder where the file goes
  { std::ofstream(dir + "/plain") << "x"; }                   // a file where a folder goes
  struct Case {
    std::string path;
    uint16_t language;
    const char* why;
    int error;  // what the system said
  };
  const Case cases[] = {
      {"/nonexistent-kestrum/x.cfg", kLangEnglish, "its folder does not exist", ENOENT},
      {"/nonexistent-kestrum/x.cfg", kLangChinese, "所在的文件夹不存在", ENOENT},
      {dir + "/Default.cfg", kLangEnglish, "it is a folder", EISDIR},
      {dir + "/Default.cfg", kLangChinese, "它是一个文件夹", EISDIR},
      {dir + "/plain/x.cfg", kLangEnglish, "a part of its path is not a folder", ENOTDIR},
      {dir + "/plain/x.cfg", kLangChinese, "路径中有一部分不是文件夹", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.language));
    SetThreadUiLanguage(c.language);
    std::string error;
    EXPECT_FALSE(AtomicWriteFile(c.path, std::string("x"), 0600, &error));
    const std::string expected = c.path + (c.language == kLangChinese ? "：" : ": ") + c.why;
    EXPECT_EQ(error, expected);
    EXPECT_EQ(error.find(".tmp"), std::string::npos);
    EXPECT_EQ(error.find(c.path, error.find(c.path) + 1), std::string::npos) << "the path twice";
    EXPECT_EQ(error.find(std::strerror(c.error)), std::string::npos) << "the system's English";
  }
  // A reason without a text of its own still speaks the language, naming the error.
  SetThreadUiLanguage(kLangChinese);
  EXPECT_EQ(FileErrorText(EXDEV), "系统错误 " + std::to_string(EXDEV) + "（EXDEV）");
  SetThreadUiLanguage(kLangEnglish);
  EXPECT_EQ(FileErrorText(EXDEV), "system error " + std::to_string(EXDEV) + " (EXDEV)");
  EXPECT_EQ(FileErrorText(ENOENT), "it does not exist");
  EXPECT_EQ(FileErrorText(ENOENT, true), "its folder does not exist");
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
  const testing::TempDir tmp;
  std::string dir = tmp.File("station_a/sub");
  SetAppFolder(dir);
  EXPECT_EQ(GetAppFolder(), dir + "/");
  struct stat st{};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);  // created on first use
  SetAppFolder("");
  std::string env = tmp.File("station_env");
  ::setenv("KESTRUM_STATION", env.c_str(), 1);
  EXPECT_EQ(GetAppFolder(), env + "/");
  ::unsetenv("KESTRUM_STATION");
  char arg0[] = "kestrum", arg1[] = "--station", arg2[] = "/tmp/kst-args";
  char* argv[] = {arg0, arg1, arg2};
  InitAppFolderFromArgs(3, argv);
  EXPECT_EQ(GetAppFolder(), "/tmp/kst-args/");
  SetAppFolder("");
}

// A folder another user made first (a fixed name in /tmp) or can write could hand drives a planted
// code.bin: the station refuses it and says how to mend it.
TEST(AppFolder, StationFolderMustBeTheUsersAndClosedToOthers) {
  const testing::TempDir tmp("kestrum-folder");
  const std::string base = tmp.Path();
  const std::string own = base + "/own", open = base + "/open", file = base + "/file",
                    other = base + "/other";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(AtomicWriteFile(file, std::string("x")));
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  const bool canChown = ::chown(other.c_str(), 65534, 65534) == 0;
  struct Case {
    std::string folder;
    const char* why;   // nullptr: accepted
  };
  std::vector<Case> cases = {
      {own, nullptr},
      {own + "/", nullptr},
      {open, "written by other users"},
      {file, "not a folder"},
      {base + "/missing", "cannot be used"},
  };
  // Without the right to give a folder away, a folder of root's stands in for another user's.
  if (canChown)
    cases.push_back({other, "belongs to user 65534"});
  else if (::geteuid() != 0)
    cases.push_back({"/", "belongs to user 0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string error;
    EXPECT_EQ(CheckStationFolder(c.folder, &error), c.why == nullptr);
    if (c.why) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
}

// A save killed between its temporary file and the rename leaves "NAME.tmp.PID.N"; the next start
// removes those of processes that no longer run, and nothing else.
TEST(AppFolder, StaleTempFilesOfDeadProcessesAreRemoved) {
  char tmpl[] = "/tmp/kestrum-stale-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  // A process that has ended: its id is free (until reused, when its files wait another start).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  ASSERT_TRUE(MakeDirs(dir + "Exception/03"));
  const std::vector<std::string> stale = {"Default.cfg.tmp." + dead + ".0", "LockPort.ini.tmp." + dead + ".17",
                                          "Exception/03/exp.txt.tmp." + dead + ".2"};
  const std::vector<std::string> kept = {"Default.cfg", "Default.cfg.tmp." + alive + ".1", "notes.tmp.txt",
                                         "a.tmp.12", "a.tmp.x.1", "Exception/03/exp.txt"};
  for (const auto& name : stale) ASSERT_TRUE(AtomicWriteFile(dir + name, std::string("s")));
  for (const auto& name : kept) ASSERT_TRUE(AtomicWriteFile(dir + name, std::string("k")));
  EXPECT_EQ(RemoveStaleTempFiles(dir), 3);
  for (const auto& name : stale) EXPECT_FALSE(FileExists(dir + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(FileExists(dir + name)) << name;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrum
