// A folder's entries by a 64-bit key of their name: open addressing with linear probing, one
// slot per entry, so that a folder of 90,000 entries costs no allocation per entry and a look-up
// touches a slot or two. Entries of equal keys (one name twice, as another writer may leave it,
// or two names whose keys collide) take slots of their own; the caller compares the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrum {

// Spreads a name hash over every bit: slots are picked by the low bits.
inline uint64_t MixNameKey(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

template <class Item>
class NameIndex {
 public:
  void Clear() {
    slots_.clear();
    mask_ = 0;
    used_ = 0;
  }
  // Sized once for a folder of n entries, so filling it never grows it.
  void Reserve(size_t n) {
    size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < 2 * n) size *= 2;
    if (size != slots_.size()) Rehash(size);
  }
  bool Empty() const { return used_ == 0; }
  void Insert(uint64_t key, Item* item) {
    if (2 * (used_ + 1) > slots_.size()) Rehash(slots_.empty() ? 64 : slots_.size() * 2);  // at most half full
    size_t i = size_t(key) & mask_;
    while (slots_[i].item != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{key, item};
    ++used_;
  }
  // False when the item is not filed under key.
  bool Erase(uint64_t key, const Item* item) {
    if (slots_.empty()) return false;
    size_t i = size_t(key) & mask_;
    while (slots_[i].item != item) {
      if (slots_[i].item == nullptr) return false;
      i = (i + 1) & mask_;
    }
    // Backward shift: a later slot of the run moves into the hole unless its home lies between
    // the hole and it, so that no probe run is cut short.
    for (size_t j = (i + 1) & mask_; slots_[j].item != nullptr; j = (j + 1) & mask_) {
      const size_t home = size_t(slots_[j].key) & mask_;
      const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!between) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --used_;
    return true;
  }
  // Calls f(item) for every entry filed under key.
  template <class F>
  void ForEach(uint64_t key, F&& f) const {
    if (slots_.empty()) return;
    for (size_t i = size_t(key) & mask_; slots_[i].item != nullptr; i = (i + 1) & mask_)
      if (slots_[i].key == key) f(slots_[i].item);
  }

 private:
  struct Slot {
    uint64_t key = 0;
    Item* item = nullptr;  // null: free
  };
  void Rehash(size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (const Slot& s : old)
      if (s.item != nullptr) {
        size_t i = size_t(s.key) & mask_;
        while (slots_[i].item != nullptr) i = (i + 1) & mask_;
        slots_[i] = s;
      }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

}  // namespace kestrum
