// Private-profile INI files with the Win32 semantics the station relies on: section and key names
// compared without case, values trimmed, missing entries give the caller's default, every write
// reaches the file before the call returns. Saves are atomic (temporary file, fsync, rename).
//
// A file that cannot be read whole (larger than kMaxIniBytes, not a regular file, a read error)
// is never taken as empty: lookups give their defaults and report the error through Read(), and
// every write refuses, so the file is never replaced by what little the station knew of it. A
// missing file is an empty one.
//
// The parsed file is cached per path, keyed on the file's identity, size and modification time,
// and kept current by every write of this process (write-through): a lookup costs one stat unless
// another program changed the file. Every reader and writer of one file, whatever spelling of its
// path it was given, goes through one per-file lock; Update() holds it across a whole
// read-modify-write, so two writers never lose each other's change.
//
// Threads: every call may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

constexpr std::size_t kMaxIniBytes = 16u << 20;

// GetPrivateProfileInt's reading of a value (optional sign, decimal digits or "0x" and hex digits,
// anything after them ignored), bounded: nullopt when no number starts the text or it lies outside
// [min, max] (a run of digits too long for any integer included).
std::optional<long long> ParseIniInteger(std::string_view text, long long min, long long max);

// One file's lines in memory, kept as written so a save changes only what the caller changed.
class IniDocument {
 public:
  struct Line {
    std::string text;
    std::string section;  // set on section header lines
    std::string key;      // set on key lines
    std::string value;
    enum Kind { kOther, kSection, kKey } kind = kOther;
  };

  static IniDocument Parse(std::string_view text);
  std::string Serialize() const;

  std::optional<std::string> Find(const std::string& section, const std::string& key) const;
  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& defaultValue = "") const;
  // An int value as ParseIniInteger reads it; the default when missing, malformed or out of range.
  int GetInt(const std::string& section, const std::string& key, int defaultValue) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  bool HasSection(const std::string& section) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  void Set(const std::string& section, const std::string& key, const std::string& value);
  // False when there was nothing to delete or empty.
  bool DeleteKey(const std::string& section, const std::string& key);
  bool DeleteSection(const std::string& section);
  // WritePrivateProfileSection: the section keeps its header and holds exactly these entries
  // (none: an empty section). Created at the end when missing.
  void ReplaceSection(const std::string& section,
                      const std::vector<std::pair<std::string, std::string>>& entries);

 private:
  long FindLine(const std::string& section, const std::string& key, long* sectionEnd) const;
  std::vector<Line> lines_;
};

class IniFile {
 public:
  explicit IniFile(std::string path);
  const std::string& Path() const { return path_; }

  // The file as parsed (from the cache when the file is unchanged). An empty document and, in
  // *error, why, when the file exists but cannot be read whole.
  std::shared_ptr<const IniDocument> Read(std::string* error = nullptr) const;
  // True when the file is missing or can be read whole; else false and why.
  bool Readable(std::string* error = nullptr) const;

  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& defaultValue = "") const;
  int GetInt(const std::string& section, const std::string& key, int defaultValue) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  // Under the file's lock: the current document is handed to edit; when edit returns true and
  // the document changed, it is saved in one atomic write. False, with *error, when the file cannot
  // be read whole (nothing is written) or cannot be saved (the old file stays as it was).
  bool Update(const std::function<bool(IniDocument&)>& edit, std::string* error = nullptr);

  // Writes (creating the file, section and key as needed); false as Update.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int value);
  bool DeleteKey(const std::string& section, const std::string& key);
  bool DeleteSection(const std::string& section);

  // Files parsed from disk by this process so far, over all paths (the cache's misses), and the
  // reads and updates asked for (each of which would otherwise have parsed the file).
  static uint64_t DiskReads();
  static uint64_t Lookups();

 private:
  std::string path_;
  std::string lockKey_;  // the path as the per-file lock and cache know it
};

}  // namespace kestrum
