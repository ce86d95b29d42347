#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include "platform/files.h"
#include "platform/regstore.h"

namespace kestrum {
namespace {

// ctest runs each case in its own process, side by side: every path is unique to its case.
std::string Fresh(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string p = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + info->name() + "_" + name;
  for (char& c : p)
    if (c == '/' && &c > &p[::testing::TempDir().size()]) c = '_';
  ::unlink(p.c_str());
  return p;
}

TEST(IniFile, MissingFileGivesDefaults) {
  IniFile ini(Fresh("missing.ini"));
  EXPECT_EQ(ini.GetString("LockType", "Type", "none"), "none");
  EXPECT_EQ(ini.GetInt("Device", "Count", 16), 16);
  EXPECT_FALSE(ini.HasKey("Device", "Count"));
}

TEST(IniFile, WritesAndReadsWithoutCaseAndKeepsOtherLines) {
  std::string path = Fresh("lock.ini");
  ASSERT_TRUE(AtomicWriteFile(path, std::string("; station ports\r\n[LockPort]\r\nHub1 = 1-1.2 \r\n")));
  IniFile ini(path);
  EXPECT_EQ(ini.GetString("lockport", "HUB1"), "1-1.2");
  ASSERT_TRUE(ini.WriteInt("Device", "Count", 32));
  ASSERT_TRUE(ini.WriteString("LockPort", "Hub2", "1-1.3"));
  ASSERT_TRUE(ini.WriteString("LOCKPORT", "hub1", "2-1"));
  EXPECT_EQ(ini.GetInt("device", "count", 0), 32);
  EXPECT_EQ(ini.GetString("LockPort", "Hub1"), "2-1");
  EXPECT_EQ(ini.Keys("LockPort"), (std::vector<std::string>{"Hub1", "Hub2"}));
  auto text = ReadWholeFile(path);
  ASSERT_TRUE(text);
  std::string s(text->begin(), text->end());
  EXPECT_EQ(s.rfind("; station ports", 0), 0u);
  EXPECT_NE(s.find("Hub1=2-1"), std::string::npos);
  ASSERT_TRUE(ini.DeleteKey("LockPort", "Hub2"));
  EXPECT_FALSE(ini.HasKey("LockPort", "Hub2"));
}

struct IntCase {
  const char* text;
  int expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniIntTest, ParsesLikePrivateProfileInt) {
  std::string path = Fresh("int.ini");
  IniFile ini(path);
  ASSERT_TRUE(ini.WriteString("S", "K", GetParam().text));
  EXPECT_EQ(ini.GetInt("S", "K", -7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, IniIntTest,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"-3", -3}, IntCase{"42abc", 42},
                                           IntCase{"abc", -7}, IntCase{"", -7},
                                           IntCase{"0x10", 16}));

TEST(IniFile, FailedSaveLeavesTheOldFile) {
  // A full disk, as root can meet it too: the file-size limit makes the save's write fail.
  std::string path = Fresh("full.ini");
  ASSERT_TRUE(IniFile(path).WriteString("S", "K", "old"));
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved = IniFile(path).WriteString("S", "K", std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(IniFile(path).GetString("S", "K"), "old");
}

TEST(RegistryStore, ValuesSurviveAndTypesAreKept) {
  std::string path = Fresh("reg.ini");
  RegistryStore reg(path);
  ASSERT_TRUE(reg.SetBinary("UsbFlags", "IgnoreHWSerNum0BDA0109", {0x01}));
  ASSERT_TRUE(reg.SetDword("UsbFlags", "Count", 0xDEADBEEF));
  RegistryStore again(path);
  EXPECT_EQ(again.GetBinary("usbflags", "ignorehwsernum0bda0109"), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(again.GetDword("UsbFlags", "Count"), 0xDEADBEEFu);
  EXPECT_FALSE(again.GetDword("UsbFlags", "IgnoreHWSerNum0BDA0109"));
}

}  // namespace
}  // namespace kestrum
