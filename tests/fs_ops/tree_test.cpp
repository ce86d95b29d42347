// Tree copies, compares and deletes over the volume interface, on in-memory FAT images and host
// folders in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "fs/tree_ops.h"
#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::Pattern;
using testing::TempDir;

// Runs tree copies, compares and deletes against FAT volumes mounted from memory, and checks the
// result on the volume, on the host and on the device's own counters. TreeTest mounts a new volume
// and makes a host folder for each test; a test fills that folder, copies it in, and then
// compares, copies out or deletes. Progress calls land in a Recorder whose address travels as the
// callback context, and log lines land in a global that SetUp clears. The FolderDeleteTest cases
// build one image of 300 files and mount it again for every run of a delete scenario, so no run
// sees what an earlier one did.
struct Call {
  uint64_t total, done, fileSize, fileDone;
  uint32_t stream, reason;
  std::string path;
};

// Keeps a copy of each progress call so that a test can check them afterwards. It is handed over
// by address together with Callback, so it has to outlive the tree operation.
struct Recorder {
  std::vector<Call> calls;
  uint32_t answer = 0;
  // The default is an index that no recording reaches, so without a change the answer stays that
  // of the field above.
  size_t stopAt = SIZE_MAX;  // answer 1 on this call (0-based)
  static uint32_t Callback(uint64_t total, uint64_t done, uint64_t fileSize, uint64_t fileDone, uint32_t stream,
                           uint32_t reason, const char16_t* path, void*, void* context) {
    auto* r = static_cast<Recorder*>(context);
    // The path is converted into a string of its own, so the record does not depend on the
    // caller's buffer after the call.
    r->calls.push_back({total, done, fileSize, fileDone, stream, reason, Utf16ToUtf8(path)});
    // The call is stored already, so its index is size() - 1: with stopAt 0 the first call sees
    // size 1, matches and answers 1.
    return r->calls.size() - 1 == r->stopAt ? 1 : r->answer;
  }
  size_t Count(uint32_t reason) const {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of calls with that reason.
    for (const Call& c : calls) n += c.reason == reason;
    return n;
  }
};

// The sink receives a line and no context, so lines go to a global. It must be cleared before a
// test counts lines, or those of an earlier test would be counted too.
std::vector<std::string> g_log;
void Capture(const std::string& line) { g_log.push_back(line); }

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FatFixtureShape shape;
    shape.totalSectors = 32768;
    shape.sectorsPerCluster = 4;
    shape.label = "KESTRUM";
    m = testing::MountImage(testing::BuildFatFixture(shape).image);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the volume
    // without checking it again.
    ASSERT_TRUE(m.volume);
    g_log.clear();
    SetTreeLogSink(&Capture);
    src = tmp.File("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  }
  // Takes the sink away so that tree operations run after this fixture do not add to the log.
  void TearDown() override { SetTreeLogSink(nullptr); }
  CFileSystem* v() { return m.volume.get(); }
  void Put(const std::string& rel, const std::vector<uint8_t>& data) {
    const std::string p = src + "/" + rel;
    // The path begins with src and a slash, so rfind finds one even for a bare file name. The
    // parent is then src itself, and creating a folder that exists is no error.
    const size_t slash = p.rfind('/');
    std::filesystem::create_directories(p.substr(0, slash));
    // A failure here leaves only this helper; the test is marked failed but goes on.
    ASSERT_TRUE(testing::WriteHostFile(p, data)) << p;
  }
  // A small tree: a 0-byte file, files across cluster edges, a nested folder with a long name.
  void MakeTree() {
    // The four files hold 0, 2048, 70001 and 5 bytes, in two nested folders below the source.
    // Several tests rely on the count of four and on the sum of 72054, so a file added here
    // changes their expected numbers.
    Put("empty.txt", {});
    Put("one.bin", Pattern(2048, 1));
    Put("Long folder name/inner file.dat", Pattern(70001, 2));
    Put("Long folder name/deeper/x.txt", Pattern(5, 3));
  }
  std::vector<uint8_t> Read(const std::u16string& path) {
    std::vector<uint8_t> out;
    // A failed read marks the test failed and still returns, so a file that is missing cannot pass
    // for an empty one where a caller expects no bytes.
    EXPECT_TRUE(testing::ReadWholeFile(v(), path, &out)) << Utf16ToUtf8(path);
    return out;
  }
  testing::MountedVolume m;
  TempDir tmp;
  std::string src;
};

TEST_F(TreeTest, TrailingSeparatorCopiesTheContentsWithoutItTheFolderItself) {
  MakeTree();
  Recorder rec;
  // With the slash the files land straight in the root, which exists already and is no obstacle.
  // Line for line the same source without the slash, further down, makes a folder named src below
  // the target.
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", &Recorder::Callback, &rec, 0, 2048), 1);
  EXPECT_EQ(Read(u"\\Long folder name\\inner file.dat"), Pattern(70001, 2));
  EXPECT_EQ(Read(u"\\Long folder name\\deeper\\x.txt"), Pattern(5, 3));
  EXPECT_TRUE(Read(u"\\empty.txt").empty());
  const uint64_t total = 2048 + 70001 + 5;
  ASSERT_FALSE(rec.calls.empty());
  for (const Call& c : rec.calls) {
    // The total must be known before the first chunk is reported: each call carries the full
    // 72054, not a sum that grows with the walk.
    EXPECT_EQ(c.total, total);
    EXPECT_NE(c.path, src + "/empty.txt") << "a 0-byte file has no chunk";
  }
  EXPECT_EQ(rec.calls.back().done, total);
  // Three files report chunks, so a number taken only by files with data would not reach 4 here.
  EXPECT_EQ(rec.calls.back().stream, 4u) << "one stream number per file, the empty one included";

  ASSERT_EQ(v()->CreateDirectory(u"\\again", nullptr), 1);
  ASSERT_EQ(v()->CopyTreeFromHost(src, u"\\again", nullptr, nullptr, 0, 2048), 1);
  EXPECT_EQ(Read(u"\\again\\src\\one.bin"), Pattern(2048, 1));
  // The copy above made \again\src, so this second one finds its own target folder and is refused
  // instead of merging into it.
  EXPECT_EQ(v()->CopyTreeFromHost(src, u"\\again", nullptr, nullptr, 0, 2048), 0) << "the folder exists";
}

TEST_F(TreeTest, CompareReportsEveryFileEqualAndThenEachKindOfDifference) {
  MakeTree();
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  Recorder equal;
  ASSERT_EQ(v()->CompareTree(src + "/", u"\\", &Recorder::Callback, &equal), 1);
  // Reason 255 is reported once for each equal file, the empty one among them; 2 stands for a
  // difference and, in the table below, 1 for a file the volume lacks.
  EXPECT_EQ(equal.Count(255), 4u);
  EXPECT_EQ(equal.Count(2), 0u);

  struct Case {
    const char* what;
    std::function<void()> change;
    uint32_t reason;
  };
  const std::u16string inner = u"\\Long folder name\\inner file.dat";
  std::vector<uint8_t> changed = Pattern(70001, 2);
  // Flips the lowest bit of byte 70001 and keeps the size, so only a compare that reads the
  // contents to the very end can notice.
  changed.back() ^= 1;
  // Each change touches one file. The longer and shorter versions agree in all the bytes they
  // share, so the length alone gives them away, and the one-byte empty.txt shows that a host file
  // of 0 bytes is still checked against the volume.
  const Case cases[] = {
      {"a changed last byte", [&] { ASSERT_TRUE(testing::WriteWholeFile(v(), inner, changed)); }, 2},
      {"a longer volume file",
       [&] {
         // The appended byte is 0, which must count as content and not as padding after the end.
         auto longer = Pattern(70001, 2);
         longer.push_back(0);
         ASSERT_TRUE(testing::WriteWholeFile(v(), inner, longer));
       },
       2},
      {"a shorter volume file",
       [&] {
         auto shorter = Pattern(70001, 2);
         shorter.pop_back();
         ASSERT_TRUE(testing::WriteWholeFile(v(), inner, shorter));
       },
       2},
      {"a longer empty file", [&] { ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\empty.txt", {7})); }, 2},
      {"a missing file", [&] { ASSERT_EQ(v()->DeleteFile(inner), 1); }, 1},
  };
  for (const Case& c : cases) {
    // The volume is emptied and filled again before each change; a change left from the case
    // before would lower the count of equal files below three.
    ASSERT_EQ(v()->DeleteTree(u"\\", nullptr, nullptr), 1);
    ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
    c.change();
    Recorder rec;
    EXPECT_EQ(v()->CompareTree(src + "/", u"\\", &Recorder::Callback, &rec), 0) << c.what;
    EXPECT_GE(rec.Count(c.reason), 1u) << c.what;
    // Four files less the changed one leave three equal ones, whatever the order of the walk.
    EXPECT_EQ(rec.Count(255), 3u) << c.what << ": the walk goes on past a difference";
  }
}

TEST_F(TreeTest, CompareNeverPassesOnNothing) {
  // The source folder exists here but holds no file, and the result is 0 as it is for a missing
  // folder: a compare that checked nothing must not read as a match.
  EXPECT_EQ(v()->CompareTree(src + "/", u"\\", nullptr, nullptr), 0) << "an empty source";
  EXPECT_EQ(v()->CompareTree(tmp.File("missing") + "/", u"\\", nullptr, nullptr), 0);
  EXPECT_EQ(v()->CompareTree(tmp.File("missing"), u"\\", nullptr, nullptr), 0);
  Put("sub/f.txt", Pattern(10, 4));
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  EXPECT_EQ(v()->CompareTree(src + "/", u"\\", nullptr, nullptr), 1);
  EXPECT_EQ(v()->CompareFile(src + "/sub/f.txt", u"\\sub\\f.txt"), 1);
  // A target that ends in a separator takes the host file's own name, so this compares with
  // \sub\f.txt, as the call before does. The next call names the root, where no such file is.
  EXPECT_EQ(v()->CompareFile(src + "/sub/f.txt", u"\\sub\\"), 1);
  EXPECT_EQ(v()->CompareFile(src + "/sub/f.txt", u"\\f.txt"), 0);
}

TEST_F(TreeTest, ACallbackThatAnswersOneStopsTheCompare) {
  MakeTree();
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  Recorder rec;
  // Index 0 is the first call. A full walk would report at least once for each of the four files,
  // so a single record shows that the answer ended it.
  rec.stopAt = 0;
  EXPECT_EQ(v()->CompareTree(src + "/", u"\\", &Recorder::Callback, &rec), 0);
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST_F(TreeTest, HostWalksSkipLinksAndSpecialFilesWithALogLine) {
  Put("real.txt", Pattern(30, 5));
  const std::string outside = tmp.File("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // The folder behind the link holds a file, so a walk that followed the link would have something
  // to copy.
  ASSERT_TRUE(testing::WriteHostFile(outside + "/secret", Pattern(40, 6)));
  ASSERT_EQ(::symlink(outside.c_str(), (src + "/linked dir").c_str()), 0);
  ASSERT_EQ(::symlink((src + "/real.txt").c_str(), (src + "/linked file").c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer comes, so a walk that did not skip
  // it could hang here.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  EXPECT_EQ(Read(u"\\real.txt"), Pattern(30, 5));
  for (const char16_t* name : {u"\\linked dir", u"\\linked file", u"\\pipe"})
    EXPECT_EQ(v()->GetFileAttributes(name), kInvalidFileAttributes) << Utf16ToUtf8(name);
  int skipped = 0;
  for (const std::string& line : g_log) skipped += line.find("skipped") != std::string::npos;
  // One line for each of the two links and the pipe, so the real file is not logged as skipped and
  // no entry is passed over in silence.
  EXPECT_EQ(skipped, 3);
  // The compare leaves out the same three entries as the copy; otherwise it would miss them on the
  // volume and return 0.
  EXPECT_EQ(v()->CompareTree(src + "/", u"\\", nullptr, nullptr), 1);
}

TEST_F(TreeTest, NamesTheVolumeCannotHoldAndFilesOfFourGiBAreRefusedBeforeAnythingIsWritten) {
  uint32_t freeBefore = 0;
  v()->GetDiskFreeSpace(nullptr, nullptr, &freeBefore, nullptr);
  Put("a first.txt", Pattern(10, 7));
  // The size is 4294967296 bytes, one more than the 32-bit size field of a FAT entry can hold. The
  // file is sparse, so it needs hardly any room on the host.
  ASSERT_EQ(testing::RunCommand("truncate -s 4G " + testing::Quote(src + "/z huge.bin")).exitCode, 0);
  EXPECT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 0);
  // The large file has to go first, so that the question mark in the next name is the only cause
  // left for a refusal.
  ASSERT_EQ(::unlink((src + "/z huge.bin").c_str()), 0);
  Put("what?.txt", Pattern(10, 8));
  EXPECT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 0);
  uint32_t freeAfter = 0;
  v()->GetDiskFreeSpace(nullptr, nullptr, &freeAfter, nullptr);
  EXPECT_EQ(freeAfter, freeBefore);
  // The good file sorts before both bad ones. A copy that checked names and sizes as it went along
  // could have written it already, so the whole source must be checked before the first write.
  EXPECT_EQ(v()->GetFileAttributes(u"\\a first.txt"), kInvalidFileAttributes);
}

TEST_F(TreeTest, DeleteTreeOfTheRootKeepsTheRootAndTheLabelAndCountsFiles) {
  MakeTree();
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  uint32_t freeBefore = 0;
  // A second volume of the same geometry that never held a file gives the free count to reach.
  // Counting on the first volume before the copy would serve only if nothing else there had
  // changed.
  testing::MountedVolume fresh = testing::MountImage(testing::BuildFatFixture([] {
    testing::FatFixtureShape s;
    s.totalSectors = 32768;
    s.sectorsPerCluster = 4;
    return s;
  }()).image);
  fresh.volume->GetDiskFreeSpace(nullptr, nullptr, &freeBefore, nullptr);
  Recorder rec;
  ASSERT_EQ(v()->DeleteTree(u"\\", &Recorder::Callback, &rec), 1);
  // Progress of a delete is counted in files, not bytes: the empty file gets its call, the two
  // folders get none, and done runs from 1 to 4.
  ASSERT_EQ(rec.calls.size(), 4u);
  for (size_t i = 0; i < rec.calls.size(); ++i) {
    EXPECT_EQ(rec.calls[i].total, 4u);
    EXPECT_EQ(rec.calls[i].done, i + 1);
  }
  FsFindData found;
  FsFindHandle* find = v()->FindFirstFile(u"\\*", &found);
  ASSERT_NE(find, InvalidFindHandle());
  EXPECT_EQ(std::u16string(found.fileName), u".") << "an empty root";
  v()->FindClose(find);
  char16_t label[32] = {};
  ASSERT_EQ(v()->GetVolumeInformation(label, 32, nullptr, 0), 1);
  // The label is kept in an entry of the root folder, so a delete that cleared every root entry
  // would lose it.
  EXPECT_EQ(std::u16string(label), u"KESTRUM");
  uint32_t freeAfter = 0;
  v()->GetDiskFreeSpace(nullptr, nullptr, &freeAfter, nullptr);
  EXPECT_EQ(freeAfter, freeBefore) << "every cluster came back";
}

TEST_F(TreeTest, CopyOutRebuildsTheTreeAndRefusesAFolderThatExists) {
  MakeTree();
  ASSERT_EQ(v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  const std::string out = tmp.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  Recorder rec;
  ASSERT_EQ(v()->CopyTreeToHost(u"\\", out, &Recorder::Callback, &rec, 0, 2048), 1);
  // diff -r also reports entries found on one side only, so exit code 0 covers missing and extra
  // files as well as contents.
  auto diff = testing::RunCommand("diff -r " + testing::Quote(src) + " " + testing::Quote(out));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  ASSERT_FALSE(rec.calls.empty());
  EXPECT_EQ(rec.calls.back().done, rec.calls.back().total);
  // The folder out existed for the first copy too, and that one succeeded. What stands in the way
  // now is the nested folder made by it.
  EXPECT_EQ(v()->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048), 0) << "the folder is there already";
}

TEST_F(TreeTest, VolumeNamesCannotReachOutsideTheTargetFolder) {
  // Entries a damaged or hostile volume may hold: "..", and a name with the host's separator.
  ASSERT_EQ(v()->CreateDirectory(u"\\d", nullptr), 1);
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\d\\ab", Pattern(10, 9)));
  {
    // The entry is edited through the folder table, because the tests need a name that the
    // ordinary calls are not asked to create. The table's scope ends before the remount.
    CFdtTable t(v());
    ASSERT_TRUE(t.OpenPath(u"\\d", 0));
    CFdtItem* item = t.FindItem(u"ab");
    ASSERT_NE(item, nullptr);
    // A short name is 11 bytes, eight for the name and three for the extension, padded with spaces
    // and without a closing zero. The rest of the entry stays, so it still leads to the file's
    // data.
    std::memcpy(item->Raw(), "A/B        ", 11);
    // The item must be marked before Flush, which is what carries the edit to the image that the
    // remount below reads.
    t.MarkItemDirty(item);
    ASSERT_TRUE(t.Flush());
  }
  auto again = testing::Remount(m);
  // The target lies one level down, so a file that climbed out by one folder would land in out,
  // where the search below looks.
  const std::string out = tmp.File("out/inner");
  ASSERT_EQ(testing::RunCommand("mkdir -p " + testing::Quote(out)).exitCode, 0);
  EXPECT_EQ(again.volume->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048), 0);
  EXPECT_EQ(again.volume->CopyToHost(u"\\d\\A/B", out + "/d", 0), 0);
  auto found = testing::RunCommand("find " + testing::Quote(tmp.File("out")) + " -type f");
  EXPECT_EQ(found.output, "") << "nothing written anywhere";
  EXPECT_FALSE(IsSafeHostName(u".."));
  EXPECT_FALSE(IsSafeHostName(u"a/b"));
  // The length is given because the plain constructor would stop at the zero and test only "a".
  EXPECT_FALSE(IsSafeHostName(std::u16string(u"a\0b", 3)));
  EXPECT_TRUE(IsSafeHostName(u"ok name.txt"));
}

TEST_F(TreeTest, AFolderOfManyFilesIsReadOnceByEveryWalk) {
  // A name of 20 to 22 characters takes two long-name entries and a short one, 96 bytes. 300 of
  // them fill 28800 bytes, about 57 sectors of 512 bytes, which is what one pass over the folder
  // reads.
  for (int i = 0; i < 300; ++i) Put("many/Picture number " + std::to_string(i) + ".jpg", Pattern(100, i));
  // Re-reading the folder per file would cost some 60 sectors for each of the 300 files.
  struct Walk {
    const char* what;
    std::function<int()> run;
  };
  const std::string out = tmp.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // The order matters: the copy fills the volume for the three walks after it, and the delete
  // comes last.
  const Walk walks[] = {
      {"copy in", [&] { return v()->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048); }},
      {"compare", [&] { return v()->CompareTree(src + "/", u"\\", nullptr, nullptr); }},
      {"copy out", [&] { return v()->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048); }},
      {"delete", [&] { return v()->DeleteTree(u"\\", nullptr, nullptr); }},
  };
  for (const Walk& w : walks) {
    const uint64_t before = m.device->sectorsRead;
    ASSERT_EQ(w.run(), 1) << w.what;
    // The device counter keeps running, so each walk is charged with the difference. 1500 leaves
    // five sectors a file, while a folder pass for each file would need about 17000.
    EXPECT_LT(m.device->sectorsRead - before, 1500u) << w.what;
  }
}


// A folder of 300 one-cluster files with long names, and the content each one holds.
struct ManyFiles {
  std::vector<uint8_t> image;
  std::map<std::u16string, std::vector<uint8_t>> content;  // by name in \many
};

// Builds the image once, and the tests mount copies of it. It returns a value, so it can only use
// EXPECT checks: a failed step is recorded and the building goes on.
ManyFiles MakeManyFiles() {
  testing::FatFixtureShape shape;
  shape.totalSectors = 32768;
  shape.sectorsPerCluster = 4;
  testing::MountedVolume m = testing::MountImage(testing::BuildFatFixture(shape).image);
  ManyFiles out;
  EXPECT_EQ(m.volume->CreateDirectory(u"\\many", nullptr), 1);
  for (int i = 0; i < 300; ++i) {
    const std::u16string name = u"Picture number " + Utf8ToUtf16(std::to_string(i)) + u".jpg";
    // Sizes run from 100 to 399 bytes and the seed is the file number, so contents taken from
    // another file's cluster would not match.
    out.content[name] = Pattern(100 + size_t(i), uint32_t(i));
    EXPECT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\many\\" + name, out.content[name]));
  }
  // The volume is closed before the memory is taken, so that whatever closing writes is part of
  // the image.
  m.volume.reset();
  out.image = m.device->Memory();
  return out;
}

// Returns the names without the two dot entries. A folder that is missing and one that is empty
// both give an empty list, which suits a folder delete that was cut short at any stage.
std::vector<std::u16string> Listed(CFileSystem* v, const std::u16string& folder) {
  std::vector<std::u16string> names;
  FsFindData found;
  FsFindHandle* find = v->FindFirstFile(folder + u"\\*", &found);
  if (find == InvalidFindHandle()) return names;
  do {
    // Copied out at once, since the next FindNextFile fills the same structure again.
    const std::u16string name = found.fileName;
    if (name != u"." && name != u"..") names.push_back(name);
  } while (v->FindNextFile(find, &found));
  v->FindClose(find);
  return names;
}

struct DeleteScenario {
  const char* what;
  // Runs on a volume holding \many; returns what it reported.
  std::function<int(CFileSystem*)> run;
  // Names it leaves in \many when it succeeds, with what each holds (beside the untouched ones).
  std::function<bool(int)> keeps;  // by file number
};

// One shared pattern for the scenario that writes new.bin and the test that checks it, so the two
// cannot drift apart. At 9000 bytes it needs more than one cluster, so a half-written file is
// possible.
const std::vector<uint8_t>& NewFileData() {
  static const std::vector<uint8_t> data = Pattern(9000, 77);
  return data;
}

// The write-count test picks scenarios by position, 0 and 1, so a new one belongs at the end. The
// path helper is captured by value because the lambdas outlive this function.
std::vector<DeleteScenario> DeleteScenarios() {
  auto name = [](int i) { return u"\\many\\Picture number " + Utf8ToUtf16(std::to_string(i)) + u".jpg"; };
  return {
      {"deltree of the folder", [](CFileSystem* v) { return v->DeleteTree(u"\\many", nullptr, nullptr); },
       [](int) { return false; }},
      {"a batch of deletions, two in three",
       [name](CFileSystem* v) {
         v->BeginDeleteBatch();
         int ok = 1;
         for (int i = 0; i < 300; ++i)
           if (i % 3 != 0) ok &= v->DeleteFile(name(i));
         // The operator is & and not &&, so the batch is ended even after a deletion failed, and a
         // single 0 from any step makes the result 0.
         return v->EndDeleteBatch() & ok;
       },
       [](int i) { return i % 3 == 0; }},
      {"a batch of deletions with a file written in the middle",
       [name](CFileSystem* v) {
         v->BeginDeleteBatch();
         int ok = 1;
         for (int i = 0; i < 150; ++i) ok &= v->DeleteFile(name(i));
         // The write falls between two halves of 150 deletions while the batch is still open, so
         // it needs folder entries and clusters while deletions may be pending.
         ok &= testing::WriteWholeFile(v, u"\\many\\new.bin", NewFileData()) ? 1 : 0;
         for (int i = 150; i < 300; ++i) ok &= v->DeleteFile(name(i));
         return v->EndDeleteBatch() & ok;
       },
       [](int) { return false; }},
  };
}

TEST(FolderDeleteTest, AFolderOfManyFilesGoesInAFewWritesAndGivesBackEveryCluster) {
  const ManyFiles many = MakeManyFiles();
  testing::FatFixtureShape shape;
  shape.totalSectors = 32768;
  shape.sectorsPerCluster = 4;
  uint32_t freeEmpty = 0;
  testing::MountImage(testing::BuildFatFixture(shape).image).volume->GetDiskFreeSpace(nullptr, nullptr, &freeEmpty, nullptr);
  // Written file by file, each deletion costs its folder sector and both FAT copies: some 900 writes.
  struct Case {
    size_t scenario;
    uint64_t maxWrites;
    bool folderStays;
  };
  for (const Case c : {Case{0, 6, false}, Case{1, 30, true}}) {
    // Taken by value, since the vector it comes from is gone at the end of the statement.
    const DeleteScenario s = DeleteScenarios()[c.scenario];
    testing::MountedVolume m = testing::MountImage(many.image);
    // Read after mounting, so that writes made by the mount are not charged to the delete.
    const uint64_t before = m.device->writes;
    ASSERT_EQ(s.run(m.volume.get()), 1) << s.what;
    EXPECT_LE(m.device->writes - before, c.maxWrites) << s.what;
    // Free space can only match an empty volume when the folder itself is gone; in the other case
    // 100 files still hold clusters.
    if (!c.folderStays) {
      uint32_t freeAfter = 0;
      m.volume->GetDiskFreeSpace(nullptr, nullptr, &freeAfter, nullptr);
      EXPECT_EQ(freeAfter, freeEmpty) << s.what << ": every cluster came back";
    }
    testing::MountedVolume again = testing::Remount(m);
    EXPECT_EQ(again.volume->GetFileAttributes(u"\\many") != kInvalidFileAttributes, c.folderStays) << s.what;
    if (c.folderStays) {
      // Files 0, 3, 6 and so on up to 297 stay, which makes 100.
      EXPECT_EQ(Listed(again.volume.get(), u"\\many").size(), 100u) << s.what;
    }
  }
}

TEST(FolderDeleteTest, ADrivePulledAtAnyWriteOfAFolderDeleteLeavesEveryListedFileWhole) {
  const ManyFiles many = MakeManyFiles();
  for (const DeleteScenario& s : DeleteScenarios()) {
    uint64_t writes = 0;
    {
      testing::MountedVolume m = testing::MountImage(many.image);
      ASSERT_EQ(s.run(m.volume.get()), 1) << s.what;
      // A run without a failure gives the number of writes, and the loop below then breaks each of
      // them in turn on a new mount.
      writes = m.device->writes;
    }
    ASSERT_GT(writes, 0u);
    for (uint64_t nth = 1; nth <= writes; ++nth) {
      testing::MountedVolume m = testing::MountImage(many.image);
      // Armed after the mount, so the volume opens normally and the failure strikes during the
      // scenario.
      m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, nth, true);
      // Done only when the drive went after the change itself: with what lay beside it noted.
      if (s.run(m.volume.get()) != 0) {
        EXPECT_NE(m.volume->TakeNotes() & (kFsNoteSpaceNotReleased | kFsNoteHintNotWritten | kFsNoteFatCopyNotWritten), 0u)
            << s.what << ", pulled at write " << nth << ", yet done";
      }
      // Cleared before the volume closes, so a late write would reach the image and show in the
      // checks below.
      m.device->ClearFailure();
      m.volume.reset();  // a volume that lost its drive writes nothing more that counts
      testing::MountedVolume after = testing::MountImage(m.device->Memory());
      ASSERT_TRUE(after.volume) << s.what << ", pulled at write " << nth;
      size_t kept = 0;
      for (const std::u16string& name : Listed(after.volume.get(), u"\\many")) {
        std::vector<uint8_t> data;
        // Every name still listed must be readable to its end. Freeing clusters before the folder
        // entry is gone would break this for a pull in between.
        ASSERT_TRUE(testing::ReadWholeFile(after.volume.get(), u"\\many\\" + name, &data))
            << s.what << ", pulled at write " << nth << ": " << Utf16ToUtf8(name) << " names freed clusters";
        auto it = many.content.find(name);
        if (it != many.content.end()) {
          EXPECT_EQ(data, it->second) << Utf16ToUtf8(name);
          ++kept;
        } else {
          // The file being written when the drive went: there only whole.
          EXPECT_EQ(name, u"new.bin");
          // Compared inside EXPECT_TRUE so that a failure prints the size and not 9000 bytes of
          // data.
          EXPECT_TRUE(data == NewFileData()) << "new.bin holds " << data.size() << " bytes";
        }
      }
      size_t mustKeep = 0;
      for (int i = 0; i < 300; ++i) mustKeep += s.keeps(i);
      // An interrupted delete may leave more files than a finished one, hence at least. For two
      // deletions in three the limit is 100 and the count may be up to 300; for the other two
      // scenarios the limit is 0.
      EXPECT_GE(kept, mustKeep) << s.what << ", pulled at write " << nth;
    }
  }
}

}  // namespace
}  // namespace kestrum
