/*
 * Mounts volume images through the engine, moves whole files in and out of them, and runs host
 * commands for comparison. A MountedVolume keeps the device beside the volume, because the engine
 * holds the device's context and calls back into it for sector transfers. File helpers report
 * failure by return value and close the handle on both paths.
 */
#include "tests/fs_fat/support/fs_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kestrum::testing {

MountedVolume MountImage(std::vector<uint8_t> image) {
  MountedVolume m;
  m.device = ImageSectorDevice::InMemory(std::move(image));
  m.volume = CFileSystem::OpenVolume(m.device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                     m.device->SectorCount(), &m.status);
  return m;
}

MountedVolume MountFile(const std::string& path) {
  MountedVolume m;
  m.device = ImageSectorDevice::OpenFile(path, true);
  // The status is still 0 on this return, so a caller has to test the device or volume pointer to
  // notice the failure.
  if (!m.device) return m;
  m.volume = CFileSystem::OpenVolume(m.device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                     m.device->SectorCount(), &m.status);
  return m;
}

MountedVolume Remount(MountedVolume& mounted) {
  // The image is taken after the handles are closed and the volume is destroyed, so whatever those
  // steps write back is part of the new mount.
  if (mounted.volume) mounted.volume->CloseAllHandles();
  mounted.volume.reset();
  return MountImage(mounted.device->Memory());
}

bool WriteWholeFile(CFileSystem* volume, const std::u16string& path, const std::vector<uint8_t>& data,
                    uint32_t disposition, uint32_t chunk, int flushFat) {
  FsFileHandle* file = volume->CreateFile(path, 0, 0, nullptr, disposition, 0, nullptr);
  if (file == InvalidFileHandle()) return false;
  bool ok = true;
  // With chunk 4 and 10 bytes the writes are 4, 4 and 2. Empty data skips the loop and leaves a
  // created file without content; chunk must not be 0, or the offset would stand still.
  for (size_t at = 0; at < data.size() && ok; at += chunk) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - at));
    uint32_t written = 0;
    ok = volume->WriteFile(file, data.data() + at, n, &written, nullptr, flushFat) && written == n;
  }
  // Closing comes before the status check so that an error during the close also counts.
  volume->CloseHandle(file);
  return ok && volume->Status() == kFsStatusOk;
}

bool ReadWholeFile(CFileSystem* volume, const std::u16string& path, std::vector<uint8_t>* data) {
  data->clear();
  FsFileHandle* file = volume->CreateFile(path, 0, 0, nullptr, kOpenExisting, 0, nullptr);
  if (file == InvalidFileHandle()) return false;
  std::vector<uint8_t> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    if (!volume->ReadFile(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    data->insert(data->end(), buffer.begin(), buffer.begin() + got);
  }
  volume->CloseHandle(file);
  return ok;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // Adding 1 keeps seed 0 away from the zero state, which the shifts and XORs below could not
  // leave.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit code and gives -1, like a failed popen.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kestrum::testing
