// An emulated flash controller: the vendor model in front of a simulated target's generic SCSI
// model. It answers the vendor command protocol (and READ CAPACITY and INQUIRY from its own
// state) for one simulated drive, keeps the drive's state (identification, parameter block,
// registers, LUN table, write protection, password sector), injects the command and media faults
// of its description and records every command it sees.
//
// The target serialises Execute; the accessors may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/controller/drive_description.h"
#include "sim/controller/emulated_luns.h"
#include "sim/controller/media_faults.h"
#include "sim/bus.h"
#include "sim/target.h"

namespace kestrum::sim {

struct TraceEntry {
  std::array<uint8_t, 16> cdb{};
  DataDirection dir = DataDirection::None;
  std::size_t length = 0;
  bool answered = false;   // false: passed on to the generic model
  TargetReply reply;       // when answered
  bool Vendor() const { return cdb[0] == 0xF1; }
  uint8_t SubOp() const { return cdb[15]; }
};

class EmulatedController : public CommandModel {
 public:
  EmulatedController(DriveDescription description, std::shared_ptr<Medium> medium);

  std::optional<TargetReply> Execute(const TargetCommand& command) override;

  const DriveDescription& Description() const { return desc_; }
  int Family() const { return family_; }
  // Live identity, as the parameter block and registers hold it now.
  uint16_t Vid() const;
  uint16_t Pid() const;
  uint8_t LedSetting() const;
  bool WriteProtected(uint8_t lun) const;
  std::string UsbVendor() const;
  std::string UsbProduct() const;
  std::string SerialNumber() const;
  std::array<uint8_t, 1024> ParamBlockBytes() const;
  void SetParamBlockBytes(const std::array<uint8_t, 1024>& block);   // test set-up
  std::vector<uint8_t> Registers(uint16_t address, std::size_t length) const;
  // Test set-up; bytes over the live LUN table change it as a table write would for family 0's
  // LUN-0 capacity register.
  void SetRegisters(uint16_t address, std::span<const uint8_t> bytes);
  std::array<uint8_t, 512> PasswordSector() const;
  std::vector<uint8_t> DownloadedCode() const;
  bool SessionOpen() const;
  uint32_t Lun0Sectors() const;
  uint32_t Lun0SectorSize() const;

  // The LUN layout (emulated_luns.h): the live table, the parameter block's copy, what each LUN
  // shows, a text dump of it all, and a replug that loads the live table from the block.
  std::array<uint8_t, 52> LiveTable() const;
  std::array<uint8_t, 52> StoredTable() const;
  LunView ViewOfLun(uint32_t lun) const;
  std::string LayoutDump() const;
  void Replug();
  // Test set-up of zones, the reported zone count and the checksum check.
  void ConfigureLuns(const std::function<void(EmulatedLuns&)>& change);

  // The trace is a ring of the latest commands (4096 by default), so that a drive left running
  // keeps its memory flat; TraceTotal() counts every command since the last clear.
  std::vector<TraceEntry> Trace() const;
  void ClearTrace();
  void SetTraceCapacity(std::size_t entries);
  uint64_t TraceTotal() const;
  // Sub-operations (vendor commands) of the trace, in order.
  std::vector<uint8_t> TraceSubOps() const;

 private:
  // Register addresses of the controller's family.
  struct Addr {
    uint16_t wp, vidPid, led, table, retry, lun0Capacity;
    std::array<uint16_t, 4> info;
  };
  static Addr AddrOf(int family);

  struct Lun0View {
    uint64_t base512 = 0;       // first 512-byte sector of the slot
    uint32_t sectors = 0;       // in the view's own sector size
    uint32_t sectorSize = 512;
  };

  std::optional<TargetReply> Dispatch(const TargetCommand& c);
  TargetReply Vendor(const TargetCommand& c);
  TargetReply Sectors(uint32_t lba, uint32_t count, bool write, const TargetCommand& c, const Lun0View& v);
  TargetReply ControllerInfo(const TargetCommand& c);
  TargetReply Password(const TargetCommand& c);
  TargetReply WriteBlock(const TargetCommand& c);
  TargetReply ReadRegisters(const TargetCommand& c);
  TargetReply DownloadCode(const TargetCommand& c);
  const CommandFault* MatchFault(const Cdb& cdb);
  Lun0View View() const;
  // Follows a change of the live LUN table (family 0's LUN-0 capacity register).
  void LiveTableChanged();
  bool ReadMedia(uint64_t sector512, std::span<uint8_t> out);
  bool WriteMedia(uint64_t sector512, std::span<const uint8_t> in);
  std::string DescriptorText(std::size_t headerOffset) const;
  void BuildDefaults();
  void Record(const TraceEntry& e);

  DriveDescription desc_;
  int family_;
  Addr regs_;
  EmulatedLuns luns_;
  std::shared_ptr<Medium> medium_;
  MediaFaults media_;
  mutable std::mutex mutex_;
  std::array<uint32_t, 512> opCounts_{};   // commands seen, by [vendor][code]

  std::array<uint8_t, 2048> info_{};
  std::array<uint8_t, 1024> paramBlock_{};
  std::vector<uint8_t> registers_;   // 64 KiB flat register space
  std::array<bool, 4> wpOtherLuns_{};
  std::array<uint8_t, 512> passwordSector_{};
  std::vector<uint8_t> code_;
  bool session_ = false;
  uint16_t keySource_ = 0x1357;
  std::vector<TraceEntry> trace_;
  std::size_t traceCapacity_ = 4096;
  std::size_t traceNext_ = 0;
  uint64_t traceTotal_ = 0;
};

// Puts a controller for the description in front of a target's models, over the target's medium,
// with the description's capacity as the reported one and its target-level faults (drop, unplug,
// latency) as fault rules.
std::shared_ptr<EmulatedController> AttachController(SimTarget& target,
                                                     const DriveDescription& description);
// What the simulated bus needs to plug a drive of this description (then AttachController on its
// target): serial, VID/PID, one LUN of the real sectors, the identity.
DriveSpec DriveSpecFor(const DriveDescription& description);

// A whole simulated drive without a bus: a sparse image (the real sectors: the fake capacity when one is set),
// the target with its generic model, this controller in front, and the description's
// target-level faults (drop, unplug, latency) installed as fault rules.
struct SimDrive {
  std::shared_ptr<SimTarget> target;
  std::shared_ptr<EmulatedController> controller;
};
std::optional<SimDrive> MakeSimDrive(const DriveDescription& description,
                                     const std::string& imagePath, std::string* error = nullptr);

}  // namespace kestrum::sim
