#include "app/dialogs/sn_setting_model.h"

#include "platform/app_env.h"
#include "settings/settings.h"

namespace kestrum {

std::u16string SnValueCharset(int charset) {
  switch (charset) {
    case 0: return u"0123456789";
    case 1: return u"0123456789ABCDEF";
    case 2: return kSnAscChars;
    default: return {};
  }
}

std::u16string CutToCharset(const std::u16string& text, int charset) {
  const std::u16string allowed = SnValueCharset(charset);
  std::size_t n = 0;
  while (n < text.size() && allowed.find(text[n]) != std::u16string::npos) ++n;
  return text.substr(0, n);
}

namespace {
int ComboIndex(uint32_t value, int entries) {
  return value < static_cast<uint32_t>(entries) ? static_cast<int>(value) : -1;
}
}  // namespace

SnSettingModel::SnSettingModel(SettingsRecord& editing, std::optional<std::u16string> workersValue)
    : record_(&editing) {
  mode_ = ComboIndex(editing.snMode, 3);
  charset_ = ComboIndex(editing.snCharset, 3);
  header_ = FieldText(editing.snHeader);
  value_ = FieldText(editing.snValue);
  // Every mode but Auto and Fixed counts on from the value (the generator's rule).
  if (workersValue && editing.snMode != 0 && editing.snMode != 1) value_ = *workersValue;
  shownMode_ = mode_;
  shownCharset_ = charset_;
  shownHeader_ = header_;
  shownValue_ = value_;
}

void SnSettingModel::SelectCharset(int index) {
  charset_ = index;
  value_ = CutToCharset(value_, index);
}

std::optional<Refusal> SnSettingModel::Ok() {
  if (mode_ < 0) return Refusal{"", "", MessageIcon::kInformation, kSnMode};
  if (charset_ < 0) return Refusal{"", "", MessageIcon::kInformation, kSnCharset};
  if (header_.empty() && value_.empty()) return Refusal{"", "", MessageIcon::kInformation, kSnHeader};
  if (value_.size() < 4) {
    return Refusal{"Value must >= 4, Please edit!", "", MessageIcon::kInformation, kSnValue};
  }
  if (header_.size() > kSnMaxChars || value_.size() > kSnMaxChars ||
      header_.size() + value_.size() > kSnMaxChars) {
    return Refusal{"Header + Value > 48, Please edit!", "", MessageIcon::kInformation, kSnValue};
  }
  // A value or head from a file is not cut on opening; once edited it must keep to its set, so
  // the counter can step it.
  if ((value_ != shownValue_ || charset_ != shownCharset_) &&
      !AllCharsIn(value_, SnValueCharset(charset_))) {
    return Refusal{DialogText(1420001), "", MessageIcon::kInformation, kSnValue};
  }
  if (header_ != shownHeader_ && !AllCharsIn(header_, kSnAscChars)) {
    return Refusal{DialogText(1420002), "", MessageIcon::kInformation, kSnHeader};
  }
  if (mode_ != shownMode_ && record_->snMode != static_cast<uint32_t>(mode_)) {
    record_->snMode = static_cast<uint32_t>(mode_);
    changed_ = true;
  }
  if (charset_ != shownCharset_ && record_->snCharset != static_cast<uint32_t>(charset_)) {
    record_->snCharset = static_cast<uint32_t>(charset_);
    changed_ = true;
  }
  if (header_ != shownHeader_ && FieldText(record_->snHeader) != header_) {
    SetFieldText(record_->snHeader, header_);
    changed_ = true;
  }
  if (value_ != shownValue_) changed_ = true;
  // Once the operator changed the rule, the record wins over the workers' progress: it must then
  // hold the value shown (the workers' counter unless it was edited), never the old one.
  if (changed_ && FieldText(record_->snValue) != value_) SetFieldText(record_->snValue, value_);
  return std::nullopt;
}

}  // namespace kestrum
