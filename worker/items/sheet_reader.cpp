// Column A of a workbook's first sheet, read by the workbook reader: a child process that gives
// up every capability before it opens the file (worker/items/sheets/), so that a spreadsheet
// library reading a crafted file never does so inside the station, which holds CAP_SYS_RAWIO. The
// station takes back only the cells; a reader that crashes, hangs or answers garbage fails the
// list with a message that says so.
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/format/child_process.h"
#include "platform/files.h"
#include "worker/items/serial_number.h"
#include "worker/items/sheets/sheet_answer.h"

namespace kestrum {

namespace {

constexpr const char* kReaderName = "kestrum-sheet-reader";
// 1048576 rows of cells with their lengths, with room for long cells.
constexpr std::size_t kMaxAnswerBytes = 160u << 20;

std::atomic<int>& TimeoutMs() {
  static std::atomic<int> ms{kSheetReaderTimeoutMs};
  return ms;
}

bool Executable(const std::string& path) { return !path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0; }

// Where the reader is: named by KESTRUM_SHEET_READER (not for a station that holds privileges its
// user does not: it never runs a program its user names), else beside the station's program (the
// build tree), else where the install puts it from the station's program (bin/../libexec/kestrum).
// The candidates looked at, for the message when none is there.
std::string ReaderProgram(std::string* looked) {
  if (::getauxval(AT_SECURE) == 0) {
    if (const char* named = std::getenv("KESTRUM_SHEET_READER"); named && *named) {
      *looked = named;
      return Executable(named) ? named : "";
    }
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *looked = "/proc/self/exe, which cannot be read";
    return {};
  }
  self[n] = '\0';
  const std::string folder = std::string(self).substr(0, std::string(self).find_last_of('/') + 1);
  for (const std::string& candidate : {folder + kReaderName, folder + KESTRUM_SHEET_READER_FROM_BIN}) {
    *looked += (looked->empty() ? "" : ", ") + candidate;
    if (Executable(candidate)) return candidate;
  }
  return {};
}

std::string SignalName(int signal) {
  const char* name = ::sigdescr_np(signal);
  return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace

void SetSheetReaderTimeoutMs(int ms) { TimeoutMs() = ms > 0 ? ms : kSheetReaderTimeoutMs; }

std::optional<std::vector<std::string>> ReadSheetColumnA(const std::string& path, ListKind kind,
                                                         std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (kind != ListKind::Xls && kind != ListKind::Xlsx) return fail(path + ": not a workbook");
  // The reader opens by name: a FIFO or a device is refused before it could block on it.
  const int fd = OpenRegularFile(path, error);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::string looked;
  const std::string reader = ReaderProgram(&looked);
  if (reader.empty())
    return fail(path + ": the workbook reader " + kReaderName + " is not there (looked for " + looked +
                "), so no workbook list can be read");
  const int timeoutMs = TimeoutMs();
  const ChildResult run = RunChild({reader, kind == ListKind::Xls ? "xls" : "xlsx", path}, {}, timeoutMs,
                                   kMaxAnswerBytes + 1);
  const std::string damaged = ": the file is damaged or not a workbook of its kind";
  if (!run.started) return fail(path + ": the workbook reader " + reader + " cannot be started");
  if (run.timedOut)
    return fail(path + ": the workbook reader did not finish within " +
                (timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " s" : std::to_string(timeoutMs) + " ms") +
                " and was ended" + damaged);
  if (run.signal != 0) return fail(path + ": the workbook reader ended on " + SignalName(run.signal) + damaged);
  if (!run.exited || run.exitCode != 0)
    return fail(path + ": the workbook reader failed (exit status " + std::to_string(run.exitCode) + ")" + damaged);
  if (run.output.size() > kMaxAnswerBytes)
    return fail(path + ": the first sheet holds more than " + std::to_string(kMaxAnswerBytes >> 20) +
                " MB of cells, more than a list may hold");
  std::string why;
  bool refused = false;
  auto column = sheets::DecodeAnswer(run.output, &why, &refused);
  if (!column) return fail(path + ": " + why);
  return column;
}

}  // namespace kestrum
