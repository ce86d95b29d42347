// Port locking: the preferred slot (row) of a drive being attached, from its place in the USB tree
// and the rules kept in LockPort.ini, so that one hub port shows its drive in one row whatever the
// order of arrival, across restarts of the station.
//
// LockPort.ini: [LockType] LockType (0 order insert, 1 hub groups, 2 sorting board, 3 custom
// order, 4 auto machine; 1 when absent or outside 0..4), [Device] Count (0, 1, 2 for 16, 32, 48
// rows), [LockPort] Hub%d = the location path of the hub block that owns the four-slot groups
// from %d on, with ":1", ":2" or ":4" for its number of groups, [LockOrderPort] Port%d = the
// location path of the port position that owns row %d.
//
// Threads: PreferredSlot (and Begin/Assign/End) may run on many pool threads at once. The
// topology snapshot of each drive is built without a lock; every read-and-register step on the
// file runs under the port lock and, inside it, the file's own lock, so two drives never register
// one group or one row. Other writers of the file (the window's controls) take the file's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "device/sysfs.h"
#include "ports/port_device.h"
#include "platform/ini.h"

namespace kestrum {

enum LockType : int {
  kLockOrderInsert = 0,
  kLockHub = 1,
  kLockSortingBoard = 2,
  kLockCustomOrder = 3,
  kLockAutoMachine = 4,
};

// How many four-slot groups a hub block takes: a board of four hubs, two hubs, one hub.
enum HubKind : int { kHubBoard = 0, kHubPair = 1, kHubSingle = 2 };

// What the rules ask of the USB tree; one snapshot per drive. Keys are the drive keys the port
// manager uses, ids are node names.
class LockTopology {
 public:
  virtual ~LockTopology() = default;
  virtual int GetPortNumber(const std::string& key) const = 0;  // 1-based, -1 when not found
  virtual bool GetParentName(const std::string& key, std::string* name) const = 0;
  virtual bool GetNodeName(const std::string& key, std::string* name) const = 0;
  virtual bool GetParentNameById(const std::string& id, std::string* name) const = 0;
  virtual bool GetLocationPath(const std::string& id, std::string* path) const = 0;
  // The hubs on the node's ports (drives are not counted: they come and go); -1 when not found.
  virtual int CountChildHubs(const std::string& id) const = 0;
  virtual int GetPortCount(const std::string& id) const = 0;  // -1 when not found
  // A host controller's own hub: its ports are the computer's, no hub of the line.
  virtual bool IsRootHub(const std::string& id) const = 0;
  // The hub's place among the hubs on its parent's ports, counted from 0 in port order; -1 when
  // not found.
  virtual int HubRank(const std::string& id) const = 0;
  // The drive's instance text: its serial number, "&" and its unit ("" without a serial).
  virtual std::string InstanceText(const std::string& key) const = 0;
};

using LockTopologyFactory = std::function<std::unique_ptr<LockTopology>(bool vendorMode)>;

// The sysfs USB tree under roots.
LockTopologyFactory MakeUsbLockTopology(device::SystemRoots roots);

struct PortLockInfo {
  int slot = -1;   // the preferred slot; -1 none (a guest row); -3 refused
  int index = 0;   // the group (or order) index
  int kind = 0;    // HubKind
  std::unique_ptr<LockTopology> topology;
  std::string location;  // the hub block's location with its suffix, or the drive's location
  int slotCount = 48;
  std::string reason;  // why a guest or a refused drive got no row of its own
};

class PortLock final : public PortSlotRules {
 public:
  // log receives a line for each entry skipped or position refused (each distinct line once).
  PortLock(std::string iniPath, LockTopologyFactory topology,
           std::function<void(const std::string&)> log = {});

  int PreferredSlot(const std::string& key, int slotCount, bool useLibusb) override;
  // The slot and, for a guest or a refused drive, the reason; each such drive is also named in
  // the log, once per assignment.
  SlotChoice ChooseSlot(const std::string& key, int slotCount, bool useLibusb) override;

  void BeginPortLock(PortLockInfo& info, int slotCount);
  void AssignPortSlot(bool vendorMode, PortLockInfo& info, const std::string& key);
  void EndPortLock(PortLockInfo& info);

  int OpenAssignments() const;
  bool Latched() const;
  int CurrentLockType() const;
  const std::string& IniPath() const { return ini_.Path(); }
  // A fresh snapshot of the USB tree the rules read (null without one), for the bin.ini import.
  std::unique_ptr<LockTopology> Snapshot(bool vendorMode) const {
    return topology_ ? topology_(vendorMode) : nullptr;
  }

  // The hub's 0-based position from its name: kind 2 its whole instance text as a number, kinds
  // 0 and 1 the digits that end it; -1 for a name without an instance text, -2 for no number.
  static int ParsePortNumber(const std::string& hubName, int kind);
  // The number that begins an instance text; -1 when below 1 or absent.
  static int ParseInstanceNumber(const std::string& instance);
  // The number of groups after a "Hub%d" value's last ':' (1, 2 or 4); -1 when malformed.
  static int BlockGroups(const std::string& value);

 private:
  static constexpr int kOutOfBlock = -100;  // a position outside its block: a free row
  static constexpr int kUnavailable = -101;  // the file could not be read or written: a free row
  int HubSlotIndex(PortLockInfo& info, const std::string& hub);
  int FindLockedHub(const IniDocument& doc, const std::string& location, int groups) const;
  int AddLockedHub(IniDocument& doc, const std::string& location, int groups);
  int CustomOrderSlot(PortLockInfo& info, const std::string& key);
  void SetLatch();
  void Log(const std::string& line);

  IniFile ini_;
  const LockTopologyFactory topology_;
  const std::function<void(const std::string&)> log_;

  mutable std::mutex mu_;  // the port lock
  int open_ = 0;
  int lockType_ = kLockHub;
  bool latch_ = false;
  std::mutex logMu_;
  std::set<std::string> logged_;
};

}  // namespace kestrum
