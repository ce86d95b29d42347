// Simulated drives with real volumes: the item station of tests/worker_items, its drives formatted by
// the station's own formatter through vendor sector commands (so a fake-capacity drive gets the
// volume its lie asks for), and workers whose own volume is the volume engine. Shared by the file
// item, H2 and retry tests and the H2 benchmark; set-up failures throw.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "device/storage.h"
#include "fs/format/format.h"
#include "sim_station.h"
#include "worker/engine_volume.h"
#include "worker/protocol/vendor.h"

namespace kestrum::testing {

// A vendor channel of its own onto a plugged drive: what the station's formatter writes through.
class DriveChannel {
 public:
  DriveChannel(ItemStation& station, const std::string& key, int family) {
    const auto dev = device::ReadStorageDevice(station.Bus().Roots(), key);
    if (!dev) throw std::runtime_error("drive not found on the bus");
    transport_ = device::OpenStorageDevice(*dev, station.Bus().Opener());
    if (!transport_) throw std::runtime_error("drive cannot be opened");
    channel_ = std::make_unique<VendorChannel>(*transport_, family);
  }
  VendorChannel& Channel() { return *channel_; }
  SectorAccess Access() { return {reinterpret_cast<uintptr_t>(channel_.get()), &Read, &Write}; }

 private:
  static int Read(uintptr_t c, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    return reinterpret_cast<VendorChannel*>(c)->VendorReadSectors(lba, count, std::span<uint8_t>(buffer, bytes));
  }
  static int Write(uintptr_t c, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    return reinterpret_cast<VendorChannel*>(c)->VendorWriteSectors(lba, count,
                                                                   std::span<const uint8_t>(buffer, bytes));
  }
  std::unique_ptr<device::Transport> transport_;
  std::unique_ptr<VendorChannel> channel_;
};

class VolumeStation {
 public:
  VolumeStation() {
    auto env = std::make_shared<I2CWorkerEnv>(*station_.Env());
    env->openVolume = MakeEngineVolumeOpener();
    env_ = env;
  }
  ItemStation& Station() { return station_; }
  std::shared_ptr<const I2CWorkerEnv> Env() const { return env_; }
  const std::string& Folder() const { return station_.Folder(); }
  void UseSettings(const SettingsRecord& r) { station_.UseSettings(r); }

  // Plugs a drive and formats it ("FAT32", "exFAT", ... ; empty leaves it blank).
  ItemStation::Drive& Plug(const sim::DriveDescription& d, const std::u16string& fs = u"FAT32") {
    ItemStation::Drive& drive = station_.Plug(d, false);
    if (!fs.empty()) {
      DriveChannel ch(station_, drive.key, sim::FamilyOf(d.model));
      FormatFailure why = FormatFailure::kNone;
      if (FormatRawDevice(ch.Access(), fs, u"KESTRUM", d.capacitySectors, 0, 1, 1, &why) != 1)
        throw std::runtime_error("the drive could not be formatted: " + std::to_string(static_cast<int>(why)));
    }
    return drive;
  }

  std::unique_ptr<CI2CObject> Worker(int i, HWND window) {
    auto w = std::make_unique<CI2CObject>(station_.At(i).key, window, false, env_);
    w->SetIndex(i);
    return w;
  }

 private:
  ItemStation station_;
  std::shared_ptr<const I2CWorkerEnv> env_;
};

// Runs the items of the current settings once on a worker and collects its rows.
inline RunOutcome RunWorker(CI2CObject& worker, RowRecorder& recorder, int port) {
  RunOutcome out;
  const size_t before = recorder.Rows(port).size();
  out.result = worker.Run();
  const auto all = recorder.Rows(port);
  out.rows.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const Row& r : out.rows) {
    if (r.command == "!success" || r.command == "!fail") {
      out.verdict = r.command;
      out.code = r.status;
    }
  }
  out.log = Utf16ToUtf8(worker.LogSnapshot());
  return out;
}

// Runs a program with arguments; its exit status (-1 when it could not run).
inline int RunProgram(const std::vector<std::string>& argv, bool quiet = true) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An NTFS volume made by mkntfs on a drive's image and mounted with ntfs-3g, entered in the
// simulated mountinfo as the drive's partition 1: the host road of that drive.
class NtfsMount {
 public:
  // Empty reason: mounted. Otherwise why the host road cannot be set up here.
  std::string Mount(ItemStation& station, const ItemStation::Drive& drive, const std::string& number = "259:41") {
    if (::geteuid() != 0) return "mounting needs root";
    if (RunProgram({"sh", "-c", "command -v mkntfs && command -v ntfs-3g"}) != 0) return "mkntfs or ntfs-3g missing";
    const std::string image = station.Bus().Target(drive.id)->GetMedium()->Path();
    if (RunProgram({"mkntfs", "-F", "-Q", "-q", "-L", "KESTRUM", image}) != 0) return "mkntfs failed";
    dir_ = station.Folder() + "ntfs-" + std::to_string(drive.id) + "/";
    std::filesystem::create_directories(dir_);
    if (RunProgram({"ntfs-3g", "-o", "rw", image, dir_}) != 0) return "ntfs-3g could not mount (FUSE)";
    mounted_ = true;
    const auto dev = device::ReadStorageDevice(station.Bus().Roots(), drive.key);
    if (!dev || dev->blockName.empty()) return "the drive has no block node";
    station.Bus().Tree().AddPartition(drive.key, dev->blockName, dev->blockName + "1", number);
    station.Bus().Tree().AddMount(number, dir_.substr(0, dir_.size() - 1), "fuseblk", "/dev/" + dev->blockName + "1");
    return {};
  }
  ~NtfsMount() { Unmount(); }
  void Unmount() {
    if (!mounted_) return;
    mounted_ = false;
    if (::umount2(dir_.c_str(), 0) != 0) RunProgram({"fusermount", "-u", dir_});
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace kestrum::testing
