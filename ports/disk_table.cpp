/*
 * Keeps the disk records in a list in arrival order and answers each request with one linear
 * search under the table's lock. Add appends a record, ClaimRemoval aims a removal at one, Remove
 * erases it, and PromoteWaiting then lets the next record of the same path start. Callers get keys
 * and copies, never references into the list, so what they hold may be out of date once the call
 * returns.
 */
#include "ports/disk_table.h"

#include <atomic>

#include "platform/text.h"

namespace kestrum {

namespace {
// Shared by all tables, so a key from one never matches a record in another; 0 is never handed
// out.
std::atomic<uint64_t> g_lastKey{0};
}

// Key 0x100000002 travels as wParam 2 and lParam 1; KeyFromParams joins them again.
bool PostKey(ThreadId thread, UINT message, uint64_t key) {
  return PostThreadMessage(thread, message, KeyLow(key), KeyHigh(key));
}

CDiskTable::Added CDiskTable::Add(const std::string& path) {
  std::lock_guard lock(lock_);
  DiskRecord record;
  // Drawn under the lock, so keys rise along the list.
  record.key = ++g_lastKey;
  record.path = path;
  record.state = kDiskNew;
  for (const auto& r : records_)
    if (EqualsNoCase(r.path, path)) {
      record.state = kDiskWaiting;
      break;
    }
  records_.push_back(record);
  return {record.key, record.state};
}

// The caller must hold lock_, which is not recursive, and may use the pointer only while holding
// it.
DiskRecord* CDiskTable::FindLocked(uint64_t key) {
  for (auto& r : records_)
    if (r.key == key) return &r;
  return nullptr;
}

const DiskRecord* CDiskTable::FindLocked(uint64_t key) const {
  for (const auto& r : records_)
    if (r.key == key) return &r;
  return nullptr;
}

bool CDiskTable::GetPath(uint64_t key, std::string* path) const {
  std::lock_guard lock(lock_);
  const DiskRecord* r = FindLocked(key);
  if (!r) return false;
  if (path) *path = r->path;
  return true;
}

std::optional<DiskRecord> CDiskTable::Get(uint64_t key) const {
  std::lock_guard lock(lock_);
  const DiskRecord* r = FindLocked(key);
  if (!r) return std::nullopt;
  return *r;
}

int64_t CDiskTable::GetState(uint64_t key) const {
  std::lock_guard lock(lock_);
  const DiskRecord* r = FindLocked(key);
  // The wider signed type keeps -1 apart from every 32-bit state.
  return r ? static_cast<int64_t>(r->state) : -1;
}

bool CDiskTable::SetState(uint64_t key, uint32_t state) {
  std::lock_guard lock(lock_);
  DiskRecord* r = FindLocked(key);
  if (!r) return false;
  r->state = state;
  return true;
}

int64_t CDiskTable::FindByPath(const std::string& path, uint64_t firstKey) const {
  std::lock_guard lock(lock_);
  // Passing the last found key plus 1 as firstKey steps to the path's next record.
  for (const auto& r : records_)
    if (r.key >= firstKey && EqualsNoCase(r.path, path)) return static_cast<int64_t>(r.key);
  return -1;
}

bool CDiskTable::Remove(uint64_t key) {
  std::lock_guard lock(lock_);
  for (auto it = records_.begin(); it != records_.end(); ++it)
    if (it->key == key) {
      records_.erase(it);
      return true;
    }
  return false;
}

// With records 5 and 6 of one path, neither being removed, the first call returns 5, the second 6
// and the third -1.
int64_t CDiskTable::ClaimRemoval(const std::string& path) {
  std::lock_guard lock(lock_);
  for (auto& r : records_)
    if (EqualsNoCase(r.path, path) && !r.removalClaimed && r.state != kDiskRemoving) {
      r.removalClaimed = true;
      return static_cast<int64_t>(r.key);
    }
  return -1;
}

bool CDiskTable::SetAttachQueued(uint64_t key, bool queued) {
  std::lock_guard lock(lock_);
  DiskRecord* r = FindLocked(key);
  if (!r) return false;
  r->attachQueued = queued;
  return true;
}

bool CDiskTable::SetEjectAfterAttach(uint64_t key, bool eject) {
  std::lock_guard lock(lock_);
  DiskRecord* r = FindLocked(key);
  if (!r) return false;
  r->ejectAfterAttach = eject;
  return true;
}

// Works only after the finished record was removed: with 5 removing and 6 waiting it returns -1,
// and once 5 is erased it makes 6 new and returns 6.
int64_t CDiskTable::PromoteWaiting(const std::string& path) {
  std::lock_guard lock(lock_);
  for (auto& r : records_) {
    if (!EqualsNoCase(r.path, path)) continue;
    if (r.state != kDiskWaiting) return -1;  // an earlier record of the path is still active
    if (r.removalClaimed) continue;          // its removal is on its way
    r.state = kDiskNew;
    return static_cast<int64_t>(r.key);
  }
  return -1;
}

std::vector<DiskRecord> CDiskTable::Snapshot() const {
  std::lock_guard lock(lock_);
  return {records_.begin(), records_.end()};
}

size_t CDiskTable::Size() const {
  std::lock_guard lock(lock_);
  return records_.size();
}

}  // namespace kestrum
