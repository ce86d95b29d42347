/*
 * Tests the copy of the settings that worker threads share, and how serial-number progress travels
 * between that copy, Default.cfg and the linked file. Loading replaces the copy from the files, a
 * commit writes three serial fields to the copy and the files, and SaveSettings merges a main copy
 * with the progress reached. Most checks compare whole records byte for byte, so a change to an
 * unrelated field fails too. The copy belongs to one process-wide instance, so the tests set or
 * load it before relying on it.
 */
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "settings_fixture.h"

namespace kestrum {
namespace {

using testing::NameLinkedFile;
using testing::PatternRecord;
using testing::RecordBytes;

class WorkerSettingsTest : public testing::StationFolderTest {
 protected:
  // The same object in each test; the fixture's SetUp makes it forget committed progress, so one
  // test's numbers do not carry over into the next.
  WorkerSettings& workers_ = WorkerSettings::Instance();
};

// Takes the record by value, so the caller's stays as it was. SetFieldText zero-fills the rest of
// snValue, so a comparison with the result also requires a cleared tail there.
SettingsRecord WithSerial(SettingsRecord r, const char16_t* value, uint32_t row, uint32_t offset) {
  SetFieldText(r.snValue, value);
  r.snListRow = row;
  r.snListTextOffset = offset;
  return r;
}

TEST_F(WorkerSettingsTest, ReadsDefaultCfgThenTheLinkedFile) {
  SettingsRecord defaults = PatternRecord(20);
  // Default.cfg must name the second file, or the load would end with the first. The seeds differ,
  // so the final comparison shows which file the copy came from.
  NameLinkedFile(defaults, Path("line.cfg"));
  WriteRecord(DefaultCfg(), defaults);
  SettingsRecord linked = PatternRecord(21);
  NameLinkedFile(linked, Path("line.cfg"));
  WriteRecord(Path("line.cfg"), linked);

  std::string error;
  ASSERT_TRUE(workers_.LoadSettingsFile(&error)) << error;
  EXPECT_EQ(RecordBytes(*workers_.Snapshot()), RecordBytes(linked));
}

TEST_F(WorkerSettingsTest, AFailedReadLeavesTheCopyAsTheLastWholeFileLeftIt) {
  const SettingsRecord before = PatternRecord(22);
  workers_.Set(before);
  std::string error;
  EXPECT_FALSE(workers_.LoadSettingsFile(&error));  // no Default.cfg
  EXPECT_FALSE(error.empty());
  // 9000 bytes is less than the 9608 of a record.
  WriteBytes(DefaultCfg(), std::vector<uint8_t>(9000, 0x11));
  EXPECT_FALSE(workers_.LoadSettingsFile(&error));  // short: nothing of it is taken
  EXPECT_EQ(RecordBytes(*workers_.Snapshot()), RecordBytes(before));

  SettingsRecord defaults = PatternRecord(23);
  // Here Default.cfg is whole and only the file it names is absent. The load reports failure, yet
  // the copy has already moved on to Default.cfg's record: a false result does not mean the copy
  // is unchanged.
  NameLinkedFile(defaults, Path("gone.cfg"));
  WriteRecord(DefaultCfg(), defaults);
  EXPECT_FALSE(workers_.LoadSettingsFile(&error));
  EXPECT_EQ(RecordBytes(*workers_.Snapshot()), RecordBytes(defaults));
}

TEST_F(WorkerSettingsTest, ACommandsSnapshotStaysFixedAcrossAReload) {
  WriteRecord(DefaultCfg(), PatternRecord(24));
  ASSERT_TRUE(workers_.LoadSettingsFile());
  // The command keeps this handle while it runs. A reload must put a new record in place instead
  // of writing into the one already handed out, or settings would change halfway through a
  // command.
  const auto running = workers_.Snapshot();
  WriteRecord(DefaultCfg(), PatternRecord(25));
  ASSERT_TRUE(workers_.LoadSettingsFile());
  EXPECT_EQ(RecordBytes(*running), RecordBytes(PatternRecord(24)));
  EXPECT_EQ(RecordBytes(*workers_.Snapshot()), RecordBytes(PatternRecord(25)));
}

TEST_F(WorkerSettingsTest, CommittingProgressChangesOnlyTheSerialFieldsOfTheFiles) {
  // The files hold a newer save than the workers' copy: only the progress may reach them.
  SettingsRecord saved = PatternRecord(26);
  NameLinkedFile(saved, Path("line.cfg"));
  WriteRecord(DefaultCfg(), saved);
  WriteRecord(Path("line.cfg"), saved);
  // Another seed than the files have, so writing the workers' whole record out would show in the
  // comparisons below.
  SettingsRecord copy = PatternRecord(27);
  NameLinkedFile(copy, Path("line.cfg"));
  workers_.Set(copy);

  std::string error;
  ASSERT_TRUE(workers_.CommitSerialProgress({u"SN0042", 7, 120}, &error)) << error;
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(WithSerial(saved, u"SN0042", 7, 120)));
  EXPECT_EQ(ReadBytes(Path("line.cfg")), RecordBytes(WithSerial(saved, u"SN0042", 7, 120)));
  // The copy takes the same three fields and keeps its own values elsewhere, rather than picking
  // up the newer save.
  EXPECT_EQ(RecordBytes(*workers_.Snapshot()), RecordBytes(WithSerial(copy, u"SN0042", 7, 120)));
}

TEST_F(WorkerSettingsTest, ACommitWithoutDefaultCfgFailsButKeepsTheAdvancedProgress) {
  workers_.Set(PatternRecord(28));
  std::string error;
  EXPECT_FALSE(workers_.CommitSerialProgress({u"0002", 3, 40}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Exists(DefaultCfg()));
  // Although nothing was stored, the number counts as used, so this process does not hand it out
  // again.
  const SerialProgress now = workers_.CurrentSerialProgress();
  EXPECT_EQ(now.snValue, u"0002");
  EXPECT_EQ(now.snListRow, 3u);
  EXPECT_EQ(now.snListTextOffset, 40u);
}

// Takes the file-permission overrides out of this thread's effective set (root passes every mode
// bit otherwise) and puts them back on leaving.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Leaves held_ false when the set cannot be read, so the destructor does not put back a set
    // that was never fetched.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Only the effective bits are cleared. The permitted ones stay, and they are what allows the
    // destructor to raise the effective bits again.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Version 3 splits the set into two 32-bit words: cap / 32 picks the word and cap % 32 the
    // bit. CAP_DAC_OVERRIDE, number 1, clears mask 0x2 in word 0.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    held_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutDacOverride() {
    if (held_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // The pid stays 0, which means the calling thread.
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};

// A linked file the station reads at start but cannot rewrite: a commit that leaves it behind
// would hand the same numbers out again after a restart.
TEST_F(WorkerSettingsTest, ACommitTheLinkedFileCannotTakeFailsAndARestartNeverGoesBack) {
  // A read-only folder alone does not do: the file is then written in place.
  enum Place { kLongerThanARecord, kReadOnlyFileAndFolder };
  for (Place place : {kLongerThanARecord, kReadOnlyFileAndFolder}) {
    SCOPED_TRACE(place == kLongerThanARecord ? "longer than a record" : "read-only file and folder");
    const std::string folder = Path(place == kLongerThanARecord ? "long" : "locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string linkedPath = folder + "/line.cfg";
    SettingsRecord record = WithSerial(MakeFreshRecord(), u"L00000", 0, 0);
    record.snMode = 2;
    NameLinkedFile(record, linkedPath);
    WriteRecord(DefaultCfg(), record);
    std::vector<uint8_t> linked = RecordBytes(record);
    // Makes the file 9608 + 92 = 9700 bytes. It can still be loaded, as the assertion below
    // requires, but a commit to it must fail.
    if (place == kLongerThanARecord) linked.resize(linked.size() + 92, 'x');
    WriteBytes(linkedPath, linked);
    if (place == kReadOnlyFileAndFolder) {
      // The file's mode blocks writing in place, and the folder's mode blocks putting a new file
      // there under the same name.
      ASSERT_EQ(::chmod(linkedPath.c_str(), 0400), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    }

    std::vector<std::u16string> committed;
    for (int restart = 0; restart < 2; ++restart) {
      // Lives for one round only, so the permissions are back before the folder is opened up again
      // for cleanup.
      WithoutDacOverride plainUser;
      ASSERT_TRUE(workers_.LoadSettingsFile());
      SettingsRecord main;
      ASSERT_EQ(LoadSettings(main).result, 1);
      for (const char16_t* next : {u"L00001", u"L00002"}) {
        std::string error;
        // Successes are collected instead of failing at once, so that both rounds run and the
        // check after them covers all commits.
        if (workers_.CommitSerialProgress({next, 0, 0}, &error)) {
          committed.push_back(next);
        } else {
          // rfind with position 0 matches only at the start, so this tests the message's prefix.
          EXPECT_EQ(error.rfind("Save data fail!", 0), 0u) << error;
        }
      }
      std::string error;
      EXPECT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), -1) << "the exit save";
      EXPECT_FALSE(error.empty());
      // Plays the restart: with the progress in memory gone, the next round has only the files to
      // go by.
      workers_.ForgetCommittedSerialProgress();
    }
    EXPECT_TRUE(committed.empty()) << "a commit reported durable was read back older after a restart";
    // Also covers the 92 extra bytes: a refused commit must not shorten the file to one record.
    EXPECT_EQ(ReadBytes(linkedPath), linked);
    ::chmod(folder.c_str(), 0700);
  }
}

TEST_F(WorkerSettingsTest, ACounterLongerThanItsFieldIsCut) {
  WriteRecord(DefaultCfg(), MakeFreshRecord());
  workers_.Set(MakeFreshRecord());
  // snValue has 98 bytes, or 49 units; one goes to the terminator, so 48 of the 60 digits remain.
  // The commit still succeeds.
  const std::u16string longValue(60, u'9');
  ASSERT_TRUE(workers_.CommitSerialProgress({longValue, 0, 0}));
  EXPECT_EQ(workers_.CurrentSerialProgress().snValue, std::u16string(48, u'9'));
}

TEST_F(WorkerSettingsTest, SavingTheMainCopyKeepsTheWorkersProgressUnlessTheOperatorChangedIt) {
  SettingsRecord main = WithSerial(MakeFreshRecord(), u"0001", 0, 0);
  main.snMode = 2;
  ASSERT_EQ(SaveSettings(main), 0);
  ASSERT_TRUE(workers_.LoadSettingsFile());
  ASSERT_TRUE(workers_.CommitSerialProgress({u"0042", 0, 0}));

  SettingsRecord stale = main;  // the main copy never saw the counter move
  ASSERT_EQ(SaveSettings(stale, SerialMerge::kKeepWorkers), 0);
  // The save also writes the merged counter into the record it was given, so the caller is no
  // longer behind.
  EXPECT_EQ(FieldText(stale.snValue), u"0042");
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(WithSerial(main, u"0042", 0, 0)));

  SettingsRecord edited = WithSerial(main, u"1000", 0, 0);
  ASSERT_EQ(SaveSettings(edited, SerialMerge::kOperatorEdit), 0);
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(edited));
  // The operator's 1000 has replaced 0042 as the progress to keep; otherwise this save would bring
  // the old counter back.
  ASSERT_EQ(SaveSettings(edited, SerialMerge::kKeepWorkers), 0);  // at exit, say
  EXPECT_EQ(FieldText(edited.snValue), u"1000");
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(WithSerial(main, u"1000", 0, 0)));
}

TEST_F(WorkerSettingsTest, TheListPositionAWorkerReachedIsInBothFilesAfterTheCloseSave) {
  SettingsRecord main = MakeFreshRecord();
  main.snFromFile = 1;
  NameLinkedFile(main, Path("line.cfg"));
  ASSERT_EQ(SaveSettings(main), 0);
  ASSERT_TRUE(workers_.LoadSettingsFile());
  ASSERT_TRUE(workers_.CommitSerialProgress({u"", 5, 61}));

  // No merge mode is passed, so this also pins the default: it must keep the workers' row 5 and
  // offset 61.
  ASSERT_EQ(SaveSettings(main), 0);  // the main copy still holds row 0
  for (const std::string& file : {DefaultCfg(), Path("line.cfg")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ReadBytes(file), RecordBytes(WithSerial(main, u"", 5, 61)));
  }
}

// The text of snValue is kept equal to snListRow in decimal, so a reader can tell a half-written
// record from a whole one without knowing which commit it sees.
TEST_F(WorkerSettingsTest, CommitsSavesReloadsAndSnapshotsFromManyThreadsStayWhole) {
  constexpr int kWorkers = 8, kCommitsEach = 12;
  SettingsRecord main = WithSerial(MakeFreshRecord(), u"0", 0, 0);
  ASSERT_EQ(SaveSettings(main), 0);
  ASSERT_TRUE(workers_.LoadSettingsFile());

  std::mutex serialNumberLock;  // the workers' lock around the serial-number source
  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0}, failedCommits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommitsEach; ++i) {
        // Held from the read to the commit. Without it two workers could read the same row and
        // commit the same next one, and the total would fall short.
        std::lock_guard<std::mutex> lock(serialNumberLock);
        SerialProgress next = workers_.CurrentSerialProgress();
        ++next.snListRow;
        next.snValue = Utf8ToUtf16(std::to_string(next.snListRow));
        if (!workers_.CommitSerialProgress(next)) {
          ++failedCommits;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      const auto snapshot = workers_.Snapshot();
      if (FieldText(snapshot->snValue) != Utf8ToUtf16(std::to_string(snapshot->snListRow))) {
        ++badSnapshots;
      }
    }
  });
  // Plays the user interface, saving and reloading while the workers commit. Neither step may roll
  // the counter back.
  threads.emplace_back([&] {
    SettingsRecord uiCopy = main;
    while (!done) {
      SaveSettings(uiCopy);
      workers_.LoadSettingsFile();
    }
  });
  for (int w = 0; w < kWorkers; ++w) {
    threads[w].join();
  }
  // Set only after the workers are joined, so the other two threads run for the whole time. They
  // loop until they see it, so joining them earlier would hang.
  done = true;
  for (std::size_t t = kWorkers; t < threads.size(); ++t) {
    threads[t].join();
  }

  EXPECT_EQ(failedCommits.load(), 0);
  EXPECT_EQ(badSnapshots.load(), 0);
  // 8 workers with 12 commits each make 96, which the copy and the file must both show.
  constexpr uint32_t kTotal = kWorkers * kCommitsEach;
  EXPECT_EQ(workers_.CurrentSerialProgress().snListRow, kTotal);
  const std::vector<uint8_t> file = ReadBytes(DefaultCfg());
  // Must stop the test on a wrong size, because the memcpy below takes its length from the file.
  ASSERT_EQ(file.size(), kSettingsRecordSize);
  SettingsRecord onDisk;
  std::memcpy(&onDisk, file.data(), file.size());
  EXPECT_EQ(onDisk.tag, kSettingsTag);
  EXPECT_EQ(onDisk.snListRow, kTotal);
  EXPECT_EQ(FieldText(onDisk.snValue), Utf8ToUtf16(std::to_string(kTotal)));
}

}  // namespace
}  // namespace kestrum
