// CPortSlotMap: which worker sits on which port slot (row), and whether it owns the slot (its
// preferred slot) or is a guest lent the lowest free one. Every operation takes the slot-map lock
// for its own duration only; the lock is never held while anything else is waited for, so the
// user-interface thread may call GetObject at any time.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ports/worker_registry.h"

namespace kestrum {

class CPortSlotMap {
 public:
  explicit CPortSlotMap(int count = 48);

  WorkerPtr GetObject(int slot) const;
  // Lowest slot whose worker's device path equals the path exactly; -1 when none.
  int FindByPath(const std::string& path) const;
  // The slot that holds this worker, or -1.
  int FindWorker(const WorkerPtr& worker) const;
  // Lowest free slot below the count, or -1.
  int FirstFree() const;
  // Places the worker, its index set to the slot in the same step: on its preferred slot as
  // owner (a guest there moves to the lowest free slot, its index updated, reported in
  // movedSlot/moved), or as a guest on the lowest free slot when preferred is -1 or held by its
  // owner. -1 when nothing fits; a worker is never dropped
  // from the map to make room. Any other negative preferred slot is refused.
  int Assign(int preferred, const WorkerPtr& worker, int* movedSlot, WorkerPtr* moved);
  // 1, or 0 when the slot holds no worker. The worker leaves the map (it is not destroyed).
  int Release(int slot);
  // When the slot is free and a guest was lent another row only because this one, its own, was
  // held: the guest moves here as its owner, its index updated. Its former slot, or -1.
  int MoveGuestHome(int slot, WorkerPtr* moved);
  void SetCount(int n);
  int Count() const;
  bool IsOwner(int slot) const;
  // Empties the map, handing its workers to the caller (in slot order).
  std::vector<WorkerPtr> TakeAll();

 private:
  int FirstFreeLocked() const;

  mutable std::mutex slotLock_;
  std::map<int, WorkerPtr> workers_;
  std::map<int, uint8_t> ownerFlags_;
  // Guest slot -> the slot of its own that was held when it came (guests with a row of their own).
  std::map<int, int> guestHome_;
  int count_;
};

}  // namespace kestrum
