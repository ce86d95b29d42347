// kestrum-sheet-reader xls|xlsx FILE: column A of a workbook's first sheet, for the station's
// serial-number item, which starts this program rather than let a spreadsheet library read an
// outside file in the process that holds CAP_SYS_RAWIO. Before it opens the file it gives up every
// capability and the means to gain one, closes what it inherited and takes limits of memory, time
// and files. It writes its answer (sheet_parse.h) to standard output and nothing else; exit status
// 0 means an answer was written, whatever it says.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "worker/items/sheets/sheet_answer.h"
#include "worker/items/sheets/sheet_parse.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// No capability left in any set, none to be had from a program it could run (no_new_privs), and
// the bounding set emptied as far as this process may.
bool DropEverything(std::string* why) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *why = std::string("no_new_privs: ") + std::strerror(errno);
    return false;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    *why = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  __user_cap_data_struct left[2] = {};
  if (::syscall(SYS_capget, &header, left) != 0) {
    *why = std::string("capget: ") + std::strerror(errno);
    return false;
  }
  for (const auto& d : left) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      *why = "a capability is left";
      return false;
    }
  }
  return true;
}

void Limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  ::setrlimit(resource, &r);
}

bool WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// A sanitized build of the reader reports a fault in the libraries and ends; what they leave
// allocated when it ends is no finding.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  // What the libraries or the runtime might print goes nowhere: standard output is the answer.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  std::string why;
  if (!DropEverything(&why)) return WriteAll(kestrum::sheets::EncodeError("the workbook reader cannot give up its privileges (" + why + ")")) ? 0 : 3;
  Limit(RLIMIT_CORE, 0);
  // No file to write; the answer goes into a pipe, which this limit does not reach.
  struct stat out{};
  if (::fstat(STDOUT_FILENO, &out) == 0 && !S_ISREG(out.st_mode)) Limit(RLIMIT_FSIZE, 0);
  Limit(RLIMIT_NOFILE, 16);
  Limit(RLIMIT_NPROC, 0);
  Limit(RLIMIT_CPU, 60);
  // The sanitizers reserve terabytes of address space up front.
  if (!kSanitized) Limit(RLIMIT_AS, rlim_t{2} << 30);

  if (argc != 3 || (std::strcmp(argv[1], "xls") != 0 && std::strcmp(argv[1], "xlsx") != 0))
    return WriteAll(kestrum::sheets::EncodeError("usage: kestrum-sheet-reader xls|xlsx FILE")) ? 0 : 3;
  const bool xls = std::strcmp(argv[1], "xls") == 0;
  const auto column = xls ? kestrum::sheets::ParseXls(argv[2], &why) : kestrum::sheets::ParseXlsx(argv[2], &why);
  const std::string answer = column ? kestrum::sheets::EncodeColumn(*column) : kestrum::sheets::EncodeError(why);
  return WriteAll(answer) ? 0 : 3;
}
