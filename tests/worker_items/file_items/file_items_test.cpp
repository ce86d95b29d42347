// Copy files, Verify files and Delete files on a simulated drive: the own road over a FAT32 and
// an exFAT volume made by the station's formatter, the host road over an NTFS volume made by
// mkntfs and mounted with ntfs-3g.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fs/volume.h"
#include "volume_station.h"
#include "worker/items/file_walks.h"

namespace kestrum::testing {
namespace {

namespace fs = std::filesystem;

// The callers below create no folders first, so they count on WriteBytes making the parent folders
// of a path such as docs/deep/note.txt.
void WriteFile(const std::string& path, const std::string& bytes) { WriteBytes(path, bytes); }

// Makes n bytes that depend only on n and seed, so a test can rebuild a file's content later and
// change a single byte of it.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 9 shifts the values by one every 512, so
  // neighbouring blocks differ and a misplaced block shows. With seed 'a' (97), byte 0 is 97 and
  // byte 512 is 97 + 3584 + 1, which is 98 in eight bits. The whole pattern starts over after
  // 131072 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}

// A source tree: files at the top, a sub-folder, an empty file, one file over several chunks.
std::string MakeSource(const std::string& folder) {
  const std::string src = folder + "src/";
  WriteFile(src + "readme.txt", "hello station\n");
  WriteFile(src + "empty.bin", "");
  WriteFile(src + "big.bin", Pattern(200000, 'a'));
  WriteFile(src + "docs/manual.txt", Pattern(5000, 'm'));
  WriteFile(src + "docs/deep/note.txt", "deep");
  return src;
}

SettingsRecord FileRecord(std::initializer_list<uint16_t> items, const std::string& copy, const std::string& verify) {
  SettingsRecord r = ItemsRecord(items);
  SetFieldTextUtf8(r.copySourcePath, copy);
  SetFieldTextUtf8(r.verifySourcePath, verify);
  // Zero lets a walk go on past a failed file; a test that wants the early stop sets the field to
  // 1 on the returned record.
  r.stopIfFail = 0;
  return r;
}

// Counts occurrences rather than lines, so a needle must appear at most once in a log line for the
// two to agree. The match is case-sensitive.
int CountLines(const std::string& log, const std::string& needle) {
  int n = 0;
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// The parameter is the file system name handed to the formatter, so each test of this fixture runs
// once per volume type with a newly plugged drive and a new source tree.
class OwnRoad : public ::testing::TestWithParam<std::u16string> {
 protected:
  void SetUp() override {
    station_.Plug(SmallDrive(), GetParam());
    source_ = MakeSource(station_.Folder());
  }
  // A worker with its volume open, as at the start of a run.
  std::unique_ptr<CI2CObject> ReadyWorker() {
    auto w = station_.Worker(0, ui_.Window());
    // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
    // that returns a value. It marks the test failed but does not end it: the worker is still
    // returned.
    if (w->Open() != 1 || w->CheckReady() != 1) ADD_FAILURE() << "the worker did not open its volume";
    return w;
  }
  VolumeStation station_;
  RowRecorder ui_;
  std::string source_;
};

// Three runs on one worker, with the settings swapped between them: copy and verify, then delete,
// then a verify that has to fail because the files are gone.
TEST_P(OwnRoad, CopyVerifyDeleteRunPassesAndLeavesAnEmptyVolume) {
  // The source without its trailing separator is still copied as a folder.
  station_.UseSettings(FileRecord({kItemCopyFiles, kItemVerifyFiles}, source_.substr(0, source_.size() - 1), source_));
  auto w = station_.Worker(0, ui_.Window());
  ASSERT_EQ(w->Open(), 1);
  RunOutcome run = RunWorker(*w, ui_, 0);
  EXPECT_EQ(run.verdict, "!success") << run.Dump();
  EXPECT_NE(run.log.find(" -- Copy filesSucceed"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(" -- Verify filesSucceed"), std::string::npos) << run.log;
  bool progress = false;
  // The progress row is a command starting with "Copy " whose status ends in a percent sign; the
  // empty check has to come before back().
  for (const Row& r : run.rows) progress |= r.command.rfind("Copy ", 0) == 0 && !r.status.empty() && r.status.back() == '%';
  EXPECT_TRUE(progress) << run.Dump();

  // The worker already exists, so this relies on a run taking the settings in force when it
  // starts.
  station_.UseSettings(FileRecord({kItemDeleteFiles}, "", ""));
  run = RunWorker(*w, ui_, 0);
  EXPECT_EQ(run.verdict, "!success") << run.Dump();
  EXPECT_NE(run.log.find(" -- Delete filesSucceed"), std::string::npos) << run.log;

  // After the delete nothing of the source is on the drive.
  station_.UseSettings(FileRecord({kItemVerifyFiles}, "", source_));
  run = RunWorker(*w, ui_, 0);
  EXPECT_EQ(run.verdict, "!fail") << run.Dump();
  EXPECT_NE(run.log.find("is not exist"), std::string::npos) << run.log;
}

TEST_P(OwnRoad, CopyOntoAnExistingFileFails) {
  auto w = ReadyWorker();
  ASSERT_EQ(w->CopyFiles(source_), 0);
  // The first copy is asserted to pass, so this failure can only come from the files it left on
  // the volume.
  EXPECT_EQ(w->CopyFiles(source_), -1);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_NE(log.find(" -- Copy filesFail!"), std::string::npos) << log;
}

TEST_P(OwnRoad, DifferingFilesAreEachReportedAndTheVerifyFails) {
  auto w = ReadyWorker();
  ASSERT_EQ(w->CopyFiles(source_), 0);
  // Three files differ on the host side: the last byte of the last chunk, a different size, and
  // the first byte.
  std::string big = Pattern(200000, 'a');
  // Flips one bit of byte 199999 and keeps the size, so only a compare that reaches the end of the
  // file finds it.
  big.back() ^= 1;
  WriteFile(source_ + "big.bin", big);
  WriteFile(source_ + "readme.txt", "hello station, longer\n");
  std::string manual = Pattern(5000, 'm');
  manual[0] ^= 0x40;
  WriteFile(source_ + "docs/manual.txt", manual);
  // Drops the rows of the copy, so the red rows counted below come from the verify alone.
  ui_.Clear();
  EXPECT_EQ(w->VerifyFiles(source_), -1);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  // The space after "file" keeps the closing "Verify files" line out of the count, as does the
  // small v.
  EXPECT_EQ(CountLines(log, "verify file "), 3) << log;
  EXPECT_NE(log.find(" -- Verify filesFail!"), std::string::npos) << log;
  int red = 0;
  for (const Row& r : ui_.Rows(0)) red += r.textColor == kColorRed && r.command.rfind("verify file ", 0) == 0;
  EXPECT_EQ(red, 3);
}

TEST_P(OwnRoad, StopIfFailEndsTheVerifyAtTheFirstDifference) {
  SettingsRecord r = FileRecord({}, "", "");
  r.stopIfFail = 1;
  station_.UseSettings(r);
  auto w = ReadyWorker();
  ASSERT_EQ(w->CopyFiles(source_), 0);
  // Same length as before, 14 bytes, so this one differs in content only, while manual.txt differs
  // in size. Whichever the walk meets first, exactly one line is expected.
  WriteFile(source_ + "readme.txt", "HELLO station\n");
  WriteFile(source_ + "docs/manual.txt", "changed");
  EXPECT_EQ(w->VerifyFiles(source_), -1);
  EXPECT_EQ(CountLines(Utf16ToUtf8(w->LogSnapshot()), "verify file "), 1);
}

// The failing verify comes first on purpose: a failure count or flag carried over from it would
// make the second verify fail too.
TEST_P(OwnRoad, EachVerifyIsJudgedOnItsOwnFiles) {
  auto w = ReadyWorker();
  ASSERT_EQ(w->CopyFiles(source_), 0);
  const std::string other = station_.Folder() + "other/";
  WriteFile(other + "absent.txt", "not on the drive");
  EXPECT_EQ(w->VerifyFiles(other), -1);
  EXPECT_EQ(w->VerifyFiles(source_), 0) << Utf16ToUtf8(w->LogSnapshot());
}

TEST_P(OwnRoad, AMissingVerifySourceFails) {
  auto w = ReadyWorker();
  EXPECT_EQ(w->VerifyFiles(station_.Folder() + "no-such-folder/"), -1);
}

TEST_P(OwnRoad, LinksAndFifosInTheSourceAreSkippedWithALogLine) {
  fs::create_symlink("/etc", source_ + "link-to-etc");
  // Opening a fifo for reading blocks until a writer appears, so a walk that did not skip it would
  // hang here.
  ASSERT_EQ(::mkfifo((source_ + "pipe").c_str(), 0600), 0);
  auto w = ReadyWorker();
  EXPECT_EQ(w->CopyFiles(source_), 0);
  // The verify has to skip the same entries as the copy, or it would report them as missing on the
  // drive.
  EXPECT_EQ(w->VerifyFiles(source_), 0);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_NE(log.find("skipped " + source_ + "link-to-etc"), std::string::npos) << log;
  EXPECT_NE(log.find("skipped " + source_ + "pipe"), std::string::npos) << log;
}

TEST_P(OwnRoad, ANameTheVolumeCannotHoldIsRefused) {
  // A Linux host accepts ':' and '?' in a file name, but FAT32 and exFAT do not.
  WriteFile(source_ + "a:b?.txt", "x");
  auto w = ReadyWorker();
  EXPECT_EQ(w->CopyFiles(source_), -1);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("name not allowed"), std::string::npos);
}

TEST_P(OwnRoad, AStopRequestJoinsUserStoppedToTheFailure) {
  auto w = ReadyWorker();
  // Set before the copy starts, so the outcome does not depend on timing or a second thread.
  w->SetStop(1);
  EXPECT_EQ(w->CopyFiles(source_), -1);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_NE(log.find(" -- Copy filesFail, User stoped!"), std::string::npos) << log;
  w->SetStop(0);
}

// The lambda turns the parameter into the test name suffix, which googletest requires to be unique
// and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Volumes, OwnRoad, ::testing::Values(u"FAT32", u"exFAT"),
                         [](const auto& p) { return Utf16ToUtf8(p.param); });

TEST(OwnRoadVolume, ALongerFileOnTheVolumeFailsTheVerify) {
  VolumeStation station;
  RowRecorder ui;
  station.Plug(SmallDrive());
  const std::string src = station.Folder() + "src/";
  WriteFile(src + "data.bin", "0123456789");
  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->CheckReady(), 1);
  ASSERT_EQ(w->CopyFiles(src), 0);
  // The five host bytes all match, so the verify can fail only by noticing that the volume's file
  // has ten.
  WriteFile(src + "data.bin", "01234");   // the host file is now a prefix of the volume's
  EXPECT_EQ(w->VerifyFiles(src), -1);
}

// ---- host road ----

class HostRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty name leaves the drive unformatted, since Mount runs mkntfs on its image.
    station_.Plug(SmallDrive(), u"");
    const std::string why = mount_.Mount(station_.Station(), station_.Station().At(0));
    // Mount gives a reason when root rights, the tools or FUSE are lacking; the skip leaves SetUp
    // at once and the test body does not run.
    if (!why.empty()) GTEST_SKIP() << why;
    source_ = MakeSource(station_.Folder());
  }
  VolumeStation station_;
  RowRecorder ui_;
  // Declared after station_ and so destroyed before it: the volume is unmounted while the station
  // with its drive still exists.
  NtfsMount mount_;
  std::string source_;
};

TEST_F(HostRoad, CopyVerifyDeleteGoThroughTheNtfsMount) {
  station_.UseSettings(FileRecord({kItemCopyFiles, kItemVerifyFiles, kItemDeleteFiles}, source_, source_));
  auto w = station_.Worker(0, ui_.Window());
  ASSERT_EQ(w->Open(), 1);
  const RunOutcome run = RunWorker(*w, ui_, 0);
  EXPECT_EQ(run.verdict, "!success") << run.Dump();
  EXPECT_TRUE(run.Has("Copy big.bin...")) << run.Dump();
  EXPECT_TRUE(run.Has("Verify manual.txt...")) << run.Dump();
  EXPECT_TRUE(run.Has("Del note.txt...")) << run.Dump();
  EXPECT_TRUE(fs::is_empty(mount_.Dir()));
}

TEST_F(HostRoad, CopyThenVerifyFindsEachKindOfFault) {
  auto w = station_.Worker(0, ui_.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->CheckReady(), 1);
  ASSERT_EQ(w->CopyFiles(source_), 0) << Utf16ToUtf8(w->LogSnapshot());
  EXPECT_EQ(fs::file_size(mount_.Dir() + "docs/manual.txt"), 5000u);
  EXPECT_EQ(w->VerifyFiles(source_), 0) << Utf16ToUtf8(w->LogSnapshot());

  // The copy refuses what is already there: the first entry listed, a file or the folder.
  EXPECT_EQ(w->CopyFiles(source_), -1);
  const std::string refused = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_TRUE(refused.find("CreateDirectory " + mount_.Dir() + "docs fail!") != std::string::npos ||
              refused.find("CopyFile " + mount_.Dir()) != std::string::npos)
      << refused;

  // A missing file, a changed last byte, a longer drive file: three lines, and the walk goes on.
  fs::remove(mount_.Dir() + "docs/deep/note.txt");
  // Here the drive's side is changed, through the mount; the own road tests have no mount and
  // change the host files instead.
  std::string big = Pattern(200000, 'a');
  big.back() ^= 1;
  WriteFile(mount_.Dir() + "big.bin", big);
  WriteFile(mount_.Dir() + "readme.txt", "hello station\nmore");
  EXPECT_EQ(w->VerifyFiles(source_), -1);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_NE(log.find("File " + mount_.Dir() + "docs/deep/note.txt is not exist!"), std::string::npos) << log;
  EXPECT_NE(log.find("Verify file " + mount_.Dir() + "big.bin fail!"), std::string::npos) << log;
  EXPECT_NE(log.find("Verify file " + mount_.Dir() + "readme.txt fail!"), std::string::npos) << log;

  // A missing source fails; it is not an empty pass.
  EXPECT_EQ(w->VerifyFiles(station_.Folder() + "nothing-here/"), -1);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("is not exist!"), std::string::npos);
}

TEST_F(HostRoad, ANameNtfsCannotHoldIsRefused) {
  // ntfs-3g accepts '?' unless told otherwise, so the refusal has to come from the worker's own
  // name check.
  WriteFile(source_ + "what?.txt", "x");
  auto w = station_.Worker(0, ui_.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->CheckReady(), 1);
  EXPECT_EQ(w->CopyFiles(source_), -1);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("name not allowed on the volume: " + source_ + "what?.txt"),
            std::string::npos);
}

// ---- FilesEqual ----

TEST(FilesEqual, ComparesSizesAndEveryChunk) {
  const std::string dir = MakeTempDir("kestrum-equal");
  struct Case {
    std::string a, b;
    int equal;
  };
  // 196619 bytes: three full blocks of 65536 and a tail of 11. The changed byte lies in that tail,
  // so a compare of full blocks only would miss it.
  std::string longer = Pattern(3 * 65536 + 11, 'z'), lastByte = longer;
  lastByte.back() ^= 0x80;
  const Case cases[] = {
      {"", "", 1},
      {longer, longer, 1},
      {longer, lastByte, 0},
      {longer, longer.substr(0, 65536), 0},
      {"abc", "abd", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string a = dir + "a" + std::to_string(i), b = dir + "b" + std::to_string(i);
    WriteFile(a, c.a);
    WriteFile(b, c.b);
    EXPECT_EQ(FilesEqual(a, b), c.equal) << i;
    ++i;
  }
  // a0 is an empty file, so this also shows that a missing file is not taken for an empty one.
  EXPECT_EQ(FilesEqual(dir + "a0", dir + "missing"), 0);
  bool stop = true;
  // a1 and b1 hold the same bytes, so the 0 can only come from the stop callback.
  EXPECT_EQ(FilesEqual(dir + "a1", dir + "b1", [&] { return stop; }), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::testing
