// Serial numbers of a line whose stations link one master settings file: two stations with
// folders of their own draw from it at once and never hand out one number twice, and a master
// that cannot be read (its share gone) stops every serial-number item until it is back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
// over. Writes the numbers the passing drives got, one a line, to `out`.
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
    std::ofstream numbers(out);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      std::vector<int> results(static_cast<std::size_t>(drives), -2);
      for (int i = 0; i < drives; ++i)
        threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = RunDrive(station, recorder, round * drives + i).result; });
      for (auto& t : threads) t.join();
      for (int i = 0; i < drives; ++i)
        if (results[static_cast<std::size_t>(i)] == 0) numbers << station.At(round * drives + i).controller->SerialNumber() << "\n";
    }
  }
  std::fflush(nullptr);
  ::_exit(code);
}

TEST(SerialLine, TwoStationsSharingOneMasterNeverHandOutOneNumber) {
  const std::string share = MakeTempDir("kestrum-share");
  const std::string master = share + "line.cfg";
  WriteRecord(master, LineRecord(master, "00000"));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  constexpr int kDrives = 6;
  pid_t children[2];
  for (int s = 0; s < 2; ++s) {
    children[s] = ::fork();
    ASSERT_GE(children[s], 0);
    if (children[s] == 0) {
      ::close(go[1]);
      StationChild(master, kDrives, share + "numbers" + std::to_string(s), go[0]);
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
  for (int s = 0; s < 2; ++s) {
    std::ifstream in(share + "numbers" + std::to_string(s));
    for (std::string line; std::getline(in, line);) all.push_back(line);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << ::testing::PrintToString(all);
  ASSERT_EQ(all.size(), 4u * kDrives) << ::testing::PrintToString(all);
  EXPECT_EQ(all.front(), "L00001");
  EXPECT_EQ(all.back(), "L00024");
  EXPECT_EQ(FieldTextUtf8(ReadRecord(master).snValue), "00024") << "the master holds the line's last number";
  std::filesystem::remove_all(share);
}

// The share with the master is gone at a start, and comes back: while it is gone every drive
// fails its serial-number item with a message naming the master, and nothing reaches a drive;
// afterwards the numbers go on from the master, none of them given out twice.
TEST(SerialLine, AMasterThatCannotBeReadStopsSerialNumbersUntilItIsBack) {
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
