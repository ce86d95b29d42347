// A master settings file that several stations share, reached by every kind of name a station may
// hold for it and owned by whichever account set it up: every way the station writes it (a draw,
// a commit, the exit save, Save Setting) locks and writes the file the name leads to, and leaves
// the file what it was: links stay links, other names see the change, owner, group and mode stay,
// and the lock file beside it takes its group and mode.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "settings/record_io.h"
#include "settings_fixture.h"
#include "tests/support/line_sandbox.h"

namespace kestrum {
namespace {

using testing::NameLinkedFile;

// Where the process can have one, its folders live in a sandbox that goes with it, however it ends.
[[maybe_unused]] const ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new testing::LineSandboxEnvironment);

constexpr uid_t kOwner = 4242;     // the account that set the master up
constexpr gid_t kLine = 4343;      // the line's group
constexpr uid_t kOtherStation = 4444;  // another account of that group

struct Layout {
  const char* name;
  // Makes the names of the master in share (a folder; the file is there unless missing) and gives
  // the one the station links.
  std::function<std::string(const std::string& share)> make;
  const char* file;            // the file the name leads to, in share
  bool missing = false;        // the name leads nowhere yet: the first save makes the file
  bool otherOwner = false;     // owned by kOwner:kLine, mode 0660
  bool otherStation = false;   // written by kOtherStation, a member of kLine
  const char* lockedBeside = nullptr;  // the name in share the lock file goes beside; null: file
};

SettingsRecord LineRecord(const std::string& master, const char16_t* value) {
  SettingsRecord r = MakeFreshRecord();
  r.snMode = 2;
  SetFieldText(r.snValue, value);
  NameLinkedFile(r, master);
  return r;
}

// Every way the station writes the master, in a station folder of its own. Empty when all went
// as they should, else what failed.
std::string WriteEveryWay(const std::string& station, const std::string& master, bool missing) {
  SetAppFolder(station + "/");
  WorkerSettings& workers = WorkerSettings::Instance();
  std::string error;
  SettingsRecord main;
  if (missing) {
    main = LineRecord(master, u"00005");
    if (SaveSettings(main, SerialMerge::kOperatorEdit, &error) != 0) return "the first save: " + error;
  }
  if (!workers.LoadSettingsFile(&error)) return "the start: " + error;
  SerialProgress drawn;
  const auto draw = [](SerialProgress& p, std::string*) {
    p.snValue = p.snValue == u"00005" ? u"00006" : u"wrong";
    return true;
  };
  if (!workers.DrawFromLinkedFile(master, true, draw, &drawn, &error)) return "a draw: " + error;
  if (drawn.snValue != u"00006") return "a draw from a stale master";
  if (LoadSettings(main).result != 1) return "loading the main copy";
  if (SaveSettings(main, SerialMerge::kKeepWorkers, &error) != 0) return "the exit save: " + error;
  SettingsRecord editing = main;
  SetFieldText(editing.volumeLabel, u"LINE");
  if (!SaveCfgFile(master, editing, &error)) return "Save Setting: " + error;
  if (!workers.CommitSerialProgress({u"00009", 0, 0}, &error)) return "a commit: " + error;
  return {};
}

class SharedMaster : public testing::StationFolderTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(SharedMaster, EveryWriteKeepsTheFileWhatItIs) {
  const Layout& c = GetParam();
  if ((c.otherOwner || c.otherStation) && !testing::LineSandbox::Instance().MachineRoot())
    GTEST_SKIP() << "giving the master to other accounts needs root";
  const std::string share = Path("share");
  ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
  const std::string file = share + "/" + c.file;
  if (!c.missing) WriteRecord(file, LineRecord(file, u"00005"));
  const std::string name = c.make(share);
  const std::string station = Path("station");
  ASSERT_EQ(::mkdir(station.c_str(), 0700), 0);
  WriteRecord(station + "/Default.cfg", LineRecord(name, u"00005"));
  if (c.otherOwner) {
    ASSERT_EQ(::chown(file.c_str(), kOwner, kLine), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    // The line's folder: its group may add files (the lock file, a replacement).
    ASSERT_EQ(::chown(share.c_str(), 0, kLine), 0);
    ASSERT_EQ(::chmod(share.c_str(), 02770), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  struct stat before{};
  if (!c.missing) {
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
  }
  const std::string linkTarget = std::filesystem::is_symlink(name) ? std::filesystem::read_symlink(name).string() : "";

  std::string failed;
  if (c.otherStation) {
    ASSERT_EQ(::chown(station.c_str(), kOtherStation, kOtherStation), 0);
    ASSERT_EQ(::chown((station + "/Default.cfg").c_str(), kOtherStation, kOtherStation), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t groups[] = {kLine};
      std::string why;
      if (::setgroups(1, groups) != 0 || ::setgid(kOtherStation) != 0 || ::setuid(kOtherStation) != 0)
        why = "cannot become the other station's account";
      else
        why = WriteEveryWay(station, name, c.missing);
      if (::write(report[1], why.data(), why.size()) < 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(report[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) failed.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    failed = WriteEveryWay(station, name, c.missing);
  }
  ASSERT_EQ(failed, "");

  // The file the name leads to holds every change.
  SettingsRecord got{};
  const std::vector<uint8_t> bytes = ReadBytes(file);
  ASSERT_EQ(bytes.size(), sizeof got);
  std::memcpy(&got, bytes.data(), sizeof got);
  EXPECT_EQ(FieldText(got.snValue), u"00009");
  EXPECT_EQ(FieldText(got.volumeLabel), u"LINE");
  EXPECT_EQ(FieldTextUtf8(got.linkedCfgPath), name) << "the record names the master as the station does";
  // A link stays a link, to where it led.
  if (!linkTarget.empty()) {
    ASSERT_TRUE(std::filesystem::is_symlink(name)) << name << " was replaced by a file";
    EXPECT_EQ(std::filesystem::read_symlink(name).string(), linkTarget);
  }
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  if (!c.missing) {
    EXPECT_EQ(after.st_uid, before.st_uid) << "owner";
    EXPECT_EQ(after.st_gid, before.st_gid) << "group";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "mode";
    EXPECT_EQ(after.st_nlink, before.st_nlink) << "other names";
  }
  struct stat viaName{};
  ASSERT_EQ(::stat(name.c_str(), &viaName), 0);
  EXPECT_EQ(viaName.st_ino, after.st_ino) << "the name leads to the file written";
  // One lock file, beside the file, with its group and mode.
  const std::string lockPath = share + "/" + (c.lockedBeside ? c.lockedBeside : c.file) + ".lock";
  struct stat lock{};
  ASSERT_EQ(::stat(lockPath.c_str(), &lock), 0);
  EXPECT_EQ(lock.st_gid, after.st_gid);
  EXPECT_EQ(lock.st_mode & 0777, after.st_mode & 0666);
  struct stat besideName{};
  if (::stat((name + ".lock").c_str(), &besideName) == 0) {
    EXPECT_EQ(besideName.st_ino, lock.st_ino) << "a second lock file, beside the link";
  }
  for (const auto& e : std::filesystem::directory_iterator(share))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path() << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedMaster,
    ::testing::Values(
        Layout{"ByItsOwnPath", [](const std::string& s) { return s + "/line.cfg"; }, "line.cfg"},
        Layout{"ThroughALink",
               [](const std::string& s) {
                 std::filesystem::create_symlink("line.cfg", s + "/master.cfg");
                 return s + "/master.cfg";
               },
               "line.cfg"},
        Layout{"ThroughAChainOfLinks",
               [](const std::string& s) {
                 std::filesystem::create_symlink(s + "/line.cfg", s + "/b.cfg");
                 std::filesystem::create_symlink("b.cfg", s + "/a.cfg");
                 return s + "/a.cfg";
               },
               "line.cfg"},
        Layout{"ThroughALinkedFolder",
               [](const std::string& s) {
                 std::filesystem::create_directory_symlink(s, s + "-link");
                 return s + "-link/line.cfg";
               },
               "line.cfg"},
        Layout{"ThroughALinkToAFileNotMadeYet",
               [](const std::string& s) {
                 std::filesystem::create_symlink("line.cfg", s + "/master.cfg");
                 return s + "/master.cfg";
               },
               "line.cfg", true},
        Layout{"ByAnotherHardLink",
               [](const std::string& s) {
                 std::filesystem::create_hard_link(s + "/line.cfg", s + "/other.cfg");
                 return s + "/other.cfg";
               },
               "line.cfg", false, false, false, "other.cfg"},
        Layout{"OwnedByTheAccountThatSetItUp", [](const std::string& s) { return s + "/line.cfg"; }, "line.cfg",
               false, true},
        Layout{"WrittenByAnotherAccountOfTheGroupThroughALink",
               [](const std::string& s) {
                 std::filesystem::create_symlink("line.cfg", s + "/master.cfg");
                 return s + "/master.cfg";
               },
               "line.cfg", false, true, true}),
    [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

// How many descriptors of this process are open on path (by the name they were opened with).
int OpenedAs(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    n += !ec && target.string() == path;
  }
  return n;
}

// A station waits for the line's lock while the file it waits on loses its name: the lock file is
// removed or replaced, or the master is replaced or removed and made again (the holder reaches it
// by another name, so the waiter waits on the master itself). Once the holder lets go the waiter
// must hold the files the names lead to now: a third station that reaches them by a name of its
// own is kept out, and gets in once the waiter lets go.
struct LostName {
  const char* name;
  bool master;       // the master exists; the holder reaches it as "other.cfg", a hard link
  const char* waitsOn;  // the name whose file the waiter holds open while it waits
  std::function<void(const std::string& share)> motion;
};

class LockOnALostName : public testing::StationFolderTest, public ::testing::WithParamInterface<LostName> {};

TEST_P(LockOnALostName, TheWaiterEndsUpHoldingTheFilesTheNamesLeadTo) {
  const LostName& c = GetParam();
  const std::string share = Path("share");
  ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
  const std::string master = share + "/line.cfg";
  if (c.master) {
    WriteRecord(master, LineRecord(master, u"00001"));
    ASSERT_EQ(::link(master.c_str(), (share + "/other.cfg").c_str()), 0);
  }
  auto holder = std::make_unique<settings_io::LinkedLock>();
  std::string error;
  ASSERT_TRUE(holder->Take(c.master ? share + "/other.cfg" : master, 5000, &error)) << error;
  const std::string waitsOn = share + "/" + c.waitsOn;
  const int before = OpenedAs(waitsOn);

  std::atomic<bool> taken{false};
  std::string waiterError;
  auto waiter = std::make_unique<settings_io::LinkedLock>();
  std::thread waiting([&] {
    taken = waiter->Take(master, 20000, &waiterError);
  });
  for (int i = 0; i < 2000 && OpenedAs(waitsOn) <= before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(OpenedAs(waitsOn), before) << "the waiter never opened " << waitsOn;
  ASSERT_FALSE(taken.load());
  c.motion(share);
  holder.reset();
  waiting.join();
  ASSERT_TRUE(taken.load()) << waiterError;

  // A third station, by a name with a lock file of its own when there is a master to lock.
  std::string third = master;
  if (c.master) {
    third = share + "/third.cfg";
    ASSERT_EQ(::link(master.c_str(), third.c_str()), 0);
  }
  settings_io::LinkedLock intruder;
  EXPECT_FALSE(intruder.Take(third, 300, &error)) << "two stations hold the line's lock at once";
  waiter.reset();
  settings_io::LinkedLock after;
  EXPECT_TRUE(after.Take(third, 300, &error)) << error;
}

// Save Setting over a master the line draws from waits for the draw in progress, so that neither
// undoes the other.
class SaveSettingOverAMaster : public testing::StationFolderTest {};

TEST_F(SaveSettingOverAMaster, WaitsForTheLinesLock) {
  const std::string master = Path("line.cfg");
  WriteRecord(master, LineRecord(master, u"00005"));
  auto drawing = std::make_unique<settings_io::LinkedLock>();
  std::string error;
  ASSERT_TRUE(drawing->Take(master, 1000, &error)) << error;
  SettingsRecord editing = LineRecord(master, u"00005");
  SetFieldText(editing.volumeLabel, u"SAVED");
  std::atomic<bool> saved{false};
  std::thread saving([&] { saved = SaveCfgFile(master, editing, &error); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SettingsRecord during{};
  std::memcpy(&during, ReadBytes(master).data(), sizeof during);
  EXPECT_EQ(FieldText(during.volumeLabel), u"") << "written while a station held the line's lock";
  drawing.reset();
  saving.join();
  ASSERT_TRUE(saved.load()) << error;
  SettingsRecord after{};
  std::memcpy(&after, ReadBytes(master).data(), sizeof after);
  EXPECT_EQ(FieldText(after.volumeLabel), u"SAVED");
}

const auto kMakeAgain = [](const std::string& share) {
  const std::string master = share + "/line.cfg";
  ASSERT_EQ(::unlink(master.c_str()), 0);
  SettingsRecord r = MakeFreshRecord();
  const std::vector<uint8_t> bytes = testing::RecordBytes(r);
  std::ofstream(master, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
};

INSTANTIATE_TEST_SUITE_P(
    Table, LockOnALostName,
    ::testing::Values(
        LostName{"TheLockFileRemoved", false, "line.cfg.lock",
                 [](const std::string& share) { ASSERT_EQ(::unlink((share + "/line.cfg.lock").c_str()), 0); }},
        LostName{"TheLockFileReplaced", false, "line.cfg.lock",
                 [](const std::string& share) {
                   std::ofstream(share + "/new.lock").put('x');
                   ASSERT_EQ(::rename((share + "/new.lock").c_str(), (share + "/line.cfg.lock").c_str()), 0);
                 }},
        LostName{"TheMasterReplaced", true, "line.cfg",
                 [](const std::string& share) {
                   std::filesystem::copy_file(share + "/line.cfg", share + "/new.cfg");
                   ASSERT_EQ(::rename((share + "/new.cfg").c_str(), (share + "/line.cfg").c_str()), 0);
                 }},
        LostName{"TheMasterRemovedAndMadeAgain", true, "line.cfg", kMakeAgain}),
    [](const ::testing::TestParamInfo<LostName>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrum
