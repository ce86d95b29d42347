/*
 * Checks how settings records are loaded and saved, using real files in a test folder.
 * LoadSettings reads Default.cfg and then, over it, the linked file it names; SaveSettings writes
 * Default.cfg first and the linked file second; LoadCfgFile and SaveCfgFile deal with one chosen
 * file. LoadSettings returns 1 when stored settings were used, 0 when a fresh record took their
 * place and -1 when a file could be neither used nor moved aside, or the linked file could not be
 * read. The tests mostly fill records with numbered patterns and compare whole records byte by
 * byte, in memory and on disk.
 */
#include <cerrno>
#include <sys/stat.h>

#include "settings_fixture.h"

namespace kestrum {
namespace {

using testing::NameLinkedFile;
using testing::PatternRecord;
using testing::RecordBytes;

class SettingsFilesTest : public testing::StationFolderTest {};

TEST_F(SettingsFilesTest, MissingDefaultCfgGivesTheFreshRecordWrittenOwnerOnly) {
  // Filled with a pattern first, so that anything LoadSettings failed to overwrite would show in
  // the comparison with the fresh record.
  SettingsRecord main = PatternRecord(1);
  const SettingsLoadResult result = LoadSettings(main);
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(result.titleName, "Default.cfg");
  EXPECT_TRUE(result.backupPath.empty());
  EXPECT_EQ(RecordBytes(main), RecordBytes(MakeFreshRecord()));
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(MakeFreshRecord()));
  EXPECT_EQ(Mode(DefaultCfg()), 0600u);
  // There was no old file, so there is nothing to keep as a backup.
  EXPECT_FALSE(Exists(DefaultCfg() + ".bad"));
}

TEST_F(SettingsFilesTest, DefaultCfgOfAnotherSizeIsKeptBesideTheFreshRecord) {
  // 9607 and 9609 lie one byte either side of the record's size of 9608. An empty file counts as
  // damaged too, unlike a missing one, and gets a backup.
  for (std::size_t size : {0u, 4u, 9607u, 9609u, 20000u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> damaged(size);
    for (std::size_t i = 0; i < size; ++i) {
      // The bytes depend on the size, so each round has its own content: size 4 gives 4, 11, 18,
      // 25. A backup left from another round could not pass for this one.
      damaged[i] = static_cast<uint8_t>(i * 7 + size);
    }
    WriteBytes(DefaultCfg(), damaged);
    SettingsRecord main = PatternRecord(2);
    const SettingsLoadResult result = LoadSettings(main);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.backupPath, DefaultCfg() + ".bad");
    EXPECT_EQ(ReadBytes(DefaultCfg() + ".bad"), damaged);
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(MakeFreshRecord()));
    EXPECT_EQ(RecordBytes(main), RecordBytes(MakeFreshRecord()));
    // Otherwise the next round would find the name taken and its backup would go to ".bad.1".
    std::filesystem::remove(DefaultCfg() + ".bad");
  }
}

TEST_F(SettingsFilesTest, AnEarlierBackupIsNeverReplaced) {
  WriteBytes(DefaultCfg() + ".bad", {'o', 'l', 'd'});
  WriteBytes(DefaultCfg(), {'n', 'e', 'w'});
  SettingsRecord main;
  const SettingsLoadResult result = LoadSettings(main);
  EXPECT_EQ(result.result, 0);
  // The first free name is used: ".bad" is taken, so the new backup gets ".bad.1" and the old one
  // keeps its bytes.
  EXPECT_EQ(result.backupPath, DefaultCfg() + ".bad.1");
  EXPECT_EQ(ReadBytes(DefaultCfg() + ".bad"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(ReadBytes(DefaultCfg() + ".bad.1"), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST_F(SettingsFilesTest, ADamagedFileThatCannotBeMovedAsideIsNeverOverwritten) {
  WriteBytes(DefaultCfg() + ".bad", {});
  // Together with ".bad" this takes 1000 names, up to ".bad.999", which leaves the load no backup
  // name to use.
  for (int n = 1; n < 1000; ++n) {
    WriteBytes(DefaultCfg() + ".bad." + std::to_string(n), {});
  }
  const std::vector<uint8_t> damaged(5000, 0x42);
  WriteBytes(DefaultCfg(), damaged);
  SettingsRecord main = PatternRecord(17);
  const SettingsLoadResult result = LoadSettings(main);
  EXPECT_EQ(result.result, -1);
  EXPECT_TRUE(result.backupPath.empty());
  EXPECT_FALSE(result.error.empty());
  // The caller still gets a usable record in memory, but it is not written out, because that would
  // destroy the only copy of the damaged file.
  EXPECT_EQ(RecordBytes(main), RecordBytes(MakeFreshRecord()));
  EXPECT_EQ(ReadBytes(DefaultCfg()), damaged);
}

TEST_F(SettingsFilesTest, DefaultCfgThatIsNoRegularFileIsMovedAsideWithoutBlocking) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a load that simply
  // opened the path would hang here.
  const struct {
    const char* name;
    int (*make)(const char*);
  } cases[] = {
      {"fifo", [](const char* p) { return ::mkfifo(p, 0600); }},
      {"folder", [](const char* p) { return ::mkdir(p, 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(DefaultCfg().c_str()), 0);
    SettingsRecord main;
    const SettingsLoadResult result = LoadSettings(main);
    EXPECT_EQ(result.result, 0);
    // The move is reported as text even though the result is 0.
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.backupPath, DefaultCfg() + ".bad");
    struct stat st;
    // lstat looks at the entry itself, which shows that the FIFO or folder was moved and not
    // replaced by a file copy.
    ASSERT_EQ(::lstat((DefaultCfg() + ".bad").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(MakeFreshRecord()));
    std::filesystem::remove(DefaultCfg() + ".bad");
    // The fresh Default.cfg has to go as well, since mkfifo and mkdir fail on a name that exists.
    std::filesystem::remove(DefaultCfg());
  }
}

TEST_F(SettingsFilesTest, ARecordWithAnotherTagIsUsedAsItIs) {
  SettingsRecord stored = PatternRecord(3);
  // At start only the size decides: a whole record with a foreign tag is loaded, gives 1 and is
  // not rewritten on disk.
  stored.tag = 0;
  WriteRecord(DefaultCfg(), stored);
  SettingsRecord main;
  const SettingsLoadResult result = LoadSettings(main);
  EXPECT_EQ(result.result, 1);
  EXPECT_EQ(RecordBytes(main), RecordBytes(stored));
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(stored));
}

TEST_F(SettingsFilesTest, TheLinkedFileIsReadOverDefaultCfgAndNamesItself) {
  SettingsRecord defaults = PatternRecord(4);
  NameLinkedFile(defaults, Path("line3.cfg"));
  WriteRecord(DefaultCfg(), defaults);
  SettingsRecord linked = PatternRecord(5);
  linked.tag = 0x12345678;  // no tag test for the linked file at start
  // The path stored inside the linked file is out of date, as after copying it from elsewhere. The
  // load has to put the path it really read from in its place.
  NameLinkedFile(linked, "/media/old-stick/line3.cfg");
  WriteRecord(Path("line3.cfg"), linked);

  SettingsRecord main;
  const SettingsLoadResult result = LoadSettings(main);
  EXPECT_EQ(result.result, 1);
  EXPECT_EQ(result.titleName, "line3.cfg");
  EXPECT_EQ(FieldTextUtf8(main.linkedCfgPath), Path("line3.cfg"));
  // All of the content comes from the linked file, none from Default.cfg; only the path field
  // differs from what is stored there.
  SettingsRecord expected = linked;
  SetFieldTextUtf8(expected.linkedCfgPath, Path("line3.cfg"));
  EXPECT_EQ(RecordBytes(main), RecordBytes(expected));
}

TEST_F(SettingsFilesTest, ALinkedFileNotReadWholeLeavesDefaultCfgsContent) {
  const struct {
    const char* name;
    std::string linkedPath;
    // Puts the obstacle in place for a case; for the missing file and the relative path there is
    // nothing to make.
    void (*make)(const std::string&);
  } cases[] = {
      {"missing", Path("gone.cfg"), [](const std::string&) {}},
      {"short", Path("short.cfg"), [](const std::string& p) { WriteBytes(p, std::vector<uint8_t>(9607, 1)); }},
      {"folder", Path("dir.cfg"), [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"relative", "line3.cfg", [](const std::string&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.linkedPath);
    SettingsRecord defaults = PatternRecord(6);
    NameLinkedFile(defaults, c.linkedPath);
    WriteRecord(DefaultCfg(), defaults);
    SettingsRecord main;
    const SettingsLoadResult result = LoadSettings(main);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.titleName, "Default.cfg");
    EXPECT_FALSE(result.error.empty());
    // The link itself stays in the record too, although the file it names could not be used.
    EXPECT_EQ(RecordBytes(main), RecordBytes(defaults));
  }
}

// A linked file that is gone may be a master that other stations drew from since this one read
// it: a save that keeps the workers' progress (the exit save, a settings flow that left the serial
// fields alone) does not make again the one the station ran on from this station's copy, and says
// so; the operator's save of the serial fields does, and so does a save that names a file anew.
TEST_F(SettingsFilesTest, ADeletedLinkedFileIsMadeAgainOnlyByASaveOfTheOperatorsSerialFields) {
  for (const SerialMerge merge : {SerialMerge::kKeepWorkers, SerialMerge::kOperatorEdit}) {
    const bool keep = merge == SerialMerge::kKeepWorkers;
    SCOPED_TRACE(keep ? "keeping the workers' progress" : "the operator's edit");
    ::unlink(Path("line.cfg").c_str());
    SettingsRecord defaults = PatternRecord(18);
    NameLinkedFile(defaults, Path("line.cfg"));
    WriteRecord(DefaultCfg(), defaults);
    SettingsRecord main;
    // The load gives -1 because the linked file is gone, yet the record goes on naming it.
    // Default.cfg names it as well, which marks it as the file the station ran on.
    ASSERT_EQ(LoadSettings(main).result, -1);
    // A change after loading, so that the saved bytes differ from what Default.cfg held before.
    SetFieldText(main.volumeLabel, u"SAVED");
    std::string error;
    const int saved = SaveSettings(main, merge, &error);
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(main)) << "Default.cfg is saved either way";
    if (keep) {
      EXPECT_EQ(saved, kSaveLinkedFileGone);
      EXPECT_NE(error.find(Path("line.cfg") + " is gone"), std::string::npos) << error;
      EXPECT_FALSE(Exists(Path("line.cfg")));
      EXPECT_FALSE(Exists(Path("line.cfg.lock"))) << "nothing is made where the file was";
    } else {
      ASSERT_EQ(saved, 0) << error;
      EXPECT_EQ(ReadBytes(Path("line.cfg")), RecordBytes(main));
    }
  }
  // Default.cfg still names line.cfg from the loop, so new.cfg counts as a new name and is created
  // even though the workers' progress is kept.
  SettingsRecord main = PatternRecord(19);
  NameLinkedFile(main, Path("new.cfg"));  // the settings flow named another file
  std::string error;
  ASSERT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), 0) << error;
  EXPECT_EQ(ReadBytes(Path("new.cfg")), RecordBytes(main));
}

TEST_F(SettingsFilesTest, EveryByteSurvivesSaveAndLoad) {
  for (bool withLinkedFile : {false, true}) {
    SCOPED_TRACE(withLinkedFile);
    SettingsRecord record = PatternRecord(withLinkedFile ? 8 : 7);
    if (withLinkedFile) {
      NameLinkedFile(record, Path("line.cfg"));
    }
    // The save works on this copy, so the comparisons below are made against a record it never
    // touched.
    SettingsRecord main = record;
    std::string error;
    // In the second round Default.cfg comes from the first and does not name line.cfg. The name is
    // therefore new, and the file is created under kKeepWorkers.
    ASSERT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), 0) << error;
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(record));
    EXPECT_EQ(Mode(DefaultCfg()), 0600u);
    if (withLinkedFile) {
      EXPECT_EQ(ReadBytes(Path("line.cfg")), RecordBytes(record));
      EXPECT_EQ(Mode(Path("line.cfg")), 0600u);
    }
    SettingsRecord loaded;
    const SettingsLoadResult result = LoadSettings(loaded);
    EXPECT_EQ(result.result, 1) << result.error;
    EXPECT_EQ(RecordBytes(loaded), RecordBytes(record));
  }
}

TEST_F(SettingsFilesTest, AFailureAtDefaultCfgSkipsTheLinkedFile) {
  WriteBytes(Path("not-a-folder"), {'x'});
  // The application folder now lies below a regular file, so no path inside it can be created and
  // the save fails at its first step.
  SetAppFolder(Path("not-a-folder") + "/");
  SettingsRecord main = PatternRecord(9);
  NameLinkedFile(main, Path("line.cfg"));
  std::string error;
  EXPECT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), -1);
  EXPECT_FALSE(error.empty());
  // The linked file could have been written, but it comes second and is not tried after a failure
  // at Default.cfg.
  EXPECT_FALSE(Exists(Path("line.cfg")));
}

TEST_F(SettingsFilesTest, AFailureAtTheLinkedFileIsReported) {
  ASSERT_EQ(::mkfifo(Path("fifo.cfg").c_str(), 0600), 0);
  // The same missing folder gives two results: an operator's edit tries to make the file and fails
  // with -1, while a save that keeps the workers' progress finds it gone and does not try. A
  // relative path and a FIFO are plain failures.
  const struct {
    std::string linked;
    SerialMerge merge;
    int result;
  } cases[] = {
      {Path("no-folder/line.cfg"), SerialMerge::kOperatorEdit, -1},
      {Path("no-folder/line.cfg"), SerialMerge::kKeepWorkers, kSaveLinkedFileGone},
      {"line.cfg", SerialMerge::kKeepWorkers, -1},
      {Path("fifo.cfg"), SerialMerge::kKeepWorkers, -1},
      {Path("fifo.cfg"), SerialMerge::kOperatorEdit, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked + (c.merge == SerialMerge::kKeepWorkers ? " keeping the workers' progress" : ""));
    SettingsRecord main = PatternRecord(10);
    NameLinkedFile(main, c.linked);
    // Without this the name would count as new, and the second case would try to create the file
    // instead of reporting it gone.
    WriteRecord(DefaultCfg(), main);  // the station ran on that linked file
    std::string error;
    EXPECT_EQ(SaveSettings(main, c.merge, &error), c.result);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(main));
  }
  struct stat st;
  ASSERT_EQ(::lstat(Path("fifo.cfg").c_str(), &st), 0);
  // A save that wrote a new file and renamed it over the path would have replaced the FIFO with a
  // regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The linked path may name any file (a record edited by hand, a copy): a save replaces it only when
// it is a settings record, and the serial-number commit never patches it otherwise either.
TEST_F(SettingsFilesTest, ALinkedFileThatIsNotASettingsRecordIsKept) {
  // Every size here misses 9608, so the file cannot be a settings record, the empty one included.
  for (std::size_t size : {0u, 24u, 9607u, 9609u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> other(size, 'n');
    WriteBytes(Path("notes.txt"), other);
    SettingsRecord main = PatternRecord(13);
    NameLinkedFile(main, Path("notes.txt"));
    std::string error;
    EXPECT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), -1);
    EXPECT_NE(error.find("not a settings record"), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(Path("notes.txt")), other);
    EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(main)) << "Default.cfg is saved all the same";

    // Sets up the second way to the file: CommitSerialProgress works from the settings held by
    // this instance, which name the same notes.txt.
    WorkerSettings::Instance().Set(main);
    SerialProgress p;
    p.snValue = u"0042";
    // The text from the save above holds the same phrase, so the check below could pass on it if
    // the commit left the string alone.
    error.clear();
    EXPECT_FALSE(WorkerSettings::Instance().CommitSerialProgress(p, &error));
    EXPECT_NE(error.find("not a settings record"), std::string::npos) << error;
    EXPECT_EQ(ReadBytes(Path("notes.txt")), other);
  }
  // A record there is replaced as before, all but the serial-number position that the stations
  // sharing it keep there (an operator's edit of it wins).
  SettingsRecord main = PatternRecord(14);
  NameLinkedFile(main, Path("line.cfg"));
  // Stands for a file that another station has moved on: its serial number is L00042, while this
  // station's copy holds something else.
  SettingsRecord line = PatternRecord(15);
  SetFieldText(line.snValue, u"L00042");
  WriteRecord(Path("line.cfg"), line);
  std::string error;
  EXPECT_EQ(SaveSettings(main, SerialMerge::kKeepWorkers, &error), 0) << error;
  // What the file should hold after the merge: this station's record with three fields, the serial
  // value, the list row and the text offset, kept from the file.
  SettingsRecord expected = main;
  SetFieldText(expected.snValue, u"L00042");
  expected.snListRow = line.snListRow;
  expected.snListTextOffset = line.snListTextOffset;
  // If the two records agreed in those fields, the next check would pass with or without a merge.
  ASSERT_NE(RecordBytes(expected), RecordBytes(main)) << "the patterns differ in the serial fields";
  EXPECT_EQ(ReadBytes(Path("line.cfg")), RecordBytes(expected));
  // The merge goes into the linked file only; Default.cfg gets this station's own values.
  EXPECT_EQ(ReadBytes(DefaultCfg()), RecordBytes(main));
  EXPECT_EQ(SaveSettings(main, SerialMerge::kOperatorEdit, &error), 0) << error;
  // An operator's edit takes nothing over from the file, so L00042 is replaced along with the
  // rest.
  EXPECT_EQ(ReadBytes(Path("line.cfg")), RecordBytes(main));
}

TEST_F(SettingsFilesTest, LoadSettingRefusesWhatItCannotUseAndLeavesTheCopyAlone) {
  SettingsRecord wrongTag = PatternRecord(11);
  // Here the tag does matter: a file chosen by hand is refused for a foreign tag, while the load
  // at start accepts one.
  wrongTag.tag = 0x33445576;
  WriteRecord(Path("wrong-tag.cfg"), wrongTag);
  std::vector<uint8_t> shortFile = RecordBytes(PatternRecord(12));
  shortFile.pop_back();
  WriteBytes(Path("short.cfg"), shortFile);
  ::mkdir(Path("folder.cfg").c_str(), 0700);
  // A short file and a wrong tag share one status, so a caller cannot tell them apart by it. The
  // last path is "/" and 259 letters, 260 characters in all, and is refused for its length instead
  // of being reported as unreadable.
  const struct {
    std::string path;
    CfgLoadStatus status;
  } cases[] = {
      {Path("missing.cfg"), CfgLoadStatus::kUnreadable},
      {Path("folder.cfg"), CfgLoadStatus::kUnreadable},
      {Path("short.cfg"), CfgLoadStatus::kVersionTooLow},
      {Path("wrong-tag.cfg"), CfgLoadStatus::kVersionTooLow},
      {"/" + std::string(259, 'p'), CfgLoadStatus::kPathTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SettingsRecord editing = PatternRecord(13);
    const SettingsRecord before = editing;
    std::string error;
    EXPECT_EQ(LoadCfgFile(c.path, editing, &error), c.status);
    EXPECT_FALSE(error.empty());
    // The copy being edited may hold unsaved changes, so a refused file must not leave even a part
    // of itself in it.
    EXPECT_EQ(RecordBytes(editing), RecordBytes(before));
  }
  // The exact wording is fixed, punctuation included.
  EXPECT_STREQ(kConfigVersionTooLowText, "The config version is too low!!!");
  EXPECT_STREQ(kConfigVersionTooLowCaption, "version wrong!");
}

TEST_F(SettingsFilesTest, LoadSettingTakesTheRecordAndNamesTheChosenFile) {
  SettingsRecord stored = PatternRecord(14);
  // The file names some other path; after loading, the record has to name the file that was
  // chosen, so that the two cannot drift apart.
  NameLinkedFile(stored, "/somewhere/else.cfg");
  WriteRecord(Path("chosen.cfg"), stored);
  SettingsRecord editing = MakeFreshRecord();
  // The error argument can be left out.
  EXPECT_EQ(LoadCfgFile(Path("chosen.cfg"), editing), CfgLoadStatus::kLoaded);
  SettingsRecord expected = stored;
  SetFieldTextUtf8(expected.linkedCfgPath, Path("chosen.cfg"));
  EXPECT_EQ(RecordBytes(editing), RecordBytes(expected));
}

TEST_F(SettingsFilesTest, SaveSettingWritesARecordThatNamesItself) {
  SettingsRecord editing = PatternRecord(15);
  std::string error;
  ASSERT_TRUE(SaveCfgFile(Path("saved.cfg"), editing, &error)) << error;
  // The save changes the caller's record as well: the new path goes into it, and the file holds
  // the same bytes, path included.
  EXPECT_EQ(FieldTextUtf8(editing.linkedCfgPath), Path("saved.cfg"));
  EXPECT_EQ(ReadBytes(Path("saved.cfg")), RecordBytes(editing));
  EXPECT_EQ(Mode(Path("saved.cfg")), 0600u);
  // Starts from a fresh record, so a match with the saved one can only come from the file.
  SettingsRecord reloaded = MakeFreshRecord();
  EXPECT_EQ(LoadCfgFile(Path("saved.cfg"), reloaded), CfgLoadStatus::kLoaded);
  EXPECT_EQ(RecordBytes(reloaded), RecordBytes(editing));
}

TEST_F(SettingsFilesTest, SaveSettingReportsAFailureAndLeavesTheCopyAlone) {
  // A missing folder, a relative path and a path of 260 characters: each fails for a different
  // reason but is reported the same way, by false and a text.
  for (const std::string& path : {Path("no-folder/saved.cfg"), std::string("saved.cfg"),
                                  "/" + std::string(259, 'p')}) {
    SCOPED_TRACE(path);
    SettingsRecord editing = PatternRecord(16);
    const SettingsRecord before = editing;
    std::string error;
    EXPECT_FALSE(SaveCfgFile(path, editing, &error));
    EXPECT_FALSE(error.empty());
    // The path is taken over only when the save succeeds; otherwise the record would name a file
    // that was never written.
    EXPECT_EQ(RecordBytes(editing), RecordBytes(before));
  }
}

}  // namespace
}  // namespace kestrum
