// Serial numbers of a line whose stations link one master settings file: two stations with
// folders of their own draw from it at once, whatever name each gives it and whichever account of
// the line's group runs each, and never hand out one number twice; and a master that cannot be
// read (its share gone) stops every serial-number item until it is back.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "items_fixture.h"
#include "worker/items/serial_number.h"

namespace kestrum::testing {
namespace {

SettingsRecord ReadRecord(const std::string& path) {
  SettingsRecord r{};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&r), sizeof r);
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof r)) << path;
  return r;
}

void WriteRecord(const std::string& path, const SettingsRecord& r) {
  WriteBytes(path, std::string(reinterpret_cast<const char*>(&r), sizeof r));
}

SettingsRecord LineRecord(const std::string& master, const char* value) {
  SettingsRecord r = ItemsRecord({kItemSerialNumber});
  r.snMode = kSnModeIncrease;
  r.snCharset = kSnCharsetDec;
  SetFieldTextUtf8(r.snHeader, "L");
  SetFieldTextUtf8(r.snValue, value);
  SetFieldTextUtf8(r.linkedCfgPath, master);
  return r;
}

// One station in a child process: its own folder and bus, `drives` drives run at once, twice
// over. Writes the numbers the passing drives got, one a line, to `out`, and the logs of the
// drives that failed to `out` + ".failed".
[[noreturn]] void StationChild(const std::string& master, int drives, const std::string& out, int go) {
  int code = 0;
  {
    ItemStation station;
    RowRecorder recorder;
    for (int i = 0; i < 2 * drives; ++i) station.Plug(SmallDrive());
    WriteRecord(station.Folder() + "Default.cfg", LineRecord(master, "00000"));
    if (!WorkerSettings::Instance().LoadSettingsFile()) code = 3;
    char b;
    if (::read(go, &b, 1) != 1) code = 4;  // both stations start together
    std::ofstream numbers(out), failed(out + ".failed");
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      std::vector<RunOutcome> results(static_cast<std::size_t>(drives));
      for (int i = 0; i < drives; ++i)
        threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = RunDrive(station, recorder, round * drives + i); });
      for (auto& t : threads) t.join();
      for (int i = 0; i < drives; ++i) {
        if (results[static_cast<std::size_t>(i)].result == 0)
          numbers << station.At(round * drives + i).controller->SerialNumber() << "\n";
        else
          failed << results[static_cast<std::size_t>(i)].log << "\n";
      }
    }
  }
  std::fflush(nullptr);
  ::_exit(code);
}

// Two accounts of one group, as the README has a line set them up: made for the test on a machine
// where it runs as root (CI, a station PC), removed afterwards.
class LineAccounts {
 public:
  LineAccounts() {
    if (::geteuid() != 0) {
      why_ = "accounts can be made only as root";
      return;
    }
    const std::string tag = std::to_string(::getpid());
    group_ = "kestrum-line-" + tag;
    for (const char* who : {"a", "b"}) names_.push_back("kestrum-" + std::string(who) + "-" + tag);
    if (Run("groupadd " + group_) != 0) {
      why_ = "groupadd is not available or refused " + group_;
      group_.clear();
      return;
    }
    for (const std::string& name : names_) {
      if (Run("useradd -M -U -s /usr/sbin/nologin -G " + group_ + " " + name) != 0) {
        why_ = "useradd refused " + name;
        return;
      }
      made_.push_back(name);
    }
    const group* g = ::getgrnam(group_.c_str());
    if (g == nullptr) {
      why_ = "the group " + group_ + " cannot be found";
      return;
    }
    gid_ = g->gr_gid;
  }
  ~LineAccounts() {
    for (const std::string& name : made_) Run("userdel " + name);
    if (!group_.empty()) Run("groupdel " + group_);
  }
  // Empty when both accounts are there.
  const std::string& Missing() const { return why_; }
  gid_t Group() const { return gid_; }
  uid_t Uid(int i) const { return ::getpwnam(names_[static_cast<std::size_t>(i)].c_str())->pw_uid; }
  // In a child: becomes account i, with its groups. False when it cannot.
  bool Become(int i) const {
    const passwd* pw = ::getpwnam(names_[static_cast<std::size_t>(i)].c_str());
    return pw != nullptr && ::initgroups(pw->pw_name, pw->pw_gid) == 0 && ::setgid(pw->pw_gid) == 0 &&
           ::setuid(pw->pw_uid) == 0 && ::geteuid() == pw->pw_uid;
  }

 private:
  static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
  std::vector<std::string> names_, made_;
  std::string group_, why_;
  gid_t gid_ = 0;
};

// Two stations with folders of their own draw from one master at once: each names it its own way
// (the real path, or a link to it) and runs under the account the case gives it.
struct LineCase {
  const char* name;
  bool linkForFirst;  // the first station links share/master.cfg -> line.cfg
  bool accounts;      // the stations run as two accounts of one group; the master is the first's
};

class SerialLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, TwoStationsSharingOneMasterNeverHandOutOneNumber) {
  const LineCase& c = GetParam();
  std::unique_ptr<LineAccounts> accounts;
  if (c.accounts) {
    accounts = std::make_unique<LineAccounts>();
    if (!accounts->Missing().empty()) GTEST_SKIP() << "no accounts for the line: " << accounts->Missing();
  }
  const std::string share = MakeTempDir("kestrum-share");
  const struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() { std::filesystem::remove_all(dir); }
  } removeShare{share};
  const std::string master = share + "line.cfg";
  WriteRecord(master, LineRecord(master, "00000"));
  std::string names[2] = {master, master};
  if (c.linkForFirst) {
    std::filesystem::create_symlink("line.cfg", share + "master.cfg");
    names[0] = share + "master.cfg";
  }
  if (c.accounts) {
    // The line's folder belongs to its group, and what is made in it too (set-group-ID).
    ASSERT_EQ(::chmod(share.c_str(), 02770), 0);
    ASSERT_EQ(::chown(share.c_str(), 0, accounts->Group()), 0);
    ASSERT_EQ(::chown(master.c_str(), accounts->Uid(0), accounts->Group()), 0);
    ASSERT_EQ(::chmod(master.c_str(), 0660), 0);
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  constexpr int kDrives = 6;
  pid_t children[2];
  for (int s = 0; s < 2; ++s) {
    children[s] = ::fork();
    ASSERT_GE(children[s], 0);
    if (children[s] == 0) {
      ::close(go[1]);
      if (accounts && !accounts->Become(s)) ::_exit(5);
      StationChild(names[s], kDrives, share + "numbers" + std::to_string(s), go[0]);
    }
  }
  ::close(go[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both have their drives plugged
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station child status " << status;
  }
  std::vector<std::string> all;
  std::string failures;
  for (int s = 0; s < 2; ++s) {
    std::ifstream in(share + "numbers" + std::to_string(s));
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::ifstream logs(share + "numbers" + std::to_string(s) + ".failed");
    failures.append(std::istreambuf_iterator<char>(logs), std::istreambuf_iterator<char>());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << ::testing::PrintToString(all);
  EXPECT_EQ(failures, "") << "no drive fails";
  ASSERT_EQ(all.size(), 4u * kDrives) << "every drive passes: " << ::testing::PrintToString(all);
  EXPECT_EQ(all.front(), "L00001");
  EXPECT_EQ(all.back(), "L00024");
  EXPECT_EQ(FieldTextUtf8(ReadRecord(master).snValue), "00024") << "the master holds the line's last number";
  if (c.linkForFirst) {
    EXPECT_TRUE(std::filesystem::is_symlink(names[0])) << "the link stays a link";
  }
  struct stat st{}, lock{};
  ASSERT_EQ(::stat(master.c_str(), &st), 0);
  ASSERT_EQ(::stat((master + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, st.st_mode & 0666) << "the lock file has the master's mode";
  if (c.accounts) {
    EXPECT_EQ(st.st_uid, accounts->Uid(0)) << "the master keeps its owner";
    EXPECT_EQ(st.st_gid, accounts->Group()) << "and its group";
    EXPECT_EQ(st.st_mode & 07777, 0660u) << "and its mode";
    EXPECT_EQ(lock.st_gid, accounts->Group()) << "the lock file has the master's group";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialLine,
                         ::testing::Values(LineCase{"BothByTheRealPath", false, false},
                                           LineCase{"OneThroughALinkOneByTheRealPath", true, false},
                                           LineCase{"TwoAccountsOfOneGroup", false, true},
                                           LineCase{"TwoAccountsOneThroughALink", true, true}),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// The share with the master is gone at a start, and comes back: while it is gone every drive
// fails its serial-number item with a message naming the master, and nothing reaches a drive;
// afterwards the numbers go on from the master, none of them given out twice.
TEST(SerialLineShare, AMasterThatCannotBeReadStopsSerialNumbersUntilItIsBack) {
  ItemStation station;
  RowRecorder recorder;
  for (int i = 0; i < 12; ++i) station.Plug(SmallDrive());
  const std::string share = MakeTempDir("kestrum-share");
  const std::string master = share + "line.cfg";
  WriteRecord(master, LineRecord(master, "00003"));
  WriteRecord(station.Folder() + "Default.cfg", LineRecord(master, "00003"));
  ASSERT_TRUE(WorkerSettings::Instance().LoadSettingsFile());
  std::vector<std::string> handedOut;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(RunDrive(station, recorder, i).result, 0);
    handedOut.push_back(station.At(i).controller->SerialNumber());
  }
  EXPECT_EQ(handedOut.front(), "L00004");

  // The share goes; this station's own Default.cfg is older than the line (another station drew).
  const std::string away = share.substr(0, share.size() - 1) + "-away";
  std::filesystem::rename(share, away);
  WriteRecord(station.Folder() + "Default.cfg", LineRecord(master, "00003"));
  EXPECT_FALSE(WorkerSettings::Instance().LoadSettingsFile()) << "the start cannot read the master";
  for (int i = 4; i < 8; ++i) {
    const std::string before = station.At(i).controller->SerialNumber();
    const RunOutcome run = RunDrive(station, recorder, i);
    EXPECT_NE(run.result, 0) << run.Dump();
    EXPECT_NE(run.log.find(master), std::string::npos) << run.log;
    EXPECT_EQ(station.At(i).controller->SerialNumber(), before) << "nothing reached the drive";
  }
  // Verify in Increase mode takes a value as well: it fails the same way.
  SettingsRecord verify = LineRecord(master, "00003");
  verify.runMode = 1;
  WriteRecord(station.Folder() + "Default.cfg", verify);
  WorkerSettings::Instance().LoadSettingsFile();
  const RunOutcome checked = RunDrive(station, recorder, 8);
  EXPECT_NE(checked.result, 0);
  EXPECT_NE(checked.log.find(master), std::string::npos) << checked.log;

  // Back: the next start reads the master, and the numbers go on from it.
  std::filesystem::rename(away, share);
  WriteRecord(station.Folder() + "Default.cfg", LineRecord(master, "00003"));
  ASSERT_TRUE(WorkerSettings::Instance().LoadSettingsFile());
  for (int i = 9; i < 12; ++i) {
    ASSERT_EQ(RunDrive(station, recorder, i).result, 0);
    handedOut.push_back(station.At(i).controller->SerialNumber());
  }
  std::vector<std::string> sorted = handedOut;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << ::testing::PrintToString(handedOut);
  EXPECT_EQ(handedOut.back(), "L00010");
  std::filesystem::remove_all(share);
}

}  // namespace
}  // namespace kestrum::testing
