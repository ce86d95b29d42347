#include "worker/i2c_object.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "device/storage.h"
#include "device/transport.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "worker/host_volume.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

namespace {

constexpr uint32_t kStrDetectCapacity = 3010;
constexpr uint32_t kStrNotFormatted = 3011;
constexpr uint32_t kStrUsedMbMb = 3012;
constexpr uint32_t kStrUsedKbMb = 3013;
constexpr uint32_t kStrUsedGbGb = 3014;
constexpr uint32_t kStrUsedMbGb = 3015;
constexpr uint32_t kStrUsedKbGb = 3016;
constexpr std::size_t kDeviceInfoChars = 520;

// A field of the comma-separated line: no separators, no control characters; other text
// (Chinese product names too) stays.
std::string FieldText(std::string_view text, std::size_t maxChars = 64) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++chars > maxChars) break;
    if (c < 0x20 || c == 0x7F || c == ',')
      out.push_back('_');
    else
      out.push_back(static_cast<char>(c));
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The string table's printf formats take these arguments (the same in every language).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename A, typename B>
std::string FormatRes(uint32_t id, A a, B b) {
  const std::string format = LoadResString(id);
  char buffer[260];
  std::snprintf(buffer, sizeof buffer, format.c_str(), a, b);
  return buffer;
}
#pragma GCC diagnostic pop

}  // namespace

CI2CObject::CI2CObject(std::string devicePath, HWND notifyWindow, bool useLibusb,
                       std::shared_ptr<const I2CWorkerEnv> env)
    : CEnObjectBase(std::move(devicePath), notifyWindow),
      useLibusb_(useLibusb),
      env_(env ? std::move(env) : std::make_shared<I2CWorkerEnv>()),
      settings_(WorkerSettings::Instance().Snapshot()) {
  resultCellColors.fill(kColorKeep);
  resultCellColors2.fill(kColorKeep);
  SetStationFolder(env_->stationFolder);
  SetSystemRoots(env_->roots);
  sectorIo_.read = [this](uint32_t lba, uint32_t count, std::span<uint8_t> buffer) {
    lastSectorRead_ = {true, lba, count};
    return channel_ ? channel_->VendorReadSectors(lba, count, buffer) : 0;
  };
  sectorIo_.write = [this](uint32_t lba, uint32_t count, std::span<const uint8_t> buffer) {
    return channel_ ? channel_->VendorWriteSectors(lba, count, buffer) : 0;
  };
}

CI2CObject::~CI2CObject() {
  // The volume first: it may still flush through the channel.
  volume_.reset();
  channel_.reset();
  transport_.reset();
}

void CI2CObject::BeginCommand() {
  deviceLock_.lock();
  if (commandDepth_++ == 0) {
    settings_ = WorkerSettings::Instance().Snapshot();
    if (channel_) channel_->SetCommandTimeoutSec(settings_->commandTimeoutSec);
  }
}

void CI2CObject::EndCommand() {
  --commandDepth_;
  deviceLock_.unlock();
}

int CI2CObject::SaveCommandState() { return commandDepth_; }

void CI2CObject::RestoreCommandState(int depth) {
  while (commandDepth_ > depth) {
    --commandDepth_;
    deviceLock_.unlock();
  }
  // A sequence cut off in the middle leaves the controller in its session.
  if (channel_) channel_->EndVendorSession();
}

int32_t CI2CObject::Open() {
  BeginCommand();
  struct End {
    CI2CObject* self;
    ~End() { self->EndCommand(); }
  } end{this};
  const std::string path = GetDevicePath();
  if (path.empty()) return 0;
  if (useLibusb_) {
    if (env_->openBulkOnly) transport_ = env_->openBulkOnly(path);
  } else if (env_->nodeOpener) {
    if (auto device = device::ReadStorageDevice(env_->roots, path))
      transport_ = device::OpenStorageDevice(*device, *env_->nodeOpener);
  }
  if (!transport_) return 0;
  channel_ = std::make_unique<VendorChannel>(*transport_);
  channel_->SetStationFolder(StationFolder());
  channel_->SetCommandTimeoutSec(settings_->commandTimeoutSec);
  channel_->SetLog([this](const std::string& line) { AppendLog(line); });

  std::vector<uint8_t> info(vendor::kInfoDetectLength);
  if (channel_->ReadControllerInfo(vendor::kInfoArgDetect, info) != 1) {
    modelName = "Other";
    return 0;
  }
  const ControllerIdentity id = IdentifyController(info);
  if (!id.recognised) {
    controllerFamily = vendor::kFamilyNone;
    modelName = "Other";
    return 0;
  }
  if (id.capacityTest) {
    uint32_t last = 0, block = 0;
    if (channel_->ReadCapacity10(&last, &block) < 0 || last == 0xFFFFFFFF) return -1;
  }
  controllerFamily = id.family;
  modelName = id.model;
  channel_->SetFamily(id.family);
  // The sector size is known before the first refresh reads sector 0 (a CD-ROM slot shown as
  // LUN 0 answers only in 2048-byte sectors), whichever of refresh and LUN list comes first.
  channel_->ProbeSectorSize();
  return 1;
}

int32_t CI2CObject::IsCdromLun() {
  if (!channel_) return 0;
  std::vector<uint8_t> sector(SectorSize());
  if (!channel_->VendorReadSectors(0, 1, sector)) return 0;
  std::array<uint8_t, vendor::kRegisterReadLength> table{};
  const uint16_t reg = vendor::RegistersForFamily(controllerFamily).lunTable;
  // Only a table the drive answered whole tells a CD-ROM slot from a disk.
  if (channel_->ReadCheckedRegister(reg, vendor::kLunTableLength, table) < 0) return 0;
  uint32_t sectors = 0;
  if (FindCdromLun0(std::span<const uint8_t>(table.data(), vendor::kLunTableLength), &sectors) != 1)
    return 0;
  capacitySectors = sectors;
  return 1;
}

int32_t CI2CObject::WaitReady() {
  volume_.reset();
  if (IsCdromLun() == 1) return 0;
  if (!env_->openVolume) return -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Not cut by Stop: after a volume write the item still restores what it lifted (the write
    // protection) once the volume opens, and the tries are bounded. A drive that is gone has
    // nothing to open.
    const device::CommandCancel* gone = device::CommandScope::Current();
    if (gone && gone->Cancelled()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(env_->readyRetryDelayMs));
    if ((volume_ = env_->openVolume(sectorIo_))) return 0;
  }
  return -1;
}

int32_t CI2CObject::GetVolumeFileSystem(uint8_t, uint8_t) {
  // A read-only host mount is still readable, so the write-protection lift of a refused volume
  // query has nothing to do here.
  if (volume_) return 0;
  const uint8_t letter = FindDriveLetter();
  StoreDriveLetter(letter);
  const auto host = HostVolumeForLetter(Roots(), GetDevicePath(), letter);
  return host && IsNtfsMount(host->fsType) ? 1 : 0;
}

int32_t CI2CObject::CheckReady() {
  if (!channel_) return 0;
  if (IsCdromLun() != 1) {
    uint32_t last = 0, block = 0;
    if (channel_->ReadCapacity10(&last, &block) < 0 || last == 0xFFFFFFFF) return 0;
  }
  if (WaitReady() == 0) return 1;
  return GetVolumeFileSystem(0, 0) != 0 ? 1 : 0;
}

std::string CI2CObject::GetUsageText() {
  uint64_t total = 0, freeSectors = 0;
  const bool cdrom = IsCdromLun() == 1;
  if (cdrom) {
    total = capacitySectors;
  } else {
    FreeSpace fs;
    bool ok = false;
    if (GetVolumeFileSystem(0, 0) != 0) {
      if (auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter()))
        ok = HostDiskFreeSpace(host->mountPoint, &fs);
    } else if (volume_) {
      ok = volume_->GetDiskFreeSpace(&fs.sectorsPerCluster, &fs.bytesPerSector, &fs.freeClusters,
                                     &fs.totalClusters) != 0;
    }
    if (!ok) {
      noVolume = 1;
      return LoadResString(kStrNotFormatted);
    }
    total = uint64_t{fs.totalClusters} * fs.sectorsPerCluster;
    freeSectors = uint64_t{fs.freeClusters} * fs.sectorsPerCluster;
    capacitySectors = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
  }
  const long long totalMb = static_cast<long long>(total / 2048);
  const long long usedKb = static_cast<long long>((total - (freeSectors > total ? total : freeSectors)) / 2);
  std::string text;
  if (Settings().capUnitGb == 0) {
    text = usedKb >= 1024 ? FormatRes(kStrUsedMbMb, usedKb / 1024, totalMb)
                          : FormatRes(kStrUsedKbMb, usedKb, totalMb);
  } else if (usedKb >= 1048576) {
    text = FormatRes(kStrUsedGbGb, usedKb / 1048576.0, totalMb / 1024.0);
  } else if (usedKb >= 1024) {
    text = FormatRes(kStrUsedMbGb, usedKb / 1024, totalMb / 1024.0);
  } else {
    text = FormatRes(kStrUsedKbGb, usedKb, totalMb / 1024.0);
  }
  if (cdrom) text += "[CD_ROM]";
  return text;
}

bool CI2CObject::GetDeviceInfo(std::string* line, const std::string* usage) {
  if (!channel_) return false;
  ParamBlock block;
  if (ReadParamBlockInSequence(*channel_, block) < 0) return false;
  const auto strings = ReadParamBlockStrings(block);
  if (!strings) return false;
  std::string flashId = "000000000000";
  if (modelName == "Wisp") {
    std::array<uint8_t, vendor::kFlashIdLength> answer{};
    if (channel_->ReadFlashId(answer) < 0) return false;
    flashId = FlashIdText(answer);
  }
  std::string label = "--", fsName = "--";
  if (GetVolumeFileSystem(0, 0) != 0) {
    fsName = "NTFS";
    // The host's NTFS drivers give no label: it is read from the volume itself.
    if (auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter())) {
      const uint64_t sector = SectorSize();
      const ByteReader read = [&](uint64_t offset, uint32_t length, uint8_t* out) {
        const uint64_t first = offset / sector, end = (offset + length + sector - 1) / sector;
        if (end - first > 256 || end > 0xFFFFFFFFull) return false;
        std::vector<uint8_t> buffer(static_cast<std::size_t>((end - first) * sector));
        if (sectorIo_.read(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first), buffer) != 1)
          return false;
        std::memcpy(out, buffer.data() + (offset - first * sector), length);
        return true;
      };
      if (const auto l = ReadNtfsLabel(read, host->startSector * 512); l && !FieldText(*l).empty())
        label = FieldText(*l);
    }
  } else if (volume_) {
    std::string l, n;
    if (volume_->GetVolumeInformation(&l, &n)) {
      if (!FieldText(l).empty()) label = FieldText(l);
      if (!FieldText(n).empty()) fsName = FieldText(n);
    }
  }
  const std::string used = usage ? *usage : GetUsageText();
  const auto slash = used.find('/');
  // A refused VID/PID read is a failed step like the others, not an empty field.
  uint16_t vid = 0, pid = 0;
  if (channel_->ReadVidPid(&vid, &pid) < 0) return false;
  char vidPid[16];
  std::snprintf(vidPid, sizeof vidPid, "%04X %04X", vid, pid);
  std::string drive = "--";
  if (auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter()))
    drive = FieldText(host->mountPoint, 200);

  const std::string fields[14] = {
      drive,
      label,
      slash == std::string::npos ? std::string() : used.substr(slash + 1),
      slash == std::string::npos ? used : used.substr(0, slash),
      fsName,
      vidPid,
      FieldText(strings->serial.value_or("")),
      FieldText(AnsiStringToWide(strings->scsiVendor), 16),
      FieldText(AnsiStringToWide(strings->scsiProduct), 32),
      FieldText(strings->usbVendor.value_or("")),
      FieldText(strings->usbProduct.value_or("")),
      modelName,
      flashId,
      strings->firmware.empty() ? "--" : strings->firmware,
  };
  std::string out;
  for (const auto& f : fields) out += "," + f;
  // The row takes at most 519 characters of the line.
  const std::u16string wide = CutToField(Utf8ToUtf16(out), kDeviceInfoChars);
  *line = Utf16ToUtf8(wide);
  return true;
}

int32_t CI2CObject::BinIndexForCapacity(const SettingsRecord& settings, uint32_t sectors) {
  const uint32_t mb = sectors / 2048;
  for (int32_t i = 0; i < static_cast<int32_t>(kBinCount); ++i) {
    const uint32_t min = settings.bins[i].minCapacityMb;
    if (min <= mb) return min == 0 ? -1 : i;
  }
  return -1;
}

void CI2CObject::RefreshBody() {
  const SettingsRecord& s = Settings();
  if (controllerFamily == vendor::kFamilyNone) {
    PostRow("Unknow Flash", modelName.c_str(), kColorRed, kColorKeep);
    return;
  }
  PostRow("!refresh", nullptr, kColorKeep, kColorKeep);
  PostRow(LoadResString(kStrDetectCapacity).c_str(), nullptr, kColorKeep, kColorKeep);
  if (CheckReady() == 0) {
    noVolume = 1;
    PostRow("!refresh", nullptr, kColorKeep, kColorKeep);
    PostRow(LoadResString(kStrNotFormatted).c_str(), modelName.c_str(), kColorRed, kColorKeep);
    return;
  }
  const std::string usage = GetUsageText();
  if (noVolume) {
    PostRow(usage.c_str(), modelName.c_str(), kColorRed, kColorKeep);
    return;
  }
  std::string info;
  const bool wanted = s.uiShowId != 0 || s.adminPasswordHash[0] == 0;
  // A line that was asked for and could not be read (a refused command, a drive pulled out) makes
  // the row red rather than leave a usage text that looks fine.
  const bool failed = wanted && !GetDeviceInfo(&info, &usage);
  if (info.empty()) PostRow("!clear", nullptr, kColorKeep, kColorKeep);
  if (failed) {
    PostRow(usage.c_str(), info.c_str(), kColorRed, kColorKeep);
    return;
  }
  const int32_t bin = BinIndexForCapacity(s, capacitySectors);
  const int32_t color = bin < 0 ? 0 : static_cast<int32_t>(s.bins[bin].color);
  switch (s.binColorMode) {
    case 0:
      PostRow(usage.c_str(), info.c_str(), 0, kColorKeep);
      break;
    case 1:
      PostRow(usage.c_str(), info.c_str(), color, kColorKeep);
      break;
    case 2:
      PostRow(usage.c_str(), info.c_str(), 0, bin < 0 ? kColorKeep : color);
      break;
    default:
      break;
  }
}

int32_t CI2CObject::Refresh() {
  BeginCommand();
  Guarded([this] { RefreshBody(); });
  noVolume = 0;
  SetStop(0);
  EndCommand();
  return 0;
}

int32_t CI2CObject::ReadSlotsMb(uint32_t* mb) {
  if (!channel_) return -1;
  ParamBlock block;
  if (ReadParamBlockInSequence(*channel_, block) < 0) return -1;
  uint32_t sum = 0;
  for (int slot = 0; slot < 4; ++slot) sum += block.SlotSize(slot);
  *mb = sum / 2048;
  capacityMbCache_.store(*mb);
  return 0;
}

uint32_t CI2CObject::GetTotalCapacityMb() {
  // The caller is the user-interface thread: a busy worker is not waited for.
  if (!deviceLock_.try_lock()) return capacityMbCache_.load();
  BeginCommand();
  uint32_t mb = 0;
  const int32_t r = ReadSlotsMb(&mb);
  EndCommand();
  deviceLock_.unlock();
  return r < 0 ? 0xFFFFFFFFu : mb;
}

int32_t CI2CObject::SendUsbInfo() {
  BeginCommand();
  struct End {
    CI2CObject* self;
    ~End() { self->EndCommand(); }
  } end{this};
  if (!channel_ || channel_->ProbeSectorSize() < 0) return -1;
  ParamBlock block;
  if (ReadParamBlockInSequence(*channel_, block) < 0) return -1;
  uint32_t sum = 0;
  for (int slot = 0; slot < 4; ++slot) sum += block.SlotSize(slot);
  capacityMbCache_.store(sum / 2048);
  const uint8_t n = block.LunCount();
  if (n > 4) return -1;
  std::array<uint8_t, kUsbInfoBytes> payload{};
  for (uint8_t i = 0; i < n; ++i) payload[2 * i] = static_cast<uint8_t>(i + 1);  // UTF-16LE
  PostData(payload.data(), "!usbinfo", 0, 0);
  return 0;
}

int32_t CI2CObject::LoadSettings() {
  return WorkerSettings::Instance().LoadSettingsFile() ? 0 : -1;
}

int32_t CI2CObject::GetUsbProperty(char16_t* buffer, int32_t capacityBytes) {
  if (!useLibusb_ || !buffer || capacityBytes < 2) return 0;
  // The port locking keys a factory-driver drive on its USB port path (the kernel name), which
  // the topology knows it by; the device path is its libusb name ("001/005").
  std::string name = device::UsbKernelNameFromLibusbName(env_->roots, GetDevicePath())
                         .value_or(device::sysfs::BaseName(GetDevicePath()));
  WriteFixedTextUtf8(buffer, static_cast<std::size_t>(capacityBytes) / 2, name);
  return 1;
}

int32_t CI2CObject::GetErrorCode() {
  int32_t sum = 0;
  for (uint8_t b : errorBytes) sum += b;
  // A pass leaves one bit of each check's pair (VID 04/40, label 08/80, SCSI 02/20, USB 01/10)
  // or none at all; a failed run that would look like that reports 0x80, which no pass gives.
  const auto passShaped = [](uint32_t c) {
    if (c == 0) return true;
    for (uint32_t lo : {0x04u, 0x08u, 0x02u, 0x01u})
      if (((c & lo) != 0) == ((c & (lo << 4)) != 0)) return false;
    return true;
  };
  if (runFailed && passShaped(static_cast<uint32_t>(sum) & 0xFF)) return 0x80;
  return sum;
}

}  // namespace kestrum
