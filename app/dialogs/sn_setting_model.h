// The serial-number rule dialog without widgets: mode, character set, head and value of the
// editing copy. The value shown is the workers' current counter when they have advanced it, and
// Ok() writes a field only when the operator's value differs from what was shown, so opening the
// dialog and pressing OK never puts an old counter back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

enum SnControl : int {
  kSnMode = 1065,
  kSnCharset = 1066,
  kSnHeader = 1067,
  kSnValue = 1068,
};

inline constexpr int kSnHeaderEditChars = 32;
inline constexpr int kSnMaxChars = 48;
inline constexpr char16_t kSnAscChars[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_";

// The characters the value may hold under a character set (0 Dec, 1 Hex, 2 ASC); empty for any
// other set.
std::u16string SnValueCharset(int charset);
// text cut after its longest leading run of characters of the set.
std::u16string CutToCharset(const std::u16string& text, int charset);

class SnSettingModel {
 public:
  // workersValue: the counter the workers last wrote back, when they did since the operator set
  // the rule; shown in place of the editing copy's value in the Increase mode.
  SnSettingModel(SettingsRecord& editing, std::optional<std::u16string> workersValue);

  int Mode() const { return mode_; }          // -1: none selected
  int Charset() const { return charset_; }    // -1: none selected
  const std::u16string& Header() const { return header_; }
  const std::u16string& Value() const { return value_; }

  void SetMode(int index) { mode_ = index; }
  // A change of the character combo: the value is cut to the new set.
  void SelectCharset(int index);
  void SetHeader(std::u16string text) { header_ = std::move(text); }
  void SetValue(std::u16string text) { value_ = std::move(text); }

  // The checks of OK in order; nothing is written on a refusal.
  std::optional<Refusal> Ok();
  // True once Ok() wrote any of the four fields.
  bool Changed() const { return changed_; }

 private:
  SettingsRecord* record_;
  int mode_, charset_;
  std::u16string header_, value_;
  int shownMode_, shownCharset_;
  std::u16string shownHeader_, shownValue_;
  bool changed_ = false;
};

}  // namespace kestrum
