// The compiled string tables (generated source); sorted by id.
#pragma once
namespace kestrum {
struct StringEntry {
  unsigned long id;
  const char* text;
};
const StringEntry* StringTableFor(unsigned short lang, unsigned long* count);
}  // namespace kestrum
