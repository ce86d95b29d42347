/*
 * Keeps typed values as text in an INI file, with the key as section and the value name as entry.
 * Setters put a type prefix before the encoded data, and getters go through one helper that checks
 * and strips that prefix before decoding. The store itself holds just the path and builds a new
 * IniFile for each call, so no values are cached here between calls. A getter returns nullopt
 * alike for a missing value, a different type or data that fails to decode.
 */
#include "platform/regstore.h"

#include <cstdio>

#include "platform/ini.h"

namespace kestrum {
namespace {

// Values are kept as "type:data" lines in an INI file: hex:0a0b, dword:00000001, sz:text.
std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char b[3];
  for (uint8_t v : data) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// An odd length or an unreadable pair rejects the whole value, so no partial bytes come back.
// "0a0b" gives {10, 11}, and an empty string gives an empty vector.
std::optional<std::vector<uint8_t>> Unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::optional<std::string> Raw(const std::string& path, const std::string& key,
                               const std::string& name, const std::string& type) {
  IniFile ini(path);
  // Tested first so that an absent value stays distinct from an empty one: "sz:" yields an empty
  // string, not nullopt.
  if (!ini.HasKey(key, name)) return std::nullopt;
  std::string v = ini.GetString(key, name);
  // The colon is part of the match: for "dword:0000002a" six characters are compared and
  // "0000002a" remains.
  if (v.compare(0, type.size() + 1, type + ":") != 0) return std::nullopt;
  return v.substr(type.size() + 1);
}

}  // namespace

bool RegistryStore::SetBinary(const std::string& key, const std::string& name,
                              const std::vector<uint8_t>& data) {
  return IniFile(path_).WriteString(key, name, "hex:" + Hex(data));
}

bool RegistryStore::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  char b[16];
  // Zero-padded to eight digits, so 42 is stored as 0000002a.
  std::snprintf(b, sizeof b, "%08x", value);
  return IniFile(path_).WriteString(key, name, std::string("dword:") + b);
}

bool RegistryStore::SetString(const std::string& key, const std::string& name,
                              const std::string& value) {
  return IniFile(path_).WriteString(key, name, "sz:" + value);
}

bool RegistryStore::SetExpandString(const std::string& key, const std::string& name,
                                    const std::string& value) {
  return IniFile(path_).WriteString(key, name, "expand_sz:" + value);
}

std::optional<std::string> RegistryStore::GetExpandString(const std::string& key,
                                                          const std::string& name) const {
  return Raw(path_, key, name, "expand_sz");
}

std::optional<std::vector<uint8_t>> RegistryStore::GetBinary(const std::string& key,
                                                             const std::string& name) const {
  auto raw = Raw(path_, key, name, "hex");
  if (!raw) return std::nullopt;
  return Unhex(*raw);
}

std::optional<uint32_t> RegistryStore::GetDword(const std::string& key,
                                                const std::string& name) const {
  auto raw = Raw(path_, key, name, "dword");
  // Eight hex digits fill 32 bits; longer text could not fit the result.
  if (!raw || raw->empty() || raw->size() > 8) return std::nullopt;
  unsigned v = 0;
  if (std::sscanf(raw->c_str(), "%x", &v) != 1) return std::nullopt;
  return v;
}

std::optional<std::string> RegistryStore::GetString(const std::string& key,
                                                    const std::string& name) const {
  return Raw(path_, key, name, "sz");
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  return IniFile(path_).DeleteKey(key, name);
}

}  // namespace kestrum
