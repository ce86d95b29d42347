// Private-profile INI files with the Win32 semantics the station relies on: section and key names
// compared without case, values trimmed, missing entries give the caller's default, every write
// reaches the file before the call returns. Saves are atomic (temporary file, fsync, rename).
// Thread-safe: calls on one path are serialised in-process.
#pragma once

#include <string>
#include <vector>

namespace kestrum {

class IniFile {
 public:
  explicit IniFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& defaultValue = "") const;
  // GetPrivateProfileInt: leading optional sign and digits; anything else gives the default.
  int GetInt(const std::string& section, const std::string& key, int defaultValue) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(const std::string& section) const;

  // Writes (creating the file, section and key as needed). False, with errno kept, when the file
  // cannot be saved; the old file is then left as it was.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int value);
  bool DeleteKey(const std::string& section, const std::string& key);
  bool DeleteSection(const std::string& section);

 private:
  std::string path_;
};

}  // namespace kestrum
