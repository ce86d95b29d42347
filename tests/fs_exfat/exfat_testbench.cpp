#include "tests/fs_exfat/exfat_testbench.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fs/exfat/exfat_format.h"

namespace kestrum::exfat::test {

ImageIo::ImageIo(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) sectorCount = uint64_t(st.st_size) / 512;
}

ImageIo::~ImageIo() {
  if (fd_ >= 0) ::close(fd_);
}

bool ImageIo::Read(uint32_t lba, uint32_t count, uint8_t* buffer) {
  if (failReadAfter == 0) return false;
  if (failReadAfter > 0) --failReadAfter;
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
  ++writes;
  sectorsWritten += count;
  const size_t n = size_t(count) * 512;
  return ::pwrite(fd_, buffer, n, off_t(lba) * 512) == ssize_t(n);
}

int RunCommand(const std::string& command, std::string* output) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (output != nullptr) *output = out;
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
  std::filesystem::remove(path);
  if (RunCommand("truncate -s " + std::to_string(bytes) + " '" + path + "'") != 0) return false;
  std::string cmd = "PATH=$PATH:/usr/sbin:/sbin mkfs.exfat ";
  if (clusterBytes != 0) cmd += "-c " + std::to_string(clusterBytes) + " ";
  cmd += extra + " '" + path + "' >/dev/null";
  return RunCommand(cmd) == 0;
}

Mounted::Mounted(const std::string& path, uint32_t partitionStart) {
  io = std::make_unique<ImageIo>(path);
  uint8_t boot[512];
  if (!io->Read(partitionStart, 1, boot)) return;
  volume = std::make_unique<ExFatVolume>(*io, partitionStart, boot);
  error = volume->Mount();
  files = std::make_unique<ExFatFiles>(*volume);
}

bool PutFile(ExFatFiles& files, const std::u16string& path, const std::vector<uint8_t>& data, size_t chunk) {
  auto f = files.CreateFile(path, kCreateAlways);
  if (!f) return false;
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
    if (got == 0) break;
    data->insert(data->end(), buf.begin(), buf.begin() + got);
  }
  return files.CloseHandle(std::move(f)) && ok;
}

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
  uint32_t spc = 1, bpc = 512, fat = 0, heap = 0, cc = 0, root = 0;
  std::vector<uint8_t> owners;  // per cluster: times owned

  std::vector<uint8_t> ReadCluster(uint32_t c) {
    std::vector<uint8_t> b(bpc);
    io.Read(heap + (c - 2) * spc, spc, b.data());
    return b;
  }
  uint32_t FatEntry(uint32_t c) {
    uint8_t s[512];
    io.Read(fat + c * 4 / 512, 1, s);
    return Get32(s + c * 4 % 512);
  }
  std::vector<uint32_t> Chain(uint32_t first, bool noFat, uint64_t length, bool unknownLength) {
    std::vector<uint32_t> out;
    if (first < 2 || first > cc + 1) return out;
    uint64_t n = (length + bpc - 1) / bpc;
    if (noFat) {
      for (uint64_t i = 0; i < n; ++i) out.push_back(uint32_t(first + i));
      return out;
    }
    uint32_t c = first;
    while (c >= 2 && c <= cc + 1 && out.size() <= cc) {
      out.push_back(c);
      if (!unknownLength && out.size() >= n) break;
      c = FatEntry(c);
    }
    return out;
  }
  void Own(const std::vector<uint32_t>& cs) {
    for (uint32_t c : cs)
      if (c >= 2 && c <= cc + 1 && owners[c] < 255) ++owners[c];
  }
  void WalkDir(const std::vector<uint32_t>& clusters, int depth) {
    std::vector<uint8_t> d;
    for (uint32_t c : clusters) {
      auto b = ReadCluster(c);
      d.insert(d.end(), b.begin(), b.end());
    }
    for (size_t off = 0; off + 32 <= d.size(); off += 32) {
      const uint8_t* e = d.data() + off;
      if (e[0] == 0) break;
      if ((e[0] == 0x81 || e[0] == 0x82) && depth == 0) Own(Chain(Get32(e + 20), false, Get64(e + 24), false));
      if (e[0] != 0x85 || off + 64 > d.size()) continue;
      const uint8_t* s = e + 32;
      if (s[0] != 0xC0) continue;
      auto cs = Chain(Get32(s + 20), s[1] & 2, Get64(s + 24), false);
      if (Get32(s + 20) == 0) cs.clear();
      Own(cs);
      if ((Get16(e + 4) & 0x10) && depth < 64 && !cs.empty()) WalkDir(cs, depth + 1);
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
  v.spc = 1u << boot[109];
  v.bpc = v.spc * 512;
  v.fat = partitionStart + Get32(boot + 80);
  v.heap = partitionStart + Get32(boot + 88);
  v.cc = Get32(boot + 92);
  v.root = Get32(boot + 96);
  v.owners.assign(size_t(v.cc) + 2, 0);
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
    const bool used = bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
    a.usedInBitmap += used;
    a.owned += v.owners[c] > 0;
    a.ownedTwice += v.owners[c] > 1;
    a.ownedButFree += v.owners[c] > 0 && !used;
  }
  return a;
}

}  // namespace kestrum::exfat::test
