/*
 * Checks a typed password against the digest in the settings record and drives the login and
 * change states. Ok tests the current password first in both states, and a new digest is written
 * only in change mode when the two new texts agree. Cancel leaves change mode before it rejects.
 */
#include "app/dialogs/login_model.h"

#include "platform/md5.h"
#include "settings/settings.h"

namespace kestrum {

namespace {
constexpr const char* kWrongPassword = "密码不正确!";
constexpr const char* kMismatch = "两次密码输入不一致!";
constexpr const char* kChangeCaption = "修改密码";
constexpr const char* kChanged = "修改密码成功!";

// Adding 32 turns 'A' (65) into 'a' (97); other characters pass unchanged.
char16_t LowerHex(char16_t c) { return (c >= u'A' && c <= u'F') ? static_cast<char16_t>(c + 32) : c; }
bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
}  // namespace

bool PasswordMatches(const SettingsRecord& record, std::u16string_view password) {
  const std::u16string stored = FieldText(record.adminPasswordHash);
  // The loop indexes 32 characters, so another length is refused first; an empty stored text
  // matches no password.
  if (stored.size() != 32) return false;
  const std::u16string typed = AdminPasswordDigest(password);
  for (std::size_t i = 0; i < 32; ++i) {
    // Only the stored side is lowered, so the computed digest has to use lower-case digits to
    // match.
    if (!IsHex(stored[i]) || LowerHex(stored[i]) != typed[i]) return false;
  }
  return true;
}

LoginDialogModel::Result LoginDialogModel::Ok(std::u16string_view password,
                                              std::u16string_view newPassword,
                                              std::u16string_view confirm) {
  Result result;
  if (!PasswordMatches(*record_, password)) {
    result.message = Refusal{kWrongPassword, "", MessageIcon::kError, kLoginPassword};
    return result;
  }
  if (!changeMode_) {
    result.outcome = Outcome::kAccepted;
    return result;
  }
  // The outcome is still kStayOpen and change mode stays on, so the user can retype.
  if (newPassword != confirm) {
    result.message = Refusal{kMismatch, kChangeCaption, MessageIcon::kError, kLoginNewPassword};
    return result;
  }
  result.message = Refusal{kChanged, kChangeCaption, MessageIcon::kInformation, 0};
  changeMode_ = false;
  SetFieldText(record_->adminPasswordHash, AdminPasswordDigest(newPassword));
  changed_ = true;
  result.outcome = Outcome::kAccepted;
  return result;
}

LoginDialogModel::Result LoginDialogModel::Cancel() {
  Result result;
  if (changeMode_) {
    changeMode_ = false;
    return result;
  }
  result.outcome = Outcome::kRejected;
  return result;
}

}  // namespace kestrum
