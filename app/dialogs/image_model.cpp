/*
 * Keeps the listed drives in a map by port and turns the operator's choices into a checked port,
 * LUN and sector range. A chosen drive is held as its position in the map's order, the same order
 * DeviceEntries lists, so a device added afterwards can shift it and the drive must then be
 * selected again. Validate writes the results after the last check has passed.
 */
#include "app/dialogs/image_model.h"

#include <cstdint>
#include <iterator>

namespace kestrum {

void ImageDialogModel::AddDevice(int port, std::u16string label, std::u16string lunText, std::string identity) {
  devices_[port] = ImageDevice{std::move(label), std::move(lunText), std::move(identity)};
}

std::vector<std::pair<std::u16string, int>> ImageDialogModel::DeviceEntries() const {
  std::vector<std::pair<std::u16string, int>> out;
  for (const auto& [port, device] : devices_) out.emplace_back(device.label, port);
  return out;
}

void ImageDialogModel::SelectDevice(int entry) {
  device_ = entry >= 0 && entry < static_cast<int>(devices_.size()) ? entry : -1;
  lun_ = -1;
}

std::vector<std::u16string> ImageDialogModel::LunEntries() const {
  std::vector<std::u16string> out;
  if (device_ < 0) return out;
  const ImageDevice& d = std::next(devices_.begin(), device_)->second;
  const char16_t* names[] = {u"01:", u"02:", u"03:"};
  // The names limit the list to three: a lunText of 2 characters gives 01: and 02:, one of 5 still
  // gives three entries.
  for (std::size_t i = 0; i < 3 && i < d.lunText.size(); ++i) out.emplace_back(names[i]);
  return out;
}

std::optional<Refusal> ImageDialogModel::Validate(const std::function<std::string(int port)>& currentIdentity) {
  if (device_ < 0) return Refusal{"", "", MessageIcon::kInformation, kImgDevice};
  if (lun_ < 0 || lun_ >= static_cast<int>(LunEntries().size())) {
    return Refusal{"", "", MessageIcon::kInformation, kImgLun};
  }
  uint64_t start = 0, end = 0;
  if (rangeMode == 2) {
    if (auto r = ReadDecimal(startText, 0, UINT32_MAX, true, kImgStart, &start)) return r;
    if (auto r = ReadDecimal(endText, 0, UINT32_MAX, true, kImgEnd, &end)) return r;
    // The end must lie above the start: 0 to 1 passes, 100 to 100 is refused.
    if (end == 0 || start >= end) return Refusal{"", "", MessageIcon::kInformation, kImgStart};
  } else {
    // The other modes ignore the edits, but a number that cannot be a sector is never passed on.
    if (ReadDecimal(startText, 0, UINT32_MAX, true, kImgStart, &start)) start = 0;
    if (ReadDecimal(endText, 0, UINT32_MAX, true, kImgEnd, &end)) end = 0;
  }
  if (imagePath.empty()) return Refusal{"", "", MessageIcon::kInformation, kImgBrowse};
  if (auto r = CheckFits(imagePath, kImagePathChars, kImgBrowse, true)) return r;
  const auto entry = std::next(devices_.begin(), device_);
  // Runs last so the drive is looked up just before the results are stored. An identity left empty
  // at AddDevice can never match once a check is set.
  if (currentIdentity) {
    const std::string now = currentIdentity(entry->first);
    if (now.empty() || now != entry->second.identity) {
      return Refusal{DialogText(kStrDriveChanged, {std::to_string(entry->first + 1)}), "",
                     MessageIcon::kError, kImgDevice};
    }
  }
  devicePort = entry->first;
  lunIndex = lun_;
  startLba = static_cast<uint32_t>(start);
  endLba = static_cast<uint32_t>(end);
  return std::nullopt;
}

}  // namespace kestrum
