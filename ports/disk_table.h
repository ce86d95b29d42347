// CDiskTable: one record per arrival of a device path, from the arrival to the end of its worker.
// Keys come from a process-wide counter (the first key is 1; restarts never reset it). Any thread
// may call; each operation holds the table's lock for its own duration only.
//
// Beyond the four states, a record remembers whether its attach task was queued, whether an
// eject must follow its attach (a removal that overtook the attach), and whether a removal has
// already been aimed at it, so that each removal of a path reaches a different record.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/msg.h"

namespace kestrum {

enum DiskState : uint32_t {
  kDiskNew = 0,       // waits for, or is in, its attach task
  kDiskAttached = 1,  // a worker was made and placed
  kDiskRemoving = 2,  // an eject task was queued (or follows the attach)
  kDiskWaiting = 3,   // waits until the earlier record of the same path is gone
};

// Thread messages of the port-manager thread. A key travels as wParam = its low 32 bits and
// lParam = its high 32 bits.
constexpr UINT WM_PM_QUIT = WM_USER + 201;
constexpr UINT WM_PM_ADD_DISK = WM_USER + 202;
constexpr UINT WM_PM_REMOVE_DISK = WM_USER + 203;
constexpr UINT WM_PM_DISK_ATTACHED = WM_USER + 204;
constexpr UINT WM_PM_ATTACH_FAILED = WM_USER + 205;
constexpr UINT WM_PM_DISK_DETACHED = WM_USER + 206;
constexpr UINT WM_PM_DETACH_FAILED = WM_USER + 207;
constexpr UINT WM_PM_FREE_TASK = WM_USER + 208;        // wParam port, payload the run task
constexpr UINT WM_PM_AUTOSTART_RESULT = WM_USER + 209;  // wParam port, lParam code
// The attach found every row taken: its worker waits in the engine for a row to free.
constexpr UINT WM_PM_ATTACH_WAITING = WM_USER + 210;

inline WPARAM KeyLow(uint64_t key) { return static_cast<WPARAM>(key & 0xFFFFFFFFu); }
inline LPARAM KeyHigh(uint64_t key) { return static_cast<LPARAM>(key >> 32); }
inline uint64_t KeyFromParams(WPARAM wParam, LPARAM lParam) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(lParam)) << 32) |
         static_cast<uint32_t>(wParam);
}
bool PostKey(ThreadId thread, UINT message, uint64_t key);

struct DiskRecord {
  uint64_t key = 0;
  uint32_t state = kDiskNew;
  // As reported: sysfs paths are case-sensitive, so the path is matched without case but kept.
  std::string path;
  bool attachQueued = false;
  bool ejectAfterAttach = false;
  bool removalClaimed = false;
};

class CDiskTable {
 public:
  struct Added {
    uint64_t key;
    uint32_t state;
  };
  // Appends a record with a fresh key: waiting when a record of the path is present, else new.
  // The state is returned with the key, read in the same step.
  Added Add(const std::string& path);
  bool GetPath(uint64_t key, std::string* path) const;
  std::optional<DiskRecord> Get(uint64_t key) const;
  int64_t GetState(uint64_t key) const;  // -1 when absent
  bool SetState(uint64_t key, uint32_t state);
  // First key (in list order) of a record with exactly that path whose key is not below firstKey.
  int64_t FindByPath(const std::string& path, uint64_t firstKey) const;
  bool Remove(uint64_t key);

  // The first record of the path that no removal was aimed at yet, marked as aimed at; -1 when
  // none. Records already being removed are passed over.
  int64_t ClaimRemoval(const std::string& path);
  // Updates the flags of a record; false when absent.
  bool SetAttachQueued(uint64_t key, bool queued);
  bool SetEjectAfterAttach(uint64_t key, bool eject);
  // When no record of the path is active any more, the first waiting one that no removal was
  // aimed at becomes new and its key is returned; else -1.
  int64_t PromoteWaiting(const std::string& path);

  std::vector<DiskRecord> Snapshot() const;
  size_t Size() const;

 private:
  DiskRecord* FindLocked(uint64_t key);
  const DiskRecord* FindLocked(uint64_t key) const;

  mutable std::mutex lock_;
  std::list<DiskRecord> records_;
};

}  // namespace kestrum
