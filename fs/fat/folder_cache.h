// The FAT volume's folder cache: directory tables by the cluster their entries start in, in the
// order of their last use, with the bytes their buffers hold. A table taken out by an operation
// is not in the cache until it is put back. Only bookkeeping: which table is current, and what
// goes to the volume before a table leaves, is the volume's (CFat16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "fs/fat/fdt.h"

namespace kestrum {

class FolderCache {
 public:
  // The table cached under key, now the one used last; null when none.
  CFdtTable* Find(uint32_t key) {
    const auto it = tables_.find(key);
    if (it == tables_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.place);
    return it->second.table.get();
  }
  // The same, its place in the order kept.
  CFdtTable* Peek(uint32_t key) const {
    const auto it = tables_.find(key);
    return it == tables_.end() ? nullptr : it->second.table.get();
  }
  // The table cached under key, out of the cache; null when none.
  std::unique_ptr<CFdtTable> Take(uint32_t key) {
    const auto it = tables_.find(key);
    if (it == tables_.end()) return nullptr;
    std::unique_ptr<CFdtTable> table = std::move(it->second.table);
    bytes_ -= table->BufferBytes();
    order_.erase(it->second.place);
    tables_.erase(it);
    return table;
  }
  // Caches a table under its folder's key, in place of one cached there before.
  CFdtTable* Put(std::unique_ptr<CFdtTable> table) {
    const uint32_t key = table->FolderKey();
    Take(key);
    bytes_ += table->BufferBytes();
    order_.push_back(key);
    Slot& slot = tables_[key];
    slot.table = std::move(table);
    slot.place = std::prev(order_.end());
    return slot.table.get();
  }
  void Erase(uint32_t key) { Take(key); }
  void Clear() {
    tables_.clear();
    order_.clear();
    bytes_ = 0;
  }
  size_t Size() const { return tables_.size(); }
  size_t Bytes() const { return bytes_; }
  // The key of the table used longest ago; the cache must not be empty.
  uint32_t Oldest() const { return order_.front(); }
  template <class Visit>
  void ForEach(Visit visit) const {
    for (const auto& [key, slot] : tables_) visit(*slot.table);
  }

 private:
  struct Slot {
    std::unique_ptr<CFdtTable> table;
    std::list<uint32_t>::iterator place;
  };
  std::unordered_map<uint32_t, Slot> tables_;
  std::list<uint32_t> order_;  // keys, the one used longest ago first
  size_t bytes_ = 0;
};

}  // namespace kestrum
