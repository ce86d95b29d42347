/*
 * Builds the default settings record and reads and prepares text for its fixed-size fields.
 * SetFieldText and CutToField both end the text at its first NUL. The former refuses text too long
 * for the field, the latter shortens it.
 */
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/md5.h"
#include "settings/settings.h"

namespace kestrum {

static_assert(std::is_trivially_copyable_v<SettingsRecord>);

SettingsRecord MakeFreshRecord() {
  SettingsRecord record;
  // Must come before the assignments; it also zeroes the reserved bytes, which go into the file.
  std::memset(&record, 0, sizeof record);
  record.tag = kSettingsTag;
  record.sysVer = 1;
  record.commandTimeoutSec = 20;
  record.cmdType = 0;
  record.h5DataLengthSectors = 128;
  record.autoControlMode = 0;
  record.listFont.lfHeight = -14;
  SetFieldText(record.listFont.lfFaceName, u"Arial");
  SetFieldText(record.adminPasswordHash, AdminPasswordDigest(u""));
  // Set in the record itself, not only once Default.cfg is written: a station folder that cannot
  // be written must not hide the device-information line.
  record.uiShowId = 1;
  return record;
}

bool SetFieldText(char16_t* field, std::size_t count, std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  // The zero test comes first because count - 1 would wrap; with count 33, 32 units fit.
  if (count == 0 || text.size() > count - 1) {
    return false;
  }
  std::copy(text.begin(), text.end(), field);
  std::fill(field + text.size(), field + count, u'\0');
  return true;
}

std::u16string CutToField(std::u16string_view text, std::size_t count) {
  text = text.substr(0, text.find(u'\0'));
  if (count == 0) {
    return {};
  }
  std::size_t length = std::min(text.size(), count - 1);
  // With count 4 and a high surrogate third of five units, length drops from 3 to 2.
  if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
    --length;  // keep a surrogate pair whole
  }
  return std::u16string(text.substr(0, length));
}

std::string BcdText(const SettingsRecord& record) {
  const char* field = record.bcdText;
  std::size_t length = 0;
  // The bound is tested first, as all five bytes may be non-NUL.
  while (length < sizeof record.bcdText && field[length] != '\0') {
    ++length;
  }
  return AnsiStringToWide(std::string_view(field, length));
}

std::string SettingsTitleName(const SettingsRecord& record) {
  const std::string linked = FieldTextUtf8(record.linkedCfgPath);
  if (linked.empty()) {
    return kDefaultCfgName;
  }
  const std::size_t slash = linked.rfind('/');
  // A path ending in '/' gives an empty name.
  return slash == std::string::npos ? linked : linked.substr(slash + 1);
}

}  // namespace kestrum
