/*
 * Turns the settings' VID/PID into five named values and stores them under one registry key in
 * registry.ini. ApplyUsbFlags looks at the switch in the record, builds a StoreSink over that file
 * and hands it to WriteUsbFlags, which knows only the UsbFlagsSink interface and so runs the same
 * against another sink. A failure comes back as 0 with a text, which ApplyUsbFlags prints; its own
 * caller gets no result.
 */
#include "app/usb_flags.h"

#include <cstdio>

#include "platform/app_env.h"
#include "platform/regstore.h"

namespace kestrum {
namespace {

// Four lower-case hex digits for each number, zero-padded, VID first: 0x1234 and 0xABCD give
// "1234abcd".
std::string VidPid(uint16_t vid, uint16_t pid) {
  char b[16];
  std::snprintf(b, sizeof b, "%04x%04x", vid, pid);
  return b;
}

class StoreSink : public UsbFlagsSink {
 public:
  explicit StoreSink(std::string path) : store_(std::move(path)) {}
  bool Open() override { return true; }
  bool SetExpandString(const std::string& name, const std::string& value) override {
    return store_.SetExpandString(kUsbFlagsKey, name, value);
  }
  bool SetString(const std::string& name, const std::string& value) override {
    return store_.SetString(kUsbFlagsKey, name, value);
  }
  bool SetBinary(const std::string& name, const std::vector<uint8_t>& data) override {
    return store_.SetBinary(kUsbFlagsKey, name, data);
  }
  void Close() override {}

 private:
  RegistryStore store_;
};

}  // namespace

int WriteUsbFlags(UsbFlagsSink& sink, uint16_t vid, uint16_t pid, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return 0;
  };
  // Checked before Open, so a refused pair never touches the sink. One zero half passes: 0x1234
  // with 0 gives "12340000".
  if (vid == 0 && pid == 0) return fail("no VID/PID set (0000:0000)");
  if (!sink.Open()) return fail("the UsbFlags key cannot be opened");
  const std::string id = VidPid(vid, pid);
  // The documented value name on every version: "IgnoreHWSerNum" and the eight digits.
  const std::string ignoreName = "IgnoreHWSerNum" + id;
  int result = 1;
  // The chain stops at the first setter that fails but still reaches Close, so an opened sink is
  // closed on either outcome.
  if (!sink.SetExpandString("usbmpid", id)) result = fail("usbmpid not written");
  else if (!sink.SetString("GenericUSBDeviceString", "USB Device"))
    result = fail("GenericUSBDeviceString not written");
  else if (!sink.SetString("GenericCompositeUSBDeviceString", "Composite USB Device"))
    result = fail("GenericCompositeUSBDeviceString not written");
  else if (!sink.SetBinary(ignoreName, {0x01})) result = fail(ignoreName + " not written");
  else if (!sink.SetBinary("GlobalDisableSerNumGen", {0x01}))
    result = fail("GlobalDisableSerNumGen not written");
  sink.Close();
  return result;
}

std::string UsbFlagsStorePath() { return GetAppFolder() + "registry.ini"; }

void ApplyUsbFlags(const SettingsRecord& record) {
  if (record.registerUsbFlags == 0) return;
  StoreSink sink(UsbFlagsStorePath());
  std::string error;
  if (!WriteUsbFlags(sink, record.usbFlagsVid, record.usbFlagsPid, &error))
    std::fprintf(stderr, "kestrum: UsbFlags: %s\n", error.c_str());
}

}  // namespace kestrum
