// The window's side of LockPort.ini: the lock type and device count it shows, and the writes of
// its lock-type, device-count, Reset and LoadMP_bin controls. Without Qt, so it is unit-tested.
// Every write is one atomic replacement of the file through the INI layer, under the file's lock;
// a file that cannot be read whole is never written.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrum {

class LockTopology;

struct LockPortChoice {
  static constexpr int kDefaultLockType = 1;
  int lockType = kDefaultLockType;  // 0..4; 1 when absent or outside
  int deviceCountIndex = 0;  // 0, 1, 2 for 16, 32, 48 ports; 0 when absent or outside
};

class LockPortFile {
 public:
  explicit LockPortFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The stored choice; *error says why the file could not be read (the defaults are given then).
  LockPortChoice Read(std::string* error = nullptr) const;
  bool WriteLockType(int lockType, std::string* error);
  // A new port count: the learned hub blocks and rows go, and the lock type with them, so the
  // port lock starts again from the default type.
  bool WriteDeviceCount(int index, std::string* error);
  // Reset: [LockPort] and [LockOrderPort] emptied.
  bool ResetLocks(std::string* error);
  // [LockPort] replaced by these "Hub%d" entries.
  bool ReplaceLockedHubs(const std::vector<std::pair<std::string, std::string>>& hubs, std::string* error);

 private:
  std::string path_;
};

// A bin.ini resolved against the USB tree: "Port%d" of [LockPort] for the hubs of the port count,
// each turned into "Hub%d" = the hub's location and ":1".
struct BinImport {
  std::vector<std::pair<std::string, std::string>> hubs;
  std::vector<std::string> failures;  // one line per entry that names no hub of four ports here
  std::string error;                  // the file as a whole cannot be used
  bool Usable() const { return error.empty() && !hubs.empty(); }
};

BinImport ResolveBinIni(const std::string& binPath, int portCount, const LockTopology* topology);

}  // namespace kestrum
