// A small file-backed stand-in for the registry values the station writes (the UsbFlags values).
// Keys and value names compare without case; every write is saved atomically before returning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

class RegistryStore {
 public:
  explicit RegistryStore(std::string path) : path_(std::move(path)) {}
  bool SetBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& data);
  bool SetDword(const std::string& key, const std::string& name, uint32_t value);
  bool SetString(const std::string& key, const std::string& name, const std::string& value);
  // REG_EXPAND_SZ: kept apart from plain strings so the type survives.
  bool SetExpandString(const std::string& key, const std::string& name, const std::string& value);
  std::optional<std::vector<uint8_t>> GetBinary(const std::string& key, const std::string& name) const;
  std::optional<uint32_t> GetDword(const std::string& key, const std::string& name) const;
  std::optional<std::string> GetString(const std::string& key, const std::string& name) const;
  std::optional<std::string> GetExpandString(const std::string& key, const std::string& name) const;
  bool DeleteValue(const std::string& key, const std::string& name);

 private:
  std::string path_;
};

}  // namespace kestrum
