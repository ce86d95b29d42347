/*
 * Checks IniFile against real files: lookups with defaults, edits that keep the surrounding text,
 * refusal of paths that cannot be read, the parse cache shared by handles, concurrent updates and
 * a save that fails; the last case stores typed values through RegistryStore. A case takes its
 * path from Fresh, seeds it with AtomicWriteFile or through a handle, then checks the answers and,
 * where it matters, what is left on disk.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/files.h"
#include "platform/regstore.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

// One folder per process, removed at its end; every path in it is unique to its case.
const testing::TempDir& Folder() {
  static const testing::TempDir folder("kestrum-ini");
  return folder;
}

// Call it only inside a running test, as current_test_info() is null elsewhere. The old file is
// unlinked because a repeated run in one process gets the same path again.
std::string Fresh(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string file = std::string(info->name()) + "_" + name;
  // A parametrised test is named like "ParsesLikePrivateProfileInt/3"; the slash would point into
  // a folder that does not exist.
  for (char& c : file)
    if (c == '/') c = '_';
  const std::string p = Folder().File(file);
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
  // The seed has blanks around the equals sign and after the value, so an exact match proves
  // trimming as well as caseless lookup.
  EXPECT_EQ(ini.GetString("lockport", "HUB1"), "1-1.2");
  ASSERT_TRUE(ini.WriteInt("Device", "Count", 32));
  ASSERT_TRUE(ini.WriteString("LockPort", "Hub2", "1-1.3"));
  // Spelled unlike the file on purpose: the existing line must change, with no second key added.
  ASSERT_TRUE(ini.WriteString("LOCKPORT", "hub1", "2-1"));
  EXPECT_EQ(ini.GetInt("device", "count", 0), 32);
  EXPECT_EQ(ini.GetString("LockPort", "Hub1"), "2-1");
  EXPECT_EQ(ini.Keys("LockPort"), (std::vector<std::string>{"Hub1", "Hub2"}));
  auto text = ReadWholeFile(path);
  ASSERT_TRUE(text);
  std::string s(text->begin(), text->end());
  // rfind from position 0 can match only at the start, so the comment line must still come first.
  EXPECT_EQ(s.rfind("; station ports", 0), 0u);
  // The file's spelling Hub1 wins over the caller's hub1, and the blanks around the sign are gone.
  EXPECT_NE(s.find("Hub1=2-1"), std::string::npos);
  ASSERT_TRUE(ini.DeleteKey("LockPort", "Hub2"));
  EXPECT_FALSE(ini.HasKey("LockPort", "Hub2"));
}

struct IntCase {
  const char* text;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class IniIntTest : public ::testing::TestWithParam<IntCase> {};

// None of the texts spells -7, so getting -7 back means the default was used.
TEST_P(IniIntTest, ParsesLikePrivateProfileInt) {
  std::string path = Fresh("int.ini");
  IniFile ini(path);
  ASSERT_TRUE(ini.WriteString("S", "K", GetParam().text));
  EXPECT_EQ(ini.GetInt("S", "K", -7), GetParam().expected);
}

// Leading digits count and the rest is dropped, so "42abc" gives 42. The limits of int pass
// exactly, while 2147483648, one above, gives the default rather than a wrapped or clamped number.
INSTANTIATE_TEST_SUITE_P(Values, IniIntTest,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"-3", -3}, IntCase{"42abc", 42},
                                           IntCase{"abc", -7}, IntCase{"", -7},
                                           IntCase{"0x10", 16},
                                           // Out of range or too long for any integer: the default.
                                           IntCase{"2147483647", INT_MAX}, IntCase{"-2147483648", INT_MIN},
                                           IntCase{"2147483648", -7}, IntCase{"99999999999999999999", -7},
                                           IntCase{"0xFFFFFFFFFFFFFFFFFF", -7}, IntCase{"0x100000000", -7}));

// The marker keeps a failed read from comparing equal to an empty file.
std::string Slurp(const std::string& path) {
  auto data = ReadWholeFile(path);
  return data ? std::string(data->begin(), data->end()) : std::string("<unreadable>");
}

TEST(IniFile, AnOversizedFileIsReportedAndNeverRewritten) {
  std::string path = Fresh("huge.ini");
  std::string text = "[LockType]\r\nLockType=3\r\n[Pad]\r\n";
  // The padding alone is 1 MiB over the limit. As a line of semicolons it is only a comment, so
  // size is the one reason to refuse the file.
  text += std::string(kMaxIniBytes + (1u << 20), ';');
  ASSERT_TRUE(AtomicWriteFile(path, text));
  IniFile ini(path);
  std::string error;
  EXPECT_FALSE(ini.Readable(&error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  EXPECT_EQ(ini.GetInt("LockType", "LockType", 1), 1);  // the default, not a half-read value
  EXPECT_FALSE(ini.WriteInt("LockType", "LockType", 2));
  EXPECT_FALSE(ini.DeleteSection("Pad"));
  EXPECT_FALSE(ini.Update([](IniDocument& d) {
    d.ReplaceSection("LockPort", {});
    return true;
  }, &error));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of padding.
  EXPECT_TRUE(Slurp(path) == text);
}

TEST(IniFile, AFileThatCannotBeReadIsReportedAndKept) {
  // A folder in its place: open succeeds, read fails.
  std::string dir = Fresh("folder.ini");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  IniFile folder(dir);
  std::string error;
  EXPECT_FALSE(folder.Readable(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(folder.WriteString("S", "K", "v"));
  // The type is checked after the write attempt, since a save that renamed a new file into place
  // could change it.
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ::rmdir(dir.c_str());

  // A FIFO would block a plain open for ever: refused at once instead.
  std::string fifo = Fresh("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  IniFile pipe(fifo);
  EXPECT_FALSE(pipe.Readable(&error));
  EXPECT_EQ(pipe.GetString("S", "K", "dflt"), "dflt");
  EXPECT_FALSE(pipe.WriteString("S", "K", "v"));
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(fifo.c_str());
}

TEST(IniFile, LookupsComeFromTheCacheUntilTheFileChanges) {
  std::string path = Fresh("cached.ini");
  std::string text = "[LockOrderPort]\r\n";
  for (int i = 0; i < 48; ++i) text += "Port" + std::to_string(i) + "=loc" + std::to_string(i) + "\r\n";
  ASSERT_TRUE(AtomicWriteFile(path, text));
  IniFile ini(path);
  // The counter covers the whole process, so only differences from this point mean anything.
  const uint64_t before = IniFile::DiskReads();
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 48; ++i)
      ASSERT_EQ(ini.GetString("LockOrderPort", "Port" + std::to_string(i)), "loc" + std::to_string(i));
  // Three rounds of 48 make 144 lookups, and just the first may go to disk.
  EXPECT_EQ(IniFile::DiskReads() - before, 1u);

  // Write-through: our own write needs no parse, and another handle of the same file sees it.
  ASSERT_TRUE(ini.WriteString("LockOrderPort", "Port7", "moved"));
  EXPECT_EQ(IniFile(path).GetString("lockorderport", "port7"), "moved");
  EXPECT_EQ(IniFile::DiskReads() - before, 1u);

  // Another program replaces the file: the next lookup reads it again.
  ASSERT_TRUE(AtomicWriteFile(path, std::string("[LockOrderPort]\r\nPort7=edited\r\n")));
  EXPECT_EQ(ini.GetString("LockOrderPort", "Port7"), "edited");
  // Port8 was in the old text, so the default shows that the old parse was dropped whole; both
  // lookups share the one new read.
  EXPECT_EQ(ini.GetString("LockOrderPort", "Port8", "none"), "none");
  EXPECT_EQ(IniFile::DiskReads() - before, 2u);
}

TEST(IniFile, WritersOfOneFileNeverLoseEachOthersChange) {
  // Two spellings of one path share one lock: read-modify-write steps never interleave.
  std::string path = Fresh("count.ini");
  // Cuts the folder and its slash off path and joins the rest again with "/./": other text, same
  // file.
  std::string other = Folder().Path() + "/./" + path.substr(Folder().Path().size() + 1);
  ASSERT_TRUE(IniFile(path).WriteInt("S", "N", 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads take one spelling and even threads the other, four each.
      IniFile ini(t % 2 ? path : other);
      for (int i = 0; i < 40; ++i)
        ini.Update([&](IniDocument& d) {
          // Reads from the document handed in, not through ini, so the read and the write of N
          // belong to the same locked step.
          d.Set("S", "N", std::to_string(d.GetInt("S", "N", 0) + 1));
          d.Set("T", "K" + std::to_string(t), std::to_string(i));
          return true;
        });
    });
  for (auto& th : threads) th.join();
  IniFile ini(path);
  // 8 threads times 40 steps; one overwritten update would leave less than 320.
  EXPECT_EQ(ini.GetInt("S", "N", -1), 320);
  EXPECT_EQ(ini.Keys("T").size(), 8u);
}

TEST(IniFile, ReplaceSectionKeepsItsHeaderAndTheRestOfTheFile) {
  std::string path = Fresh("replace.ini");
  ASSERT_TRUE(AtomicWriteFile(path, std::string("[LockType]\r\nLockType=2\r\n[LockPort]\r\n"
                                                "Hub0=a:1\r\n; note\r\nHub1=b:1\r\n[Device]\r\nCount=1\r\n")));
  IniFile ini(path);
  ASSERT_TRUE(ini.Update([](IniDocument& d) {
    // The lowercase name finds [LockPort], whose header keeps its spelling. The whole body goes,
    // the "; note" line included.
    d.ReplaceSection("lockport", {{"Hub2", "c:1"}});
    // An empty list for a section not there yet still appends its header, after a blank line.
    d.ReplaceSection("LockOrderPort", {});
    return true;
  }));
  EXPECT_EQ(Slurp(path),
            "[LockType]\r\nLockType=2\r\n[LockPort]\r\nHub2=c:1\r\n[Device]\r\nCount=1\r\n\r\n"
            "[LockOrderPort]\r\n");
}

TEST(IniFile, FailedSaveLeavesTheOldFile) {
  // A full disk, as root can meet it too: the file-size limit makes the save's write fail.
  std::string path = Fresh("full.ini");
  ASSERT_TRUE(IniFile(path).WriteString("S", "K", "old"));
  struct rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; when it is ignored, the write past the limit
  // fails with an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. The 100-byte value
  // cannot fit in 8 bytes.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Kept in a variable and checked after the limit is restored, because the limit also covers test
  // output that goes to a file.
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
  // The top bit is set, so a detour through a signed 32-bit int would not bring this value back.
  ASSERT_TRUE(reg.SetDword("UsbFlags", "Count", 0xDEADBEEF));
  RegistryStore again(path);
  EXPECT_EQ(again.GetBinary("usbflags", "ignorehwsernum0bda0109"), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(again.GetDword("UsbFlags", "Count"), 0xDEADBEEFu);
  // A binary value asked for as a dword gives no value; its byte is not converted.
  EXPECT_FALSE(again.GetDword("UsbFlags", "IgnoreHWSerNum0BDA0109"));
}

}  // namespace
}  // namespace kestrum
