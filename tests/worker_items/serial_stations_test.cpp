// Serial numbers of a line whose stations link one master settings file, each station a process
// with a folder of its own: whatever names the stations give the master (its path, a link, a hard
// link, a bind mount of the file or of its folder, a mount only one station sees), whichever
// account of the line's group runs each, and whatever happens to the master while they draw or
// as they end (removed, replaced, cut short, its lock file removed), no number is handed out
// twice, and every drive that fails says why. A master that cannot be read stops every
// serial-number item until it is back.
//
// The suite runs in a sandbox of its own (line_sandbox.h): nothing it makes outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "items_fixture.h"
#include "tests/support/line_sandbox.h"
#include "settings/record_io.h"
#include "worker/items/serial_number.h"

namespace kestrum::testing {
namespace {

[[maybe_unused]] const ::testing::Environment* const kSandbox = ::testing::AddGlobalTestEnvironment(new LineSandboxEnvironment);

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

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

// What a station answered to one command.
struct Answer {
  std::vector<std::string> numbers;   // the numbers the passing drives got
  std::vector<std::string> failures;  // the logs of the drives that failed
  bool exited = false;                // the exit save ran
  int saved = 0;                      // its result
  std::string saveError;
  std::string error;                  // the station could not do what it was told: why
};

// One station in a process of its own: its own folder and bus with `drives` drives, its
// Default.cfg linking the master by `name`, run as the given account of the line (-1: this
// process's). 'd' runs every drive at once and answers with their numbers and failures; 'x' saves
// the settings as the window does at exit (the main copy, keeping the workers' progress) and ends.
class StationProcess {
 public:
  struct Options {
    std::string name;
    int drives = 4;
    int account = -1;
    // Runs in the child before the station starts (a mount of its own); empty, or why it failed.
    std::function<std::string()> prepare;
  };

  explicit StationProcess(const Options& o) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
      LineSandbox::DieWithParent(parent);
      ::close(commands[1]);
      ::close(answers[0]);
      Child(o, commands[0], answers[1]);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  ~StationProcess() {
    ::close(commands_);
    ::close(answers_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Sends a command; false with *error when the station is gone.
  bool Send(char command, std::string* error) {
    if (::write(commands_, &command, 1) == 1) return true;
    *error = std::string("the station is gone (") + std::strerror(errno) + ")";
    return false;
  }
  // The answer to a command (or to the start: ready, or why not), up to its closing line.
  Answer Await() {
    Answer a;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line == ".") return a;
        const std::string rest = line.size() > 2 ? line.substr(2) : "";
        switch (line[0]) {
          case 'N': a.numbers.push_back(rest); break;
          case 'F': a.failures.push_back(rest); break;
          case 'X': {
            a.exited = true;
            a.saved = std::atoi(rest.c_str());
            const std::size_t blank = rest.find(' ');
            a.saveError = blank == std::string::npos ? "" : rest.substr(blank + 1);
            break;
          }
          default: a.error += rest; break;
        }
        continue;
      }
      pollfd p{answers_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        a.error += "the station did not answer within 120 s";
        return a;
      }
      char chunk[4096];
      const ssize_t n = ::read(answers_, chunk, sizeof chunk);
      if (n <= 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        a.error += "the station ended before it answered (status " + std::to_string(status) + ")";
        return a;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  [[noreturn]] static void Child(const Options& o, int commands, int answers) {
    std::string out;
    const auto flush = [&] {
      out += ".\n";
      const bool ok = ::write(answers, out.data(), out.size()) == static_cast<ssize_t>(out.size());
      out.clear();
      return ok;
    };
    const auto refuse = [&](const std::string& why) {
      out += "E " + OneLine(why) + "\n";
      flush();
      ::_exit(3);
    };
    if (o.prepare) {
      if (const std::string why = o.prepare(); !why.empty()) refuse(why);
    }
    if (o.account >= 0) {
      if (const std::string why = LineSandbox::Instance().Become(o.account); !why.empty()) refuse(why);
    }
    try {
      ItemStation station;
      RowRecorder recorder;
      for (int i = 0; i < o.drives; ++i) station.Plug(SmallDrive());
      WriteRecord(station.Folder() + "Default.cfg", LineRecord(o.name, "00000"));
      // As the window starts: the workers' copy, then the main copy.
      WorkerSettings::Instance().LoadSettingsFile();
      SettingsRecord main;
      LoadSettings(main);
      if (!flush()) ::_exit(4);
      for (char command; ::read(commands, &command, 1) == 1;) {
        if (command == 'x') {
          std::string error;
          const int saved = SaveSettings(main, SerialMerge::kKeepWorkers, &error);
          out += "X " + std::to_string(saved) + " " + OneLine(error) + "\n";
          flush();
          break;
        }
        std::vector<RunOutcome> results(static_cast<std::size_t>(o.drives));
        std::vector<std::thread> threads;
        for (int i = 0; i < o.drives; ++i)
          threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = RunDrive(station, recorder, i); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < o.drives; ++i) {
          const RunOutcome& r = results[static_cast<std::size_t>(i)];
          out += r.result == 0 ? "N " + station.At(i).controller->SerialNumber() + "\n" : "F " + OneLine(r.log) + "\n";
        }
        if (!flush()) break;
      }
    } catch (const std::exception& e) {
      refuse(std::string("the station cannot start: ") + e.what());
    }
    std::fflush(nullptr);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
  std::string buffer_;
};

// ---- What can happen to a master's names -------------------------------------------------------

// The line's folder, with the master line.cfg in it.
struct Share {
  std::string dir;     // ends in '/'
  std::string master;  // dir + "line.cfg"
};

// What is done to the master, while the stations draw or before the first of them ends.
enum class Motion { kNone, kRemoved, kReplaced, kCutShort, kLockFileRemoved };
enum class When { kWhileDrawing, kAtExit };

struct LineCase {
  const char* name;
  // Makes the names in the share and gives each station's.
  std::function<std::vector<std::string>(const Share&)> names;
  Motion motion = Motion::kNone;
  When when = When::kWhileDrawing;
  bool accounts = false;  // the stations run as the two accounts of the line's group, in turn
  bool folderOfTheFirst = false;  // the line's folder is the first account's alone
  // What the case shows besides no number twice and a reason for every failure.
  bool allPass = true;             // every drive of every round passes, and every exit save
  bool someFail = false;           // some drive fails (the motion was felt)
  bool masterGone = false;         // no master at the end
  int savesAfterMotion = INT_MIN;  // what every exit save after the motion returns; INT_MIN: any
  const char* failuresSay = nullptr;  // what every failure says besides naming the master
  // The second station prepares in its child (a mount of its own); empty, or why it failed.
  std::function<std::string(const Share&)> secondPrepares = {};
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The mounts of the running case, undone before its folders go.
std::vector<std::string>* gMounts = nullptr;

void BindMount(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind " + from + " onto " + to + ": " + std::strerror(errno));
  gMounts->push_back(to);
}

std::string MasterValue(const std::string& master) {
  std::ifstream in(master, std::ios::binary);
  SettingsRecord r{};
  in.read(reinterpret_cast<char*>(&r), sizeof r);
  return in.gcount() == static_cast<std::streamsize>(sizeof r) ? FieldTextUtf8(r.snValue) : "";
}

// Does the motion once, as whoever does it would: removing, cutting short and removing the lock
// file without asking anyone; a replacement (a copy of the master put in its place) under the
// line's lock, as a station or a tool that shares the line would.
void Apply(Motion motion, const Share& share) {
  switch (motion) {
    case Motion::kNone:
      break;
    case Motion::kRemoved:
      ::unlink(share.master.c_str());
      break;
    case Motion::kReplaced: {
      settings_io::LinkedLock lock;
      std::string error;
      if (!lock.Take(share.master, 10000, &error)) throw std::runtime_error("the replacement: " + error);
      std::filesystem::copy_file(share.master, share.dir + "replacement.cfg");
      std::filesystem::rename(share.dir + "replacement.cfg", share.master);
      break;
    }
    case Motion::kCutShort:
      ::truncate(share.master.c_str(), 4096);
      break;
    case Motion::kLockFileRemoved:
      ::unlink((share.master + ".lock").c_str());
      break;
  }
}

class SerialLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLine, NoNumberTwiceAndEveryFailSaysWhy) {
  const LineCase& c = GetParam();
  const LineSandbox& sandbox = LineSandbox::Instance();
  if (!sandbox.Missing().empty()) GTEST_SKIP() << "no sandbox for the line: " << sandbox.Missing();
  if (c.accounts && !sandbox.AccountsMissing().empty())
    GTEST_SKIP() << "no accounts for the line: " << sandbox.AccountsMissing();
  std::vector<std::string> mounts;
  gMounts = &mounts;
  Share share;
  share.dir = MakeTempDir("kestrum-share");
  share.master = share.dir + "line.cfg";
  const struct RemoveAtEnd {
    const std::vector<std::string>& mounts;
    std::string dir;
    ~RemoveAtEnd() {
      for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::remove_all(dir.substr(0, dir.size() - 1) + "-link", ec);
      std::filesystem::remove_all(dir.substr(0, dir.size() - 1) + "-bound", ec);
    }
  } removeShare{mounts, share.dir};
  WriteRecord(share.master, LineRecord(share.master, "00000"));
  if (c.accounts) {
    // The line's folder belongs to its group, and what is made in it too (set-group-ID).
    ASSERT_EQ(::chmod(share.dir.c_str(), 02770), 0);
    ASSERT_EQ(::chown(share.dir.c_str(), 0, sandbox.Group()), 0);
    ASSERT_EQ(::chown(share.master.c_str(), sandbox.Uid(0), sandbox.Group()), 0);
    ASSERT_EQ(::chmod(share.master.c_str(), 0660), 0);
    if (c.folderOfTheFirst) {
      ASSERT_EQ(::chown(share.dir.c_str(), sandbox.Uid(0), sandbox.Uid(0)), 0);
      ASSERT_EQ(::chmod(share.dir.c_str(), 0700), 0);
    }
  }
  std::vector<std::string> names;
  try {
    names = c.names(share);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const int n = static_cast<int>(names.size());
  constexpr int kDrives = 4, kRounds = 3;

  std::vector<std::unique_ptr<StationProcess>> stations(static_cast<std::size_t>(n));
  std::vector<std::string> numbers, failures, problems;
  std::vector<Answer> saves;  // the exit saves after the motion
  bool moved = false;
  const auto start = [&](int s) {
    StationProcess::Options o;
    o.name = names[static_cast<std::size_t>(s)];
    o.drives = kDrives;
    o.account = c.accounts ? s % 2 : -1;
    if (s == 1 && c.secondPrepares) o.prepare = [&] { return c.secondPrepares(share); };
    stations[static_cast<std::size_t>(s)] = std::make_unique<StationProcess>(o);
    const Answer ready = stations[static_cast<std::size_t>(s)]->Await();
    if (!ready.error.empty()) problems.push_back("station " + std::to_string(s) + ": " + ready.error);
  };
  const auto collect = [&](int s, const Answer& a) {
    numbers.insert(numbers.end(), a.numbers.begin(), a.numbers.end());
    for (const std::string& f : a.failures) failures.push_back(names[static_cast<std::size_t>(s)] + ": " + f);
    if (!a.error.empty()) problems.push_back("station " + std::to_string(s) + ": " + a.error);
  };
  // Every station in `which` runs its drives at once; so do the stations.
  const auto round = [&](const std::vector<int>& which) {
    for (int s : which) {
      std::string why;
      if (!stations[static_cast<std::size_t>(s)]->Send('d', &why)) problems.push_back(why);
    }
    for (int s : which) collect(s, stations[static_cast<std::size_t>(s)]->Await());
  };
  const auto finish = [&](int s) {
    std::string why;
    if (!stations[static_cast<std::size_t>(s)]->Send('x', &why)) problems.push_back(why);
    const Answer a = stations[static_cast<std::size_t>(s)]->Await();
    collect(s, a);
    if (moved) saves.push_back(a);
    if (c.allPass && a.saved != 0)
      problems.push_back("the exit save of " + names[static_cast<std::size_t>(s)] + ": " + a.saveError);
    stations[static_cast<std::size_t>(s)].reset();
  };
  std::vector<int> all;
  for (int s = 0; s < n; ++s) all.push_back(s);

  for (int s = 0; s < n; ++s) start(s);
  ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  {
    // The motion, while the stations draw: once some numbers are out, or, for the lock file, over
    // and over for as long as they draw.
    std::atomic<bool> drawing{true};
    std::thread mover;
    std::string moverFailed;
    if (c.motion != Motion::kNone && c.when == When::kWhileDrawing) {
      mover = std::thread([&] {
        try {
          while (drawing && MasterValue(share.master) < "00003")
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          do {
            Apply(c.motion, share);
            std::this_thread::sleep_for(std::chrono::microseconds(c.motion == Motion::kReplaced ? 3000 : 100));
          } while (drawing && (c.motion == Motion::kLockFileRemoved || c.motion == Motion::kReplaced));
        } catch (const std::exception& e) {
          moverFailed = e.what();
        }
      });
    }
    for (int r = 0; r < kRounds; ++r) round(all);
    drawing = false;
    if (mover.joinable()) mover.join();
    if (!moverFailed.empty()) problems.push_back(moverFailed);
    moved = c.motion != Motion::kNone;
  }
  if (c.motion != Motion::kNone && c.when == When::kAtExit) Apply(c.motion, share);
  // One station ends while the others go on; then they end, and all start again.
  finish(0);
  std::vector<int> rest(all.begin() + 1, all.end());
  round(rest);
  for (int s : rest) finish(s);
  for (int s = 0; s < n; ++s) start(s);
  round(all);
  for (int s = 0; s < n; ++s) finish(s);

  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  std::vector<std::string> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> twice;
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i] == sorted[i - 1]) twice.push_back(sorted[i]);
  EXPECT_TRUE(twice.empty()) << twice.size() << " numbers given out twice: " << ::testing::PrintToString(twice);
  // A drive that fails says why: the serial-number item names the master as its station does, or
  // as the file it leads to.
  for (const std::string& f : failures) {
    const std::string station = f.substr(0, f.find(": "));
    EXPECT_TRUE(f.find("S/N: ") != std::string::npos &&
                (f.find(station, station.size()) != std::string::npos || f.find(share.master) != std::string::npos))
        << f;
    if (c.failuresSay) {
      EXPECT_NE(f.find(c.failuresSay), std::string::npos) << f;
    }
  }
  const int drawn = kDrives * (kRounds * n + (n - 1) + n);
  if (c.allPass) {
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // Nothing skipped either: the line's numbers one after another, the master holding the last.
    ASSERT_EQ(static_cast<int>(numbers.size()), drawn);
    for (int i = 0; i < drawn; ++i) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "L%05d", i + 1);
      ASSERT_EQ(sorted[static_cast<std::size_t>(i)], expected);
    }
    char last[16];
    std::snprintf(last, sizeof last, "%05d", drawn);
    EXPECT_EQ(FieldTextUtf8(ReadRecord(share.master).snValue), last) << "the master holds the line's last number";
  }
  if (c.someFail) {
    EXPECT_FALSE(failures.empty()) << "the motion was not felt";
  }
  EXPECT_EQ(!std::filesystem::exists(share.master), c.masterGone) << "the master at the end";
  if (c.savesAfterMotion != INT_MIN) {
    for (const Answer& a : saves) EXPECT_EQ(a.saved, c.savesAfterMotion) << a.saveError;
  }
  for (const std::string& name : names) {
    std::error_code ec;
    if (name.find("master.cfg") != std::string::npos) {
      EXPECT_TRUE(std::filesystem::is_symlink(name, ec)) << name << ": the link stays a link";
    }
  }
  if (c.allPass) {
    struct stat st{}, lock{};
    ASSERT_EQ(::stat(share.master.c_str(), &st), 0);
    ASSERT_EQ(::stat((share.master + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, st.st_mode & 0666) << "the lock file has the master's mode";
    if (c.accounts) {
      EXPECT_EQ(st.st_uid, sandbox.Uid(0)) << "the master keeps its owner";
      EXPECT_EQ(st.st_gid, sandbox.Group()) << "and its group";
      EXPECT_EQ(st.st_mode & 07777, 0660u) << "and its mode";
      EXPECT_EQ(lock.st_gid, sandbox.Group()) << "the lock file has the master's group";
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(share.dir))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path() << " left behind";
}

// The names of the cases: the first station's is the master's own path.
std::vector<std::string> Plain(const Share& s) { return {s.master, s.master, s.master}; }

std::vector<std::string> ThroughALink(const Share& s) {
  std::filesystem::create_symlink("line.cfg", s.dir + "master.cfg");
  return {s.master, s.dir + "master.cfg"};
}

std::vector<std::string> LinkedAndPlain(const Share& s) {
  std::filesystem::create_symlink("line.cfg", s.dir + "master.cfg");
  return {s.master, s.master, s.dir + "master.cfg"};
}

std::string MountOfItsOwn(const Share& s) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(s.master.c_str(), (s.dir + "hidden.cfg").c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("no mount of the station's own: ") + std::strerror(errno);
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLine,
    ::testing::Values(
        LineCase{.name = "BothByTheRealPath",
                 .names = [](const Share& s) { return std::vector<std::string>{s.master, s.master}; }},
        LineCase{.name = "OneThroughALinkOneByTheRealPath", .names = ThroughALink},
        LineCase{.name = "ThroughALinkedFolder",
                 .names =
                     [](const Share& s) {
                       const std::string folder = s.dir.substr(0, s.dir.size() - 1) + "-link";
                       std::filesystem::create_directory_symlink(s.dir, folder);
                       return std::vector<std::string>{s.master, folder + "/line.cfg", s.master};
                     }},
        LineCase{.name = "ByAHardLink",
                 .names =
                     [](const Share& s) {
                       std::filesystem::create_hard_link(s.master, s.dir + "other.cfg");
                       return std::vector<std::string>{s.master, s.dir + "other.cfg", s.master};
                     }},
        LineCase{.name = "ByABindMountOfTheFile",
                 .names =
                     [](const Share& s) {
                       WriteBytes(s.dir + "mounted.cfg", "");
                       BindMount(s.master, s.dir + "mounted.cfg");
                       return std::vector<std::string>{s.master, s.dir + "mounted.cfg", s.master};
                     }},
        LineCase{.name = "ByABindMountOfItsFolder",
                 .names =
                     [](const Share& s) {
                       const std::string folder = s.dir.substr(0, s.dir.size() - 1) + "-bound";
                       std::filesystem::create_directory(folder);
                       BindMount(s.dir, folder);
                       return std::vector<std::string>{s.master, folder + "/line.cfg", s.master};
                     }},
        // The second station alone sees a mount of the master onto its name: once another station
        // replaces the master, that station's file has no name left, and it draws nothing more.
        LineCase{.name = "ByAMountOnlyOneStationSees",
                 .names =
                     [](const Share& s) {
                       WriteBytes(s.dir + "hidden.cfg", "");
                       return std::vector<std::string>{s.master, s.dir + "hidden.cfg", s.master};
                     },
                 .allPass = false,
                 .someFail = true,
                 .failuresSay = "reached here only through a mount",
                 .secondPrepares = MountOfItsOwn},
        LineCase{.name = "TwoAccountsOfOneGroup",
                 .names = [](const Share& s) { return std::vector<std::string>{s.master, s.master}; },
                 .accounts = true},
        LineCase{.name = "TwoAccountsOneThroughALink", .names = ThroughALink, .accounts = true},
        // The second account cannot enter the line's folder: its drives fail and say so.
        LineCase{.name = "AnAccountThatCannotReachTheFolder",
                 .names = [](const Share& s) { return std::vector<std::string>{s.master, s.master}; },
                 .accounts = true,
                 .folderOfTheFirst = true,
                 .allPass = false,
                 .someFail = true,
                 .failuresSay = "permission denied"},
        LineCase{.name = "RemovedWhileTheyDraw",
                 .names = LinkedAndPlain,
                 .motion = Motion::kRemoved,
                 .allPass = false,
                 .someFail = true,
                 .masterGone = true,
                 .savesAfterMotion = kSaveLinkedFileGone},
        LineCase{.name = "RemovedBeforeOneEnds",
                 .names = LinkedAndPlain,
                 .motion = Motion::kRemoved,
                 .when = When::kAtExit,
                 .allPass = false,
                 .someFail = true,
                 .masterGone = true,
                 .savesAfterMotion = kSaveLinkedFileGone},
        LineCase{.name = "ReplacedWhileTheyDraw", .names = LinkedAndPlain, .motion = Motion::kReplaced},
        LineCase{.name = "ReplacedBeforeOneEnds",
                 .names = LinkedAndPlain,
                 .motion = Motion::kReplaced,
                 .when = When::kAtExit},
        LineCase{.name = "CutShortWhileTheyDraw", .names = LinkedAndPlain, .motion = Motion::kCutShort, .allPass = false},
        LineCase{.name = "CutShortBeforeOneEnds",
                 .names = LinkedAndPlain,
                 .motion = Motion::kCutShort,
                 .when = When::kAtExit,
                 .allPass = false,
                 .someFail = true,
                 .savesAfterMotion = -1},
        LineCase{.name = "LockFileRemovedWhileTheyDraw", .names = Plain, .motion = Motion::kLockFileRemoved},
        LineCase{.name = "LockFileRemovedBeforeOneEnds",
                 .names = LinkedAndPlain,
                 .motion = Motion::kLockFileRemoved,
                 .when = When::kAtExit}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// The share with the master is gone at a start, and comes back: while it is gone every drive
// fails its serial-number item with a message naming the master, and nothing reaches a drive;
// afterwards the numbers go on from the master, none of them given out twice.
TEST(SerialLineShare, AMasterThatCannotBeReadStopsSerialNumbersUntilItIsBack) {
  if (!LineSandbox::Instance().Missing().empty()) GTEST_SKIP() << LineSandbox::Instance().Missing();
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
