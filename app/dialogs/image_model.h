// The image dialog without widgets: which drive (by port), which of its LUNs, which range of
// sectors and the file to save, handed to the port manager's create-image command at OK. Each
// device keeps its own LUN text, and OK checks that the port still holds the drive that was listed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_model.h"

namespace kestrum {

enum ImageControl : int {
  kImgDevice = 1124,
  kImgLun = 1148,
  kImgWhole = 1119,
  kImgFindEnd = 1120,
  kImgCustom = 1121,
  kImgStart = 1122,
  kImgEnd = 1123,
  kImgPath = 1125,
  kImgBrowse = 1126,
};

enum ImageStringId : uint32_t {
  kStrImageCaption = 1470000,
  kStrDriveChanged = 1470001,  // {1} the port
};

inline constexpr std::size_t kImagePathChars = 260;  // the request's field, terminator included

struct ImageDevice {
  std::u16string label;
  std::u16string lunText;   // one character per LUN
  std::string identity;     // what names the drive on the port (its device path)
};

class ImageDialogModel {
 public:
  // Before the dialog runs, once per present port (a port added twice keeps the later drive).
  void AddDevice(int port, std::u16string label, std::u16string lunText, std::string identity = {});
  const std::map<int, ImageDevice>& Devices() const { return devices_; }

  // Combo entries in ascending port order: label and port.
  std::vector<std::pair<std::u16string, int>> DeviceEntries() const;
  // The n-th device entry chosen (-1 none): the LUN entries ("01:" to "03:") follow it.
  void SelectDevice(int entry);
  int SelectedDevice() const { return device_; }
  std::vector<std::u16string> LunEntries() const;
  void SelectLun(int entry) { lun_ = entry; }
  int SelectedLun() const { return lun_; }

  int rangeMode = 1;  // 0 whole disk, 1 find the end, 2 custom
  std::u16string startText = u"0", endText = u"0";
  std::u16string imagePath;

  // OK's checks. A refusal with an empty text is silent (the operator corrects the choice); too
  // long a path, an LBA beyond 32 bits or a drive that left its port come with a message.
  // currentIdentity gives what the port holds now (empty: no drive); unset: not checked.
  std::optional<Refusal> Validate(const std::function<std::string(int port)>& currentIdentity = {});

  // Results after a successful Validate.
  int devicePort = -1;
  int lunIndex = -1;
  uint32_t startLba = 0, endLba = 0;

 private:
  std::map<int, ImageDevice> devices_;
  int device_ = -1;
  int lun_ = -1;
};

}  // namespace kestrum
