// CI2CObject: the worker of one attached drive. It opens the device, recognises the controller,
// fills the port row (usage and capacity, bin colour, device-information line), answers the
// capacity query and sends the LUN list; the test items and image creation build on it.
//
// One device is driven by one thread at a time: every command (and the capacity query and the
// LUN list, which come from other threads) holds the worker's device lock for its whole length,
// so vendor sequences never interleave. The capacity query does not wait for a busy worker: it
// answers from the value the worker last read. Each command works on one fixed copy of the
// workers' settings, taken when it starts.
//
// A drive's files go through a host mount only when the system has an NTFS volume of this very
// device mounted and the worker holds no volume of its own; everything else goes through the
// worker's own volume engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/sysfs.h"
#include "device/transport.h"
#include "fs/format/ntfs_format.h"
#include "settings/record.h"
#include "worker/en_object_base.h"
#include "worker/own_volume.h"
#include "worker/protocol/vendor.h"

namespace kestrum {

class H2Road;

// Each worker made in this process gets the next number: with its slot it names the worker in
// log tokens, and a later worker on the same slot never has the same one.
inline uint32_t NextWorkerGeneration() {
  static std::atomic<uint32_t> next{0};
  return ++next;
}

// What the factory gives every worker it makes.
struct I2CWorkerEnv {
  device::SystemRoots roots;
  // Opens a storage node (mass-storage mode); must outlive the workers.
  device::NodeOpener* nodeOpener = nullptr;
  // Opens a drive held by the factory driver, by its device path (factory-driver mode).
  std::function<std::unique_ptr<device::Transport>(const std::string& path)> openBulkOnly;
  // The volume engine; empty: no own volume (only NTFS host mounts are readable).
  OwnVolumeOpener openVolume;
  std::string stationFolder;          // empty: GetAppFolder()
  uint32_t readyRetryDelayMs = 200;   // the pause before each attempt to open the own volume
  // NTFS format of the drive's volume node (first partition, else the whole disk); empty: mkntfs
  // through FormatWithFmifs with ntfsOptions. true when formatted.
  std::function<bool(const std::u16string& label, const std::string& node, std::string* log)> formatNtfs;
  NtfsFormatOptions ntfsOptions;
  // Has the kernel drop its view of the drive after raw writes; empty: RescanDrive.
  std::function<void(const std::string& devicePath)> rescanDrive;
};

struct PartitionDescriptor;
class ParamBlock;
class OwnerFile;

class CI2CObject : public CEnObjectBase {
 public:
  CI2CObject(std::string devicePath, HWND notifyWindow, bool useLibusb,
             std::shared_ptr<const I2CWorkerEnv> env);
  ~CI2CObject() override;

  int32_t CheckReady() override;
  int32_t Refresh() override;
  int32_t CreateImage(const CreateImageRequest* request) override;
  int32_t Open() override;
  int32_t LoadSettings() override;
  int32_t GetUsbProperty(char16_t* buffer, int32_t capacityBytes) override;
  int32_t RunItems() override;
  int32_t GetErrorCode() override;

  // The usage and capacity text; sets capacitySectors and noVolume.
  std::string GetUsageText();
  // The device-information line ("," and 14 fields); false (line untouched) when the device is
  // not open or a vendor step failed. usage: the usage text when the caller has it already.
  bool GetDeviceInfo(std::string* line, const std::string* usage = nullptr);
  // Total size of the drive's slots in MB, or 0xFFFFFFFF. Does not wait for a busy worker.
  uint32_t GetTotalCapacityMb();
  // Sends "!usbinfo" with the LUN list: 0, or -1 when a read failed or there are more than 4.
  int32_t SendUsbInfo();
  static int32_t BinIndexForCapacity(const SettingsRecord& settings, uint32_t sectors);
  int32_t IsCdromLun();
  int32_t WaitReady();
  // 1 when the device's own host mount holds NTFS and no own volume is open, else 0.
  int32_t GetVolumeFileSystem(uint8_t lun, uint8_t restoreValue);

  // The settings copy of the running command (the current copy outside commands).
  const SettingsRecord& Settings() const { return *settings_; }
  VendorChannel* Channel() { return channel_.get(); }
  OwnVolume* Volume() { return volume_.get(); }
  bool UsesLibusb() const { return useLibusb_; }

  // ---- Test items (item_run.cpp, items/*.cpp) ----
  // One item of the run: 0 pass / -1 fail (modify), 1 pass / -1 fail (verify).
  int32_t RunModifyItem(uint16_t id, int32_t* h2flag);
  int32_t RunVerifyItem(uint16_t id);
  // 0 pass, -1 total capacity out of range or unreadable, -2 used space different.
  int32_t CheckCapacity();
  // 0 written / fits the rule, -1 otherwise.
  int32_t ModifySerialNumber();
  int32_t VerifySerialNumber();
  // The operations of the items that come with their own work; each 0 or above on success.
  int32_t FormatDisk();
  int32_t CopyFiles(const std::string& sourcePath);
  int32_t VerifyFiles(const std::string& sourcePath);
  int32_t DeleteHostTree(const std::string& root);
  int32_t DeleteFiles();   // the Delete files item after its write-protect check
  int32_t SetHostVolumeLabel(const std::string& root, const std::string& label);
  int32_t RunH2Test(int32_t fileSystem);
  int32_t UpdatePartitions();
  int32_t VerifyPartitions();
  int32_t WriteImageData(bool verify);
  int32_t VerifyImageData();
  // Writes an image file to the LUN shown now (raw: a CD-ROM image without header), then reads it
  // back when verify is set. 0 written (and verified); kImageNotVerified written whole, but a Stop
  // skipped or ended the read-back; -1 not written, or the read-back found a difference.
  static constexpr int32_t kImageNotVerified = 1;
  int32_t WriteAndVerifyImage(const std::string& path, uint32_t lunSectors, bool raw, bool verify);
  // Compares a headed image file with the LUN shown now. 0 / -1.
  int32_t VerifyImage(const std::string& path, uint32_t lunSectors);
  // LUN 0's capacity in sectors from the controller's register. 0 / -1.
  int32_t ReadLun0Capacity(uint32_t* sectors);
  // The partition writers' steps (items/format.cpp, items/partition.cpp): format or image one LUN
  // (shown as LUN 0 by SelectLun), fill it from folder when given, then set LUN lun's protection.
  int32_t FormatLun(const std::string& label, uint32_t lun, uint32_t sectors, uint32_t fsIndex, int layout,
                    const std::string* folder, bool writeProtect, bool verify);
  // Copies folder onto the LUN's volume (then verifies it when asked). False on a failure; a
  // stop instead marks the layout stopped and lets the layout go on.
  bool FillLun(const std::string& folder, bool verify);
  int32_t WriteLunImage(uint32_t lun, const std::string& path, uint32_t sectors, const std::string* folder,
                        bool writeProtect, bool verify, bool raw);
  int32_t RunMachineTest();
  int32_t MakeBastionDisk();
  int32_t WriteBastionPasswords();   // nonzero on success
  int32_t RunTestRetryItem();
  // One retry search (items/retry.cpp): 1 found or applied, -1 failed.
  int32_t RunRetryTest(int32_t fromFile, int32_t fileNumber, int32_t sector);
  // Reads sector `sector` of test file n through the own volume and takes the device sector that
  // holds it as retrySectorAddress: 1 done, 0 failed.
  int32_t ReadH2Sector(uint32_t fileNumber, uint32_t sector, std::span<uint8_t, 512> out);

  std::string HostVolumeRoot();   // mount point of the device's host volume, or ""

  // Test-only: what RunItems runs instead of the items (fault injection into a run).
  void SetRunItemsHookForTest(std::function<int32_t(CI2CObject&)> hook) { runHook_ = std::move(hook); }

  // Fields the items use.
  int32_t noVolume = 0;
  uint32_t capacitySectors = 0;
  std::string modelName = "Other";
  std::string h2WriteSummary, h2ReadSummary, lastVerifyError;
  int32_t verifyFailed = 0, h2ErrorSeen = 0, h2ErrorCount = 0;
  int32_t controllerFamily = vendor::kFamilyNone;
  std::array<int32_t, kResultColumns> resultCellColors{};
  std::array<int32_t, kResultColumns> resultCellColors2{};
  uint32_t machineWordCount = 0;
  std::array<uint8_t, 8> errorBytes{};
  uint32_t retrySectorAddress = 0;
  const uint32_t workerGeneration = NextWorkerGeneration();
  int32_t h2DetailLines = 0;   // detail lines of the current H2 test
  // Slot and generation as 8 hexadecimal digits: the worker's name in "{{Detail}}" lines.
  std::string WorkerToken() const;
  // The last run failed (or is running): GetErrorCode never reports a code a pass reports then.
  bool runFailed = false;

 protected:
  void BeginCommand() override;
  void EndCommand() override;
  int SaveCommandState() override;
  void RestoreCommandState(int depth) override;

 private:
  void RefreshBody();
  int32_t RunItemsBody(const SettingsRecord& s);
  // The end of a run that a Stop reached: "User stoped" with "Fail" in red, -1.
  int32_t EndStoppedRun();
  int32_t ModifyItem(uint16_t id, int32_t* h2flag, const std::string& caption);
  int32_t VerifyItem(uint16_t id, const std::string& caption);
  bool WriteProtectCheck();
  int32_t ItemNotAvailable(const char* what);
  // Images (items/image.cpp).
  int32_t CreateImageBody(const CreateImageRequest* request);
  int32_t ImageProgressRow(uint64_t first, uint64_t last, OwnerFile& file);
  // Opens an image for writing or comparing: the descriptor with its data sectors and their file
  // offset, or -1 (logged) when it does not fit the LUN.
  // emptyPasses: an image of no data sectors opens (for a verify, which it passes).
  int OpenImage(const std::string& path, uint32_t lunSectors, bool raw, uint64_t* sectors, uint64_t* offset,
                bool emptyPasses = false);
  // The drive against the file from its data offset: 0 equal, kImageNotVerified ended by a Stop,
  // -1 a difference or a failed read.
  int32_t CompareImage(int fd, const std::string& path, uint64_t offset, uint64_t sectors);
  // The copy-machine test's passes (items/machine.cpp).
  int32_t MachinePass(bool write, uint64_t total, uint32_t perTransfer, std::vector<uint8_t>& expected,
                      std::vector<uint8_t>& read);
  void SaveMachineBuffers(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& read, std::size_t bytes);
  int32_t FileItemVerdict(uint32_t captionId, bool ok);
  // The H2 test's phases and its progress callback (items/h2.cpp).
  int32_t H2Progress(int32_t code, const std::string* writeText, const std::string* readText,
                     const std::string* percent, uint32_t sectors);
  int32_t H2WriteFiles(H2Road& road, uint64_t* mb);
  int32_t H2ReadVerifyFiles(H2Road& road, uint64_t mb);
  uint64_t OpenH2File(H2Road& road, uint64_t totalMb, bool* complete);
  int32_t ReadSlotsMb(uint32_t* mb);
  // Raw writes below the file system: refused (logged) while another program has the drive
  // mounted; afterwards the kernel re-reads the drive.
  bool RawWritesAllowed(const char* what);
  void AfterRawWrites();
  // The own formatter over the vendor sector commands: 0 / -1.
  int32_t FormatRaw(const std::u16string& fsName, const std::u16string& label, uint32_t total, uint32_t oldStart,
                    int systemVersion, int layout);
  // The sectors the whole-drive format sizes its volume by; 0 (logged) when the drive does not
  // tell them, or its LUN table and READ CAPACITY disagree.
  uint64_t FormatCapacity();
  // mkntfs on the drive's volume node, then the rescan: 0 / -1.
  int32_t FormatNtfsVolume(const std::u16string& label);
  // An NTFS volume as the drive holds it now (host mount, else its boot sector): its size in
  // sectors (clusters x sectors per cluster). false when there is none.
  bool NtfsVolumeSectors(uint64_t* sectors);
  // The own volume reopened, or NTFS after the NTFS road: 0 / -1.
  int32_t ReopenAfterFormat(bool ntfsRoad);
  int32_t PreparePartitionMode(const PartitionDescriptor& d);
  // One vendor sequence: reads the parameter block, lets build() patch it (false: nothing is
  // written), then writes it with the write protection lifted around the write. 0 / -1.
  int32_t StoreLayoutBlock(ParamBlock& block, const std::function<bool(ParamBlock&)>& build);
  // Closes the own volume when the scope ends: it flushes through LUN 0, so it must be gone
  // before the live table changes what LUN 0 is.
  struct VolumeCloser {
    std::unique_ptr<OwnVolume>& volume;
    ~VolumeCloser() { volume.reset(); }
  };
  uint32_t SectorSize() const { return channel_ ? channel_->SectorSize() : 512; }

  const bool useLibusb_;
  const std::shared_ptr<const I2CWorkerEnv> env_;
  std::recursive_mutex deviceLock_;
  int commandDepth_ = 0;   // under deviceLock_
  std::shared_ptr<const SettingsRecord> settings_;
  std::unique_ptr<device::Transport> transport_;
  std::unique_ptr<VendorChannel> channel_;
  SectorIo sectorIo_;
  std::unique_ptr<OwnVolume> volume_;
  // A stop ended the files of a LUN, or skipped an image's read-back, during the partition
  // layout: every LUN was still written whole, the layout is finished, and the item then fails as
  // stopped.
  bool layoutStopped_ = false;
  std::atomic<uint32_t> capacityMbCache_{0xFFFFFFFF};
  std::function<int32_t(CI2CObject&)> runHook_;
  // The last single transfer the own volume read through the sector calls.
  struct SectorReadTap {
    bool valid = false;
    uint32_t lba = 0, count = 0;
  };
  SectorReadTap lastSectorRead_;
};

}  // namespace kestrum
