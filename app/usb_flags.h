// The UsbFlags values that make the host ignore the serial numbers of one VID/PID, written to the
// station's file-backed registry store when the settings ask for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/record.h"

namespace kestrum {

inline constexpr const char* kUsbFlagsKey = "SYSTEM\\CurrentControlSet\\Control\\UsbFlags";

// Where the values go; the store in the station folder, or a fake in tests.
class UsbFlagsSink {
 public:
  virtual ~UsbFlagsSink() = default;
  virtual bool Open() = 0;
  virtual bool SetExpandString(const std::string& name, const std::string& value) = 0;
  virtual bool SetString(const std::string& name, const std::string& value) = 0;
  virtual bool SetBinary(const std::string& name, const std::vector<uint8_t>& data) = 0;
  virtual void Close() = 0;
};

// The five values in their order; the first failure ends the write (the values before it stay).
// 1 when all five were written. VID/PID 0:0 names no device: nothing is written.
int WriteUsbFlags(UsbFlagsSink& sink, uint16_t vid, uint16_t pid, std::string* error = nullptr);

// The station's store: GetAppFolder() + "registry.ini".
std::string UsbFlagsStorePath();
// At start and after an accepted Setting: writes when registerUsbFlags is set; failures are
// logged to standard error and the station goes on.
void ApplyUsbFlags(const SettingsRecord& record);

}  // namespace kestrum
