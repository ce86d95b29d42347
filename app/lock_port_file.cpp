/*
 * Reads and edits the lock settings in an INI file, and turns the hub names of a separate bin.ini
 * into entries for it. Each write is a callback that edits the document inside one IniFile update,
 * so sections it doesn't touch stay. The import itself writes nothing: its hubs have the shape
 * ReplaceLockedHubs takes.
 */
#include "app/lock_port_file.h"

#include "platform/files.h"
#include "platform/ini.h"
#include "ports/port_lock.h"

namespace kestrum {

namespace {

constexpr std::size_t kMaxHubIdChars = 260;

}  // namespace

LockPortChoice LockPortFile::Read(std::string* error) const {
  auto doc = IniFile(path_).Read(error);
  LockPortChoice c;
  if (const auto t = doc->Find("LockType", "LockType"))
    c.lockType = static_cast<int>(ParseIniInteger(*t, 0, 4).value_or(LockPortChoice::kDefaultLockType));
  if (const auto n = doc->Find("Device", "Count"))
    c.deviceCountIndex = static_cast<int>(ParseIniInteger(*n, 0, 2).value_or(0));
  return c;
}

bool LockPortFile::WriteLockType(int lockType, std::string* error) {
  return IniFile(path_).Update(
      [&](IniDocument& d) {
        d.Set("LockType", "LockType", std::to_string(lockType));
        return true;
      },
      error);
}

// The sections go in the same update as the new count, so no reader finds old locks beside it.
bool LockPortFile::WriteDeviceCount(int index, std::string* error) {
  return IniFile(path_).Update(
      [&](IniDocument& d) {
        d.DeleteSection("LockPort");
        d.DeleteSection("LockType");
        d.DeleteSection("LockOrderPort");
        d.Set("Device", "Count", std::to_string(index));
        return true;
      },
      error);
}

// Unlike a device-count change, this keeps the lock type and the count.
bool LockPortFile::ResetLocks(std::string* error) {
  return IniFile(path_).Update(
      [](IniDocument& d) {
        d.ReplaceSection("LockPort", {});
        d.ReplaceSection("LockOrderPort", {});
        return true;
      },
      error);
}

// An empty list would drop every locked hub; BinImport::Usable() is false for one.
bool LockPortFile::ReplaceLockedHubs(const std::vector<std::pair<std::string, std::string>>& hubs,
                                     std::string* error) {
  return IniFile(path_).Update(
      [&](IniDocument& d) {
        d.ReplaceSection("LockPort", hubs);
        return true;
      },
      error);
}

// Bad entries don't stop the import: hubs and failures can both be filled, and the result is still
// usable.
BinImport ResolveBinIni(const std::string& binPath, int portCount, const LockTopology* topology) {
  BinImport out;
  if (!FileExists(binPath)) {
    out.error = binPath + ": the file cannot be found";
    return out;
  }
  std::string error;
  IniFile bin(binPath);
  if (!bin.Readable(&error)) {
    out.error = error;
    return out;
  }
  auto doc = bin.Read();
  if (!doc->HasSection("LockPort")) {
    out.error = binPath + ": the file has no [LockPort] section";
    return out;
  }
  // One entry per group of four ports: 16 ports read Port0 to Port3, and later entries are
  // ignored.
  const int hubs = portCount / 4;
  for (int i = 0; i < hubs; ++i) {
    const std::string key = "Port" + std::to_string(i);
    const std::string id = doc->GetString("LockPort", key);
    if (id.empty()) continue;  // no hub for this group
    const std::string line = key + "=" + id + ": ";
    std::string location;
    // The length test comes first and its message leaves out the id, so an overlong one is neither
    // shown nor looked up.
    if (id.size() > kMaxHubIdChars)
      out.failures.push_back(key + ": longer than " + std::to_string(kMaxHubIdChars) + " characters");
    else if (!topology)
      out.failures.push_back(line + "no USB tree to look it up in");
    else if (!topology->GetLocationPath(id, &location))
      out.failures.push_back(line + "no connected hub has this name");
    else if (topology->GetPortCount(id) != 4)
      out.failures.push_back(line + "not a hub of four ports");
    else
      out.hubs.emplace_back("Hub" + std::to_string(i), location + ":1");
  }
  // If entries exist but all fail, error stays empty and failures tells why.
  if (out.hubs.empty() && out.failures.empty())
    out.error = binPath + ": [LockPort] holds no Port0 to Port" + std::to_string(hubs - 1) + " entry";
  return out;
}

}  // namespace kestrum
