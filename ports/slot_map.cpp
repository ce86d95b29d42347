/*
 * Keeps the workers by row, with a flag for rows held by their owner and a note of the row each
 * displaced guest would rather have. Assign places a worker and may shift a guest; after Release
 * frees a row, MoveGuestHome can bring back the guest that wanted it. The three maps change
 * together under one lock, and a worker's index is set in the same step as its row.
 */
#include "ports/slot_map.h"

namespace kestrum {

CPortSlotMap::CPortSlotMap(int count) : count_(0) { SetCount(count); }

WorkerPtr CPortSlotMap::GetObject(int slot) const {
  if (slot < 0) return nullptr;
  std::lock_guard lock(slotLock_);
  auto it = workers_.find(slot);
  return it == workers_.end() ? nullptr : it->second;
}

int CPortSlotMap::FindByPath(const std::string& path) const {
  std::lock_guard lock(slotLock_);
  for (const auto& [slot, worker] : workers_)
    if (worker && worker->DevicePath() == path) return slot;
  return -1;
}

int CPortSlotMap::FindWorker(const WorkerPtr& worker) const {
  std::lock_guard lock(slotLock_);
  for (const auto& [slot, w] : workers_)
    if (worker && w == worker) return slot;
  return -1;
}

int CPortSlotMap::FirstFree() const {
  std::lock_guard lock(slotLock_);
  return FirstFreeLocked();
}

int CPortSlotMap::FirstFreeLocked() const {
  // Counts up past held rows: with 0, 1 and 3 held it gives 2. With a count of 3 and rows 0 to 2
  // held it reaches 3 and gives -1.
  int slot = 0;
  while (workers_.count(slot)) ++slot;
  return slot < count_ ? slot : -1;
}

int CPortSlotMap::Assign(int preferred, const WorkerPtr& worker, int* movedSlot, WorkerPtr* moved) {
  if (movedSlot) *movedSlot = -1;
  if (moved) moved->reset();
  if (!worker) return -1;
  std::lock_guard lock(slotLock_);
  if (preferred == -1) {
    const int s = FirstFreeLocked();
    if (s < 0) return -1;
    workers_[s] = worker;
    ownerFlags_[s] = 0;
    worker->SetIndex(s);
    return s;
  }
  if (preferred < 0) return -1;
  auto it = workers_.find(preferred);
  if (it == workers_.end()) {
    workers_[preferred] = worker;
    ownerFlags_[preferred] = 1;
    worker->SetIndex(preferred);
    return preferred;
  }
  const int s = FirstFreeLocked();
  if (s < 0) return -1;  // neither the guest nor the newcomer is pushed out of the map
  if (ownerFlags_[preferred] == 0) {
    WorkerPtr guest = it->second;
    workers_[s] = guest;
    ownerFlags_[s] = 0;
    // The guest's wish moves with it: a guest in row 5 that wants row 2, pushed to row 7, changes
    // its entry from 5->2 to 7->2.
    if (auto home = guestHome_.extract(preferred)) guestHome_[s] = home.mapped();
    guest->SetIndex(s);
    workers_[preferred] = worker;
    ownerFlags_[preferred] = 1;
    worker->SetIndex(preferred);
    if (movedSlot) *movedSlot = s;
    if (moved) *moved = guest;
    return preferred;
  }
  workers_[s] = worker;
  ownerFlags_[s] = 0;
  worker->SetIndex(s);
  guestHome_[s] = preferred;  // it moves there once its own row frees
  return s;
}

int CPortSlotMap::Release(int slot) {
  std::lock_guard lock(slotLock_);
  auto it = workers_.find(slot);
  if (it == workers_.end()) return 0;
  workers_.erase(it);
  ownerFlags_[slot] = 0;
  // Drops only the wish of the worker that left. Entries of guests that want this row stay, as
  // MoveGuestHome looks for them next.
  guestHome_.erase(slot);
  return 1;
}

int CPortSlotMap::MoveGuestHome(int slot, WorkerPtr* moved) {
  if (moved) moved->reset();
  std::lock_guard lock(slotLock_);
  if (slot < 0 || slot >= count_ || workers_.count(slot)) return -1;
  // Goes through guests by the row they hold, so of two that want the same row the lower one
  // moves. If the owner of row 3 leaves and a guest in row 6 wants it, the guest becomes owner of
  // 3 and 6 is returned, now free itself.
  for (auto it = guestHome_.begin(); it != guestHome_.end(); ++it) {
    if (it->second != slot) continue;
    const int from = it->first;
    guestHome_.erase(it);
    auto w = workers_.find(from);
    if (w == workers_.end()) return -1;
    WorkerPtr guest = std::move(w->second);
    workers_.erase(w);
    ownerFlags_[from] = 0;
    guest->SetIndex(slot);
    workers_[slot] = guest;
    ownerFlags_[slot] = 1;
    if (moved) *moved = std::move(guest);
    return from;
  }
  return -1;
}

void CPortSlotMap::SetCount(int n) {
  std::lock_guard lock(slotLock_);
  count_ = n;
  // Flags of rows that remain are kept and new rows start as not owned. Workers in rows at or
  // above the new count stay in the map, but lose their owner flag.
  for (int s = 0; s < n; ++s) ownerFlags_.try_emplace(s, 0);
  ownerFlags_.erase(ownerFlags_.lower_bound(n), ownerFlags_.end());
}

int CPortSlotMap::Count() const {
  std::lock_guard lock(slotLock_);
  return count_;
}

bool CPortSlotMap::IsOwner(int slot) const {
  std::lock_guard lock(slotLock_);
  auto it = ownerFlags_.find(slot);
  // The flag alone is not enough; the row must also hold a worker.
  return it != ownerFlags_.end() && it->second == 1 && workers_.count(slot);
}

std::vector<WorkerPtr> CPortSlotMap::TakeAll() {
  std::lock_guard lock(slotLock_);
  std::vector<WorkerPtr> all;
  for (auto& [slot, worker] : workers_) all.push_back(std::move(worker));
  workers_.clear();
  guestHome_.clear();
  // The flag entries stay, set to 0, so the map can be filled again with the same count.
  for (auto& [slot, flag] : ownerFlags_) flag = 0;
  return all;
}

}  // namespace kestrum
