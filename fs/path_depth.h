// How deep a volume path reaches, and how deep a folder may be. Every operation that makes a
// folder refuses one past the limit, and every walk reaches the limit, so that what one operation
// makes, the others can list, copy, compare and delete.
#pragma once

#include <string_view>

namespace kestrum {

// Folders may lie at most this many levels below the root; a file may sit in the deepest one.
constexpr int kMaxFolderDepth = 128;

// The number of names in a volume path ("\a\b" is 2, "\" is 0); empty parts and "." count nothing.
inline int VolumePathDepth(std::u16string_view path) {
  int depth = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find(u'\\', pos);
    if (next == std::u16string_view::npos) next = path.size();
    const std::u16string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != u".") ++depth;
    pos = next + 1;
  }
  return depth;
}

}  // namespace kestrum
