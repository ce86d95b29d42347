// The administrator login without widgets: the login and change-password states over the
// password digest of the editing copy. The typed texts pass through Ok() and are never kept,
// logged or shown; the caller clears its edits after each Ok().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

// Control ids of the login dialog.
enum LoginControl : int {
  kLoginPassword = 1016,
  kLoginNewPassword = 1017,
  kLoginConfirm = 1018,
  kLoginNewLabel = 1034,
  kLoginConfirmLabel = 1035,
  kLoginEditPass = 1009,
};

// True when stored holds exactly 32 hexadecimal digits (then a NUL or the field's end) equal,
// without regard to case, to the digest of password.
bool PasswordMatches(const SettingsRecord& record, std::u16string_view password);

class LoginDialogModel {
 public:
  enum class Outcome { kStayOpen, kAccepted, kRejected };
  struct Result {
    Outcome outcome = Outcome::kStayOpen;
    std::optional<Refusal> message;  // the box to show (a refusal or the change's success)
  };

  explicit LoginDialogModel(SettingsRecord& editing) : record_(&editing) {}

  bool ChangeMode() const { return changeMode_; }
  // The change fields and their labels are shown, and "Edit Pass" is enabled, by the mode.
  bool ChangeFieldsVisible() const { return changeMode_; }
  bool EditPassEnabled() const { return !changeMode_; }

  void EditPass() { changeMode_ = true; }
  Result Ok(std::u16string_view password, std::u16string_view newPassword,
            std::u16string_view confirm);
  Result Cancel();
  // True once Ok() stored a new digest.
  bool PasswordChanged() const { return changed_; }

 private:
  SettingsRecord* record_;
  bool changeMode_ = false;
  bool changed_ = false;
};

}  // namespace kestrum
