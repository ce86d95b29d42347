/*
 * Checks how FormatWithFmifs drives an external mkntfs, and how RunChild reports a child's end,
 * without making a real NTFS volume. A shell script takes the place of mkntfs: it numbers its
 * runs, saves their arguments and ends as told, and the tests read those files back through
 * FakeMkntfs. The RunChild tests start /bin/sh directly, to cover the output cap, time-outs and
 * signals that the formatter's retry and log depend on.
 */
#include "fs/format/ntfs_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "fs/format/child_process.h"
#include "fs/format/image_file.h"
#include "oracle_tools.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using test::TempDir;

// A file that cannot be opened gives an empty string, which lets Runs() report 0 when the script
// never ran.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for mkntfs that records each run's arguments (one per line) in args.<run> and
// ends as the lines of `codes` say: an exit status, or "hang".
class FakeMkntfs {
 public:
  // The script finds its files through the directory of $0. Run n takes line n of codes, and a
  // missing line means exit 0. For "hang" it uses exec, so the sleep takes over the shell's
  // process and a signal to the child reaches it directly.
  explicit FakeMkntfs(const std::string& codes) {
    path_ = dir_.File("mkntfs");
    std::ofstream(dir_.File("codes")) << codes;
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "n=$(cat \"$dir/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$dir/count\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args.$n\"\n"
              "code=$(sed -n \"${n}p\" \"$dir/codes\")\n"
              "[ \"$code\" = hang ] && exec sleep 30\n"
              "echo \"run $n\"\n"
              "exit ${code:-0}\n";
    // Closing flushes the script and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    chmod(path_.c_str(), 0755);
    image_ = dir_.File("volume.img");
    ImageFile f;
    f.Create(image_, 2048);
  }
  NtfsFormatOptions Options(int timeoutMs = 10000) const {
    NtfsFormatOptions o;
    o.mkntfsPath = path_;
    o.timeoutMs = timeoutMs;
    // The target is a regular file, which is refused without this flag, as RefusesWithoutRunning
    // shows.
    o.allowImageFile = true;
    return o;
  }
  int Runs() const { return std::atoi(ReadAll(dir_.File("count")).c_str()); }
  std::string Args(int run) const { return ReadAll(dir_.File("args." + std::to_string(run))); }
  const std::string& image() const { return image_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string image_;
};

// The labels hold a leading dash, shell characters, quotes and non-ASCII text. Arguments are saved
// one per line, so a label that was split or expanded would change the text. An empty label drops
// --label altogether.
TEST(FormatWithFmifs, PassesTheLabelAsOneArgument) {
  for (const std::u16string& label :
       {std::u16string(u"-weird; $(rm -rf /) \"lbl\""), std::u16string(u"\u4E2D\u6587 Label"), std::u16string()}) {
    FakeMkntfs fake("0\n");
    std::string log;
    EXPECT_NE(FormatWithFmifs(label, 5, fake.image(), u"NTFS", fake.Options(), &log), 0u);
    std::string want = "--quick\n";
    if (!label.empty()) want += "--label\n" + Utf16ToUtf8(label) + "\n";
    want += "--force\n" + fake.image() + "\n";
    EXPECT_EQ(fake.Args(1), want);
    EXPECT_EQ(fake.Runs(), 1);
    EXPECT_NE(log.find("run 1"), std::string::npos);
  }
}

TEST(FormatWithFmifs, AFailedRunIsRunOnceMore) {
  FakeMkntfs thenOk("1\n0\n");
  EXPECT_NE(FormatWithFmifs(u"L", 0, thenOk.image(), u"ntfs", thenOk.Options()), 0u);
  EXPECT_EQ(thenOk.Runs(), 2);

  // The third line would succeed, so a result of 0 with two runs shows that there is one retry and
  // no more.
  FakeMkntfs neverOk("1\n1\n0\n");
  EXPECT_EQ(FormatWithFmifs(u"L", 0, neverOk.image(), u"NTFS", neverOk.Options()), 0u);
  EXPECT_EQ(neverOk.Runs(), 2);
}

TEST(FormatWithFmifs, AHungRunEndsAtTheTimeOut) {
  FakeMkntfs fake("hang\nhang\n");
  const auto start = std::chrono::steady_clock::now();
  std::string log;
  EXPECT_EQ(FormatWithFmifs(u"L", 47, fake.image(), u"NTFS", fake.Options(300), &log), 0u);
  // Two runs of 300 ms take well under 10 seconds, while waiting for even one 30-second sleep
  // would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(fake.Runs(), 2);
  EXPECT_NE(log.find("timed out"), std::string::npos);
}

// Each call spoils one condition of an otherwise accepted request: the number (48 and -1 fail, 47
// is accepted above), the file system name, the target, the image permission or the mkntfs path.
TEST(FormatWithFmifs, RefusesWithoutRunning) {
  FakeMkntfs fake("0\n");
  NtfsFormatOptions noFiles = fake.Options();
  noFiles.allowImageFile = false;
  NtfsFormatOptions missing = fake.Options();
  missing.mkntfsPath = fake.image() + ".missing";
  EXPECT_EQ(FormatWithFmifs(u"L", 48, fake.image(), u"NTFS", fake.Options()), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", -1, fake.image(), u"NTFS", fake.Options()), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", 0, fake.image(), u"FAT32", fake.Options()), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", 0, fake.image() + ".none", u"NTFS", fake.Options()), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", 0, "/dev/null", u"NTFS", fake.Options()), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", 0, fake.image(), u"NTFS", noFiles), 0u);
  EXPECT_EQ(FormatWithFmifs(u"L", 0, fake.image(), u"NTFS", missing), 0u);
  EXPECT_EQ(fake.Runs(), 0);
}

TEST(RunChild, OutputIsCappedAndStatusReported) {
  // 100000 bytes exceed the usual 64 KiB pipe buffer on Linux, so the parent must go on draining
  // after the 1000-byte cap or the child would block and never reach exit 3.
  const ChildResult r = RunChild({"/bin/sh", "-c", "yes 0123456789 | head -c 100000; exit 3"},
                                 {"PATH=/usr/bin:/bin"}, 10000, 1000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_FALSE(RunChild({"relative/path"}, {}, 1000).started);
}

// How a child ends is reported as it ended, also when a grandchild still holds its output pipe.
TEST(RunChild, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int timeoutMs;
    bool exited;
    int exitCode;
    int signal;
    bool timedOut;
    const char* output;
  };
  // In the second row a background sleep keeps the output pipe open, yet exit 4 must be reported.
  // The last two rows time out: SIGTERM ends the plain sleep, while the script that ignores it
  // ends by SIGKILL. Output written before the end is kept, and exitCode is -1 when a signal ended
  // the child.
  const Case cases[] = {
      {"echo done; exit 0", 20000, true, 0, 0, false, "done\n"},
      {"(sleep 3 >/dev/null &); sleep 3 & echo left; exit 4", 20000, true, 4, 0, false, "left\n"},
      {"kill -TERM $$", 20000, false, -1, SIGTERM, false, ""},
      {"echo slow; exec sleep 30", 300, false, -1, SIGTERM, true, "slow\n"},
      {"trap '' TERM; echo stubborn; while :; do sleep 0.05; done", 300, false, -1, SIGKILL, true, "stubborn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ChildResult r = RunChild({"/bin/sh", "-c", c.script}, {"PATH=/usr/bin:/bin"}, c.timeoutMs);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace
}  // namespace kestrum
