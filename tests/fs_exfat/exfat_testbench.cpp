/*
 * Gives the exFAT tests their images, a fault-injecting sector device and two independent checks
 * on what the engine wrote. An image made by mkfs.exfat is opened through the sector device,
 * mounted by the engine and filled or read through its file calls. The cluster count then reads
 * the same sectors with a parser of its own and compares ownership with the allocation bitmap. The
 * last part hands the image to exfat-fuse: one child process becomes the daemon inside a private
 * mount namespace, a second joins that namespace to list and hash, and the parent collects their
 * output from files in the scratch directory.
 */
#include "tests/fs_exfat/exfat_testbench.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fs/exfat/exfat_format.h"

namespace kestrum::exfat::test {

// A failed open leaves sectorCount at 0, so later transfers fail instead of the constructor. A
// trailing partial sector is dropped: 1000 bytes give one sector.
ImageIo::ImageIo(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) sectorCount = uint64_t(st.st_size) / 512;
}

ImageIo::~ImageIo() {
  if (fd_ >= 0) ::close(fd_);
}

bool ImageIo::Read(uint32_t lba, uint32_t count, uint8_t* buffer) {
  // With failReadAfter at 2, two calls pass and the third is refused; the counter then rests at 0,
  // so refusals go on until a test resets it. A call that is out of range also uses up one of the
  // two.
  if (failReadAfter == 0) return false;
  if (failReadAfter > 0) --failReadAfter;
  // Widened to 64 bits before adding, so that an lba near the 32-bit limit cannot wrap round to a
  // small sector and pass the check.
  if (fd_ < 0 || uint64_t(lba) + count > sectorCount) return false;
  ++reads;
  sectorsRead += count;
  const size_t n = size_t(count) * 512;
  return ::pread(fd_, buffer, n, off_t(lba) * 512) == ssize_t(n);
}

bool ImageIo::Write(uint32_t lba, uint32_t count, const uint8_t* buffer) {
  if (failWriteAfter == 0) return false;
  if (failWriteAfter > 0) --failWriteAfter;
  if (fd_ < 0 || uint64_t(lba) + count > sectorCount) return false;
  // Counted before the transfer: a write refused above is not in the totals, but one that pwrite
  // fails is.
  ++writes;
  sectorsWritten += count;
  const size_t n = size_t(count) * 512;
  return ::pwrite(fd_, buffer, n, off_t(lba) * 512) == ssize_t(n);
}

int RunCommand(const std::string& command, std::string* output) {
  // The redirection comes last, so a command that already ends in >/dev/null has its stderr
  // discarded too and yields no output.
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (output != nullptr) *output = out;
  // -1 stands for a shell that could not be started or was ended by a signal; ordinary exit codes
  // are 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null") == 0 ||
         std::filesystem::exists("/usr/sbin/" + name) || std::filesystem::exists("/sbin/" + name);
}

namespace {
std::string BuildTmp() {
  const char* base = std::getenv("KESTRUM_BINARY_DIR");
  return base != nullptr ? std::string(base) + "/tmp" : std::string();
}
}  // namespace

TempDir::TempDir() : kestrum::testing::TempDir("exfat", BuildTmp()) {}

bool MakeExFat(const std::string& path, uint64_t bytes, uint32_t clusterBytes, const std::string& extra) {
  // Removed first because truncate keeps the contents of an existing file; a new one is all holes
  // and reads as zeros.
  std::filesystem::remove(path);
  if (RunCommand("truncate -s " + std::to_string(bytes) + " '" + path + "'") != 0) return false;
  std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.exfat ";
  if (clusterBytes != 0) cmd += "-c " + std::to_string(clusterBytes) + " ";
  // The path is quoted but extra is not, so extra may carry several options, such as "-L VOL1". A
  // path with a single quote in it would break the command.
  cmd += extra + " '" + path + "' >/dev/null";
  return RunCommand(cmd) == 0;
}

Mounted::Mounted(const std::string& path, uint32_t partitionStart) {
  io = std::make_unique<ImageIo>(path);
  uint8_t boot[512];
  // On this return volume and files stay null and error keeps its kIoError default, so callers
  // check ok() before using either.
  if (!io->Read(partitionStart, 1, boot)) return;
  volume = std::make_unique<ExFatVolume>(*io, partitionStart, boot);
  error = volume->Mount();
  files = std::make_unique<ExFatFiles>(*volume);
}

bool PutFile(ExFatFiles& files, const std::u16string& path, const std::vector<uint8_t>& data, size_t chunk) {
  auto f = files.CreateFile(path, kCreateAlways);
  if (!f) return false;
  // chunk must be above 0, as it is the step of the loop. With 1 MiB chunks, 2.5 MiB go out as 1,
  // 1 and 0.5 MiB; empty data makes an empty file without a single write.
  for (size_t at = 0; at < data.size(); at += chunk) {
    uint32_t n = uint32_t(std::min(chunk, data.size() - at));
    uint32_t written = 0;
    if (!files.WriteFile(f.get(), data.data() + at, n, &written) || written != n) {
      files.CloseHandle(std::move(f));
      return false;
    }
  }
  return files.CloseHandle(std::move(f));
}

bool GetFile(ExFatFiles& files, const std::u16string& path, std::vector<uint8_t>* data) {
  auto f = files.CreateFile(path, kOpenExisting);
  if (!f) return false;
  data->clear();
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  while (true) {
    uint32_t got = 0;
    if (!files.ReadFile(f.get(), buf.data(), uint32_t(buf.size()), &got)) {
      ok = false;
      break;
    }
    // A successful read of 0 bytes marks the end of the file. After a failed read, data keeps what
    // came before it.
    if (got == 0) break;
    data->insert(data->end(), buf.begin(), buf.begin() + got);
  }
  // CloseHandle stands left of && so that the handle is closed even when a read failed.
  return files.CloseHandle(std::move(f)) && ok;
}

// The same seed gives the same bytes, so tests rebuild the expected contents instead of keeping
// them.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// A reader of its own, sharing no code with the engine, so that the count does not repeat the
// engine's mistakes.
struct RawVolume {
  ImageIo& io;
  uint32_t part;
  // fat and heap are sectors of the whole image, partition start included. Clusters are numbered
  // from 2, so the last valid one is cc + 1.
  uint32_t spc = 1, bpc = 512, fat = 0, heap = 0, cc = 0, root = 0;
  std::vector<uint8_t> owners;  // per cluster: times owned

  std::vector<uint8_t> ReadCluster(uint32_t c) {
    // Zero-filled, so a cluster outside the image reads as zeros, which WalkDir takes for the end
    // of a directory.
    std::vector<uint8_t> b(bpc);
    io.Read(heap + (c - 2) * spc, spc, b.data());
    return b;
  }
  uint32_t FatEntry(uint32_t c) {
    uint8_t s[512];
    // Entries are 4 bytes, 128 to a sector: cluster 300 lies at byte 1200, in sector 2 of the
    // table at offset 176.
    io.Read(fat + c * 4 / 512, 1, s);
    return Get32(s + c * 4 % 512);
  }
  std::vector<uint32_t> Chain(uint32_t first, bool noFat, uint64_t length, bool unknownLength) {
    std::vector<uint32_t> out;
    if (first < 2 || first > cc + 1) return out;
    // Rounded up: 5000 bytes in 4096-byte clusters need 2.
    uint64_t n = (length + bpc - 1) / bpc;
    if (noFat) {
      for (uint64_t i = 0; i < n; ++i) out.push_back(uint32_t(first + i));
      return out;
    }
    uint32_t c = first;
    // A free entry (0) and the end marker (above cc + 1) both end the chain. The size bound stops
    // a chain that loops back on itself; its repeated clusters then count as owned more than once.
    while (c >= 2 && c <= cc + 1 && out.size() <= cc) {
      out.push_back(c);
      if (!unknownLength && out.size() >= n) break;
      c = FatEntry(c);
    }
    return out;
  }
  // Counts stop at 255, since wrapping to 0 would make a cluster look unowned. Numbers outside the
  // heap are skipped, which covers contiguous runs that Chain does not check.
  void Own(const std::vector<uint32_t>& cs) {
    for (uint32_t c : cs)
      if (c >= 2 && c <= cc + 1 && owners[c] < 255) ++owners[c];
  }
  void WalkDir(const std::vector<uint32_t>& clusters, int depth) {
    // The clusters are joined before parsing because an entry set may begin in one cluster and end
    // in the next.
    std::vector<uint8_t> d;
    for (uint32_t c : clusters) {
      auto b = ReadCluster(c);
      d.insert(d.end(), b.begin(), b.end());
    }
    for (size_t off = 0; off + 32 <= d.size(); off += 32) {
      const uint8_t* e = d.data() + off;
      if (e[0] == 0) break;
      if ((e[0] == 0x81 || e[0] == 0x82) && depth == 0) Own(Chain(Get32(e + 20), false, Get64(e + 24), false));
      // Deleted entries have the top bit of the type cleared (0x05), so they are passed over here
      // and own nothing.
      if (e[0] != 0x85 || off + 64 > d.size()) continue;
      const uint8_t* s = e + 32;
      if (s[0] != 0xC0) continue;
      // The length at offset 24 is the allocated one, not the valid length at offset 8, so
      // clusters reserved past the written data are counted too.
      auto cs = Chain(Get32(s + 20), s[1] & 2, Get64(s + 24), false);
      if (Get32(s + 20) == 0) cs.clear();
      Own(cs);
      // The depth limit ends the recursion when a damaged directory contains itself.
      if ((Get16(e + 4) & 0x10) && depth < 64 && !cs.empty()) WalkDir(cs, depth + 1);
      // Skips the secondary entries; the loop's own step passes the 0x85 entry. With e[1] = 2, off
      // moves on by 96 bytes in all.
      off += 32 * e[1];
    }
  }
};

}  // namespace

Accounting CountClusters(ImageIo& io, uint32_t partitionStart) {
  uint8_t boot[512];
  Accounting a;
  if (!io.Read(partitionStart, 1, boot)) return a;
  RawVolume v{io, partitionStart, 1, 512, 0, 0, 0, 0, {}};
  // The boot sector stores a power of two: 3 means 8 sectors, 4096 bytes.
  v.spc = 1u << boot[109];
  v.bpc = v.spc * 512;
  v.fat = partitionStart + Get32(boot + 80);
  v.heap = partitionStart + Get32(boot + 88);
  v.cc = Get32(boot + 92);
  v.root = Get32(boot + 96);
  v.owners.assign(size_t(v.cc) + 2, 0);
  // No directory entry records the root's length, so its chain is followed to the end marker.
  auto rootChain = v.Chain(v.root, false, 0, true);
  v.Own(rootChain);
  v.WalkDir(rootChain, 0);
  // The bitmap as stored, from the root's 0x81 entry.
  auto first = v.ReadCluster(v.root);
  std::vector<uint8_t> bitmap;
  for (size_t off = 0; off + 32 <= first.size(); off += 32) {
    if (first[off] == 0x81) {
      for (uint32_t c : v.Chain(Get32(&first[off] + 20), false, Get64(&first[off] + 24), false)) {
        auto b = v.ReadCluster(c);
        bitmap.insert(bitmap.end(), b.begin(), b.end());
      }
      break;
    }
  }
  for (uint32_t c = 2; c <= v.cc + 1; ++c) {
    const uint32_t bit = c - 2;
    // Cluster 13 is bit 11: byte 1, bit 3. Clusters past the end of the bitmap that was read count
    // as free.
    const bool used = bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
    a.usedInBitmap += used;
    a.owned += v.owners[c] > 0;
    a.ownedTwice += v.owners[c] > 1;
    // Checked apart from the totals, because one leaked cluster and one owned while free would
    // cancel out in usedInBitmap - owned.
    a.ownedButFree += v.owners[c] > 0 && !used;
  }
  return a;
}

}  // namespace kestrum::exfat::test

// ---- exfat-fuse as a second reader ----------------------------------------------------------

namespace kestrum::exfat::test {
namespace {

std::string FindDaemon() {
  for (const char* p : {"/usr/sbin/mount.exfat-fuse", "/sbin/mount.exfat-fuse", "/usr/bin/mount.exfat-fuse"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Digits of n into out (no allocation: this runs between fork and exec).
void PutNumber(char* out, int n) {
  char digits[12];
  int k = 0;
  // Digits come out lowest first and are copied back in reverse; the do loop makes 0 come out as
  // "0".
  do {
    digits[k++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0 && k < 11);
  while (k > 0) *out++ = digits[--k];
  *out = 0;
}

// Success also reaps the child, after which its pid must not be signalled or waited for again.
bool WaitExited(pid_t pid, int millis, int* status) {
  for (int waited = 0; waited <= millis; waited += 5) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    ::usleep(5000);
  }
  return false;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The daemon's own findings in its log (the FUSE debug trace around them is left out).
std::string DaemonErrors(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos) out += line + "\n";
  return out;
}

}  // namespace

FuseView ViewWithExFatFuse(const std::string& image, const std::string& scratch) {
  FuseView v;
  const std::string daemon = FindDaemon();
  // These checks come before anything is created, so a machine that cannot run the test gets only
  // a reason in why.
  if (::geteuid() != 0) v.why = "needs root for a loop device and a mount namespace";
  else if (daemon.empty()) v.why = "mount.exfat-fuse is missing";
  else if (::access("/dev/fuse", R_OK | W_OK) != 0) v.why = "/dev/fuse is missing";
  else if (::access("/dev/loop-control", R_OK | W_OK) != 0) v.why = "/dev/loop-control is missing";
  if (!v.why.empty()) return v;
  const std::string mnt = scratch + "/fuse-mnt";
  const std::string log = scratch + "/fuse-log";
  const std::string listed = scratch + "/fuse-listing";
  const std::string listErrors = scratch + "/fuse-errors";
  std::filesystem::create_directories(mnt);
  const int img = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (img < 0) {
    v.why = image + " cannot be opened";
    return v;
  }
  int report[2];
  // Close-on-exec lets the parent's read end with 0 bytes if the child exits before reporting,
  // once the parent has closed its own write end.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(img);
    v.why = "no pipe";
    return v;
  }
  const pid_t self = ::getpid();
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Between fork and exec only plain system calls: the test may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; this catches one that died
    // before it.
    if (::getppid() != self) ::_exit(120);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(121);
    // Without private propagation the daemon's mount could spread back to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
    const int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    char path[32] = "/dev/loop";
    int number = -1;
    // LOOP_CTL_GET_FREE reserves nothing: another process may take the device first, and then the
    // next attempt asks for a new number.
    for (int attempt = 0; attempt < 200 && number < 0; ++attempt) {
      const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
      if (n < 0) ::_exit(123);
      PutNumber(path + 9, n);
      // Not close-on-exec: the daemon holds the device as long as it runs, and with autoclear
      // the device lets go of the image on its last close.
      const int loop = ::open(path, O_RDWR);
      if (loop < 0) continue;
      struct loop_config config {};
      config.fd = static_cast<uint32_t>(img);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_READ_ONLY;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
        number = n;
        break;
      }
      ::close(loop);
    }
    if (number < 0) ::_exit(124);
    if (::write(report[1], &number, sizeof number) != sizeof number) ::_exit(125);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // -d keeps the daemon in the foreground, this process, so that it dies with the test.
    ::execl(daemon.c_str(), daemon.c_str(), "-d", "-o", "ro", path, mnt.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ::close(report[1]);
  ::close(img);
  v.ran = true;
  int number = -1;
  const bool attached = holder > 0 && ::read(report[0], &number, sizeof number) == sizeof number;
  ::close(report[0]);
  int status = 0;
  auto stop = [&] {
    // Also called when fork failed; kill with a pid of -1 would signal every process it may reach.
    if (holder <= 0) return;
    ::kill(holder, SIGTERM);
    if (!WaitExited(holder, 10000, &status)) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, &status, 0);
    }
    if (number < 0) return;
    // The device clears itself once its last holder is gone.
    const std::string state = "/sys/block/loop" + std::to_string(number) + "/loop";
    // Waits until the kernel has let go of the image, so that the caller can change or delete it.
    for (int waited = 0; waited < 60000 && std::filesystem::exists(state); waited += 10) ::usleep(10000);
  };
  if (!attached) {
    stop();
    v.ran = false;
    // The exit code names the step that failed, such as 121 for unshare or 124 for no device after
    // 200 attempts.
    v.why = "no loop device or mount namespace (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return v;
  }
  // Mounted once the namespace lists the mount point.
  const std::string mountinfo = "/proc/" + std::to_string(holder) + "/mountinfo";
  // The blanks match the mount point as a whole field, not as the start of a longer path.
  const std::string needle = " " + mnt + " ";
  for (int waited = 0; waited < 20000; waited += 5) {
    // The daemon is reaped here, so stop() must not signal its pid; only the wait for the loop
    // device is repeated.
    if (::waitpid(holder, &status, WNOHANG) == holder) {
      v.errors = "exfat-fuse did not mount the volume:\n" + DaemonErrors(Slurp(log));
      const std::string state = "/sys/block/loop" + std::to_string(number) + "/loop";
      for (int w = 0; w < 60000 && std::filesystem::exists(state); w += 10) ::usleep(10000);
      return v;
    }
    if (Slurp(mountinfo).find(needle) != std::string::npos) {
      v.mounted = true;
      break;
    }
    ::usleep(5000);
  }
  if (!v.mounted) {
    stop();
    v.errors = "exfat-fuse did not mount the volume within 20 seconds\n";
    return v;
  }
  const int ns = ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // Both passes run even if the first fails, and the exit status is 0 only if both succeed. The
  // second reads every file through the daemon.
  const std::string script =
      "find . -mindepth 1 -printf '%y %s %p\\n' > '" + listed + "' 2> '" + listErrors + "'; a=$?; "
      "find . -type f -exec md5sum -- {} + >> '" + listed + "' 2>> '" + listErrors + "'; b=$?; "
      "[ $a = 0 ] && [ $b = 0 ]";
  const pid_t lister = ns < 0 ? -1 : ::fork();
  if (lister == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // chdir has to follow setns: before it, the path leads to the empty directory in the host's
    // namespace.
    if (::getppid() != self || ::setns(ns, CLONE_NEWNS) != 0 || ::chdir(mnt.c_str()) != 0) ::_exit(120);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  // An open descriptor would keep the namespace and its mount alive after the children are gone.
  if (ns >= 0) ::close(ns);
  int listStatus = -1;
  if (lister > 0 && !WaitExited(lister, 120000, &listStatus)) {
    ::kill(lister, SIGKILL);
    ::waitpid(lister, &listStatus, 0);
    v.errors += "listing the volume through exfat-fuse did not end within 2 minutes\n";
  }
  stop();
  if (lister <= 0) v.errors += "the listing could not enter the mount namespace\n";
  else if (!WIFEXITED(listStatus) || WEXITSTATUS(listStatus) != 0)
    v.errors += "listing through exfat-fuse failed:\n" + Slurp(listErrors) + DaemonErrors(Slurp(log));
  std::istringstream in(Slurp(listed));
  std::string line;
  std::map<std::string, std::string> md5;
  while (std::getline(in, line)) {
    // An MD5 may also begin with d or f, so the blank in second place is what marks a listing
    // line. In "f 900 ./a/x" the second blank is at 5, and the path from 7 on is "/a/x".
    if (line.size() > 4 && line[1] == ' ' && (line[0] == 'd' || line[0] == 'f')) {
      const size_t space = line.find(' ', 2);
      const std::string size = line.substr(2, space - 2);
      const std::string path = line.substr(space + 2);  // "./x" -> "/x"
      v.entries[path] = line[0] == 'd' ? std::string("D") : "F " + size;
    } else if (line.size() > 36 && line[32] == ' ') {
      md5[line.substr(35)] = line.substr(0, 32);  // "<md5>  ./x" under "/x"
    }
  }
  // Joined last, because the sums follow the whole listing. A file without a sum gets an empty
  // one, so its entry ends in a blank.
  for (auto& [path, what] : v.entries)
    if (what[0] == 'F') what += " " + md5[path];
  return v;
}

}  // namespace kestrum::exfat::test
