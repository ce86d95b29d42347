// The login, serial-number rule and bin table models.
#include <gtest/gtest.h>

#include "app/dialogs/bin_model.h"
#include "app/dialogs/login_model.h"
#include "app/dialogs/sn_setting_model.h"
#include "platform/md5.h"
#include "tests/dialogs/dialog_fixture.h"

namespace kestrum {
namespace {

using testing::BusyRecord;
using testing::DifferingOffsets;

// Adds nothing to the shared fixture; it only gives the login tests a suite name of their own.
class LoginModelTest : public testing::DialogTest {};

TEST_F(LoginModelTest, LoginAndChangeTable) {
  using O = LoginDialogModel::Outcome;
  // The record holds this digest as 32 hexadecimal digits, not the password.
  const std::u16string admin = AdminPasswordDigest(u"admin");
  // Digests are compared without regard to letter case. A plain login also leaves the stored one
  // as it is, so the upper-case form is still there afterwards.
  std::u16string adminUpper = admin;
  for (auto& c : adminUpper) c = static_cast<char16_t>(std::toupper(c));
  const std::u16string emoji = u"\U0001F600";  // a surrogate pair: four bytes into MD5
  // The messages say, in the order they first appear, that the password is wrong, that the two new
  // entries differ, and that the change succeeded. An empty message column stands for no message.
  // The current password is checked before the new ones are compared, which the row with both
  // faults shows.
  const struct Case {
    const char* name;
    std::u16string stored;
    bool change;
    std::u16string typed, newPassword, confirm;
    O outcome;
    std::string message;
    std::u16string storedAfter;
  } cases[] = {
      {"fresh, empty password", AdminPasswordDigest(u""), false, u"", u"", u"", O::kAccepted, "", AdminPasswordDigest(u"")},
      {"fresh, wrong password", AdminPasswordDigest(u""), false, u"x", u"", u"", O::kStayOpen, "密码不正确!", AdminPasswordDigest(u"")},
      {"upper-case stored digest", adminUpper, false, u"admin", u"", u"", O::kAccepted, "", adminUpper},
      {"digest of 31 digits", admin.substr(0, 31), false, u"admin", u"", u"", O::kStayOpen, "密码不正确!", admin.substr(0, 31)},
      {"wrong current before new fields", admin, true, u"nope", u"a", u"b", O::kStayOpen, "密码不正确!", admin},
      {"new and confirm differ", admin, true, u"admin", u"a", u"b", O::kStayOpen, "两次密码输入不一致!", admin},
      {"change to empty", admin, true, u"admin", u"", u"", O::kAccepted, "修改密码成功!", AdminPasswordDigest(u"")},
      {"change to non-BMP", admin, true, u"admin", emoji, emoji, O::kAccepted, "修改密码成功!", AdminPasswordDigest(emoji)},
  };
  for (const auto& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    SetFieldText(r.adminPasswordHash, c.stored);
    LoginDialogModel m(r);
    // EditPass must come before Ok, because it switches the model to changing the password;
    // without it Ok is a plain login.
    if (c.change) m.EditPass();
    const auto result = m.Ok(c.typed, c.newPassword, c.confirm);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.message ? result.message->text : "", c.message) << c.name;
    EXPECT_EQ(FieldText(r.adminPasswordHash), c.storedAfter) << c.name;
    // The flag may be set only by a completed change, neither by a plain login nor by a refused
    // attempt.
    EXPECT_EQ(m.PasswordChanged(), c.message == "修改密码成功!") << c.name;
  }
  // A digest field of 33 digits (no terminator) matches nothing.
  SettingsRecord r = MakeFreshRecord();
  std::copy(admin.begin(), admin.end(), r.adminPasswordHash);
  // This overwrites the terminator behind the 32 digits. The first 32 still match, so a comparison
  // that stopped there would let the login through.
  r.adminPasswordHash[32] = u'0';
  EXPECT_EQ(LoginDialogModel(r).Ok(u"admin", u"", u"").outcome, O::kStayOpen);
  // The new digest opens the next login.
  SettingsRecord n = MakeFreshRecord();
  LoginDialogModel change(n);
  change.EditPass();
  // The fresh record's password is empty, so the current password is typed as an empty string.
  ASSERT_EQ(change.Ok(u"", emoji, emoji).outcome, O::kAccepted);
  // An accepted change also takes the model out of change mode.
  EXPECT_FALSE(change.ChangeMode());
  EXPECT_EQ(LoginDialogModel(n).Ok(emoji, u"", u"").outcome, O::kAccepted);
  EXPECT_EQ(LoginDialogModel(n).Ok(u"", u"", u"").outcome, O::kStayOpen);
}

TEST_F(LoginModelTest, CancelLeavesChangeModeFirst) {
  SettingsRecord r = MakeFreshRecord();
  LoginDialogModel m(r);
  EXPECT_FALSE(m.ChangeFieldsVisible());
  EXPECT_TRUE(m.EditPassEnabled());
  m.EditPass();
  EXPECT_TRUE(m.ChangeFieldsVisible());
  EXPECT_FALSE(m.EditPassEnabled());
  // The first Cancel only hides the change fields and keeps the dialog open; the second one closes
  // it as rejected.
  EXPECT_EQ(m.Cancel().outcome, LoginDialogModel::Outcome::kStayOpen);
  EXPECT_FALSE(m.ChangeFieldsVisible());
  EXPECT_EQ(m.Cancel().outcome, LoginDialogModel::Outcome::kRejected);
}

class SnModelTest : public testing::DialogTest {};

TEST_F(SnModelTest, OkRefusalsInOrder) {
  // Header and value may have 48 characters together: 32 + 17 = 49 is refused, 32 + 16 = 48
  // passes. The first row is refused with an empty message, so the focus is the only hint the user
  // gets there.
  const struct {
    std::u16string header, value;
    std::string message;
    int focus;
  } cases[] = {
      {u"", u"", "", kSnHeader},
      {u"KS", u"123", "Value must >= 4, Please edit!", kSnValue},
      {std::u16string(32, u'H'), std::u16string(17, u'1'), "Header + Value > 48, Please edit!", kSnValue},
      {u"", std::u16string(49, u'1'), "Header + Value > 48, Please edit!", kSnValue},
      {std::u16string(32, u'H'), std::u16string(16, u'1'), "<accepted>", 0},
      {u"ks", u"0001", "The header may hold only 0-9, A-Z and _.", kSnHeader},
  };
  for (const auto& c : cases) {
    SettingsRecord r = MakeFreshRecord();
    const SettingsRecord before = r;
    SnSettingModel m(r, std::nullopt);
    m.SetHeader(c.header);
    m.SetValue(c.value);
    const auto refusal = m.Ok();
    // The word for acceptance keeps the first row's empty message apart from no refusal at all.
    EXPECT_EQ(refusal ? refusal->text : "<accepted>", c.message) << Utf16ToUtf8(c.header) << "/" << Utf16ToUtf8(c.value);
    if (refusal) {
      EXPECT_EQ(refusal->focus, c.focus);
      EXPECT_TRUE(DifferingOffsets(r, before).empty());  // a refused OK writes nothing
    } else {
      EXPECT_EQ(FieldText(r.snHeader), c.header);
      EXPECT_EQ(FieldText(r.snValue), c.value);
    }
  }
}

TEST_F(SnModelTest, CharsetOutOfRangeOrModeMissingNeedsAChoice) {
  SettingsRecord r = MakeFreshRecord();
  // Neither number is a known choice, so both show as -1 and the user has to pick. Ok asks for the
  // mode first and for the charset once the mode is set.
  r.snMode = 7;
  r.snCharset = 3;
  SetFieldText(r.snValue, u"ab-12");
  SnSettingModel m(r, std::nullopt);
  EXPECT_EQ(m.Mode(), -1);
  EXPECT_EQ(m.Charset(), -1);
  EXPECT_EQ(m.Value(), u"ab-12");  // not cut on opening
  auto refusal = m.Ok();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->focus, kSnMode);
  EXPECT_EQ(refusal->text, "");
  m.SetMode(2);
  refusal = m.Ok();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->focus, kSnCharset);
  m.SelectCharset(2);  // ASC: "ab-12" has no leading allowed run
  EXPECT_EQ(m.Value(), u"");
  // Charset 2 takes digits, capital letters and the underscore, so this value passes where the
  // lower-case one was cut to nothing.
  m.SetValue(u"AB_12");
  EXPECT_EQ(m.Ok(), std::nullopt);
  EXPECT_EQ(r.snMode, 2u);
  EXPECT_EQ(r.snCharset, 2u);
}

TEST_F(SnModelTest, SwitchingToDecCutsTheValue) {
  SettingsRecord r = MakeFreshRecord();
  r.snCharset = 2;
  SetFieldText(r.snValue, u"12AB34");
  SnSettingModel m(r, std::nullopt);
  // The cut stops at the first character that is not allowed. "12AB34" becomes "12" and not
  // "1234", since later digits are not gathered up.
  m.SelectCharset(0);
  EXPECT_EQ(m.Value(), u"12");
  // Charset 1 is hexadecimal: the Z ends the run, and the 9 behind it is lost as well.
  EXPECT_EQ(CutToCharset(u"00FFZ9", 1), u"00FF");
}

TEST_F(SnModelTest, ShowsTheWorkersCounterAndWritesOnlyWhatChanged) {
  SettingsRecord r = BusyRecord();  // Increase mode, value 00FF in the editing copy
  const SettingsRecord before = r;
  {
    // The second argument is the counter the workers have reached. In Increase mode it is shown in
    // place of the record's own value.
    SnSettingModel m(r, std::u16string(u"0107"));
    EXPECT_EQ(m.Value(), u"0107");
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_FALSE(m.Changed());
  }
  EXPECT_TRUE(DifferingOffsets(r, before).empty());  // the old counter is not put back
  {
    SnSettingModel m(r, std::u16string(u"0107"));
    // One edit is enough to make Ok write the shown value along with the header.
    m.SetHeader(u"KT");
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_TRUE(m.Changed());
  }
  EXPECT_EQ(FieldText(r.snHeader), u"KT");
  EXPECT_EQ(FieldText(r.snValue), u"0107");  // the shown counter, not the stale one
  // In Fixed mode the workers never step the value: the record's own is shown.
  SettingsRecord fixed = BusyRecord();
  fixed.snMode = 1;
  EXPECT_EQ(SnSettingModel(fixed, std::u16string(u"0107")).Value(), u"00FF");
}

TEST_F(SnModelTest, OkWithoutEditsChangesNoByte) {
  for (SettingsRecord r : {MakeFreshRecord(), BusyRecord()}) {
    // A value of at least four characters is needed for Ok to pass, so both records get one before
    // the snapshot is taken.
    SetFieldText(r.snValue, u"0042");
    const SettingsRecord before = r;
    SnSettingModel m(r, std::nullopt);
    ASSERT_EQ(m.Ok(), std::nullopt);
    EXPECT_TRUE(DifferingOffsets(r, before).empty());
  }
  // A head longer than the edit's 32 characters, from a file, is kept whole.
  SettingsRecord r = MakeFreshRecord();
  SetFieldText(r.snHeader, std::u16string(40, u'H'));
  SetFieldText(r.snValue, u"0001");
  SnSettingModel m(r, std::nullopt);
  EXPECT_EQ(m.Header().size(), 40u);
}

class BinModelTest : public testing::DialogTest {};

TEST_F(BinModelTest, FreshTableShowsZerosBlackAndDefaultMode) {
  SettingsRecord r = MakeFreshRecord();
  BinDialogModel m(r);
  EXPECT_EQ(m.ColorMode(), 0);
  for (int i = 0; i < kBinCount; ++i) {
    EXPECT_EQ(m.Row(i).minText, u"0");
    EXPECT_EQ(m.Row(i).color, 0u);
  }
  // Equal minimums count as sorted, so a table of zeros does not raise the question.
  EXPECT_FALSE(m.NeedsSortQuestion());
}

TEST_F(BinModelTest, SortOrdersByMinimumKeepingColoursAndOkStoresTheShownOrder) {
  SettingsRecord r = MakeFreshRecord();
  BinDialogModel m(r);
  // The colours act as tags that show which row went where. 0x111111 marks the edited zero row,
  // and it must stay ahead of the untouched zero rows behind it, so rows with equal minimums keep
  // their order.
  const std::pair<std::u16string, uint32_t> rows[] = {
      {u"4000", 0x0000FF}, {u"0", 0x111111}, {u"16000", 0x00FF00}, {u"8000", 0xFF0000}};
  for (int i = 0; i < 4; ++i) {
    m.SetMinText(i, rows[i].first);
    m.SetColor(i, rows[i].second);
  }
  // A minimum of 0 above one of 16000 breaks the falling order, which is enough to ask.
  EXPECT_TRUE(m.NeedsSortQuestion());
  const SettingsRecord before = r;
  ASSERT_EQ(m.Sort(), std::nullopt);
  EXPECT_TRUE(DifferingOffsets(r, before).empty());  // Sort changes the rows only
  const std::pair<std::u16string, uint32_t> sorted[] = {
      {u"16000", 0x00FF00}, {u"8000", 0xFF0000}, {u"4000", 0x0000FF}, {u"0", 0x111111}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.Row(i).minText, sorted[i].first) << i;
    EXPECT_EQ(m.Row(i).color, sorted[i].second) << i;
  }
  EXPECT_FALSE(m.NeedsSortQuestion());
  // Store returns nothing and so cannot report a bad row; Validate has to come first.
  ASSERT_EQ(m.Validate(), std::nullopt);
  m.Store();
  EXPECT_EQ(r.bins[0].minCapacityMb, 16000u);
  EXPECT_EQ(r.bins[0].color, 0x00FF00u);
  EXPECT_EQ(r.bins[2].minCapacityMb, 4000u);
  EXPECT_EQ(r.bins[3].minCapacityMb, 0u);
}

TEST_F(BinModelTest, RefusesOverflowAndAMissingColourMode) {
  SettingsRecord r = MakeFreshRecord();
  r.binColorMode = 7;
  BinDialogModel m(r);
  EXPECT_EQ(m.ColorMode(), -1);
  auto refusal = m.Validate();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->focus, kBinColorMode);
  // The mode has to be set before the edits are tried, or its own refusal would come up in place
  // of theirs.
  m.SetColorMode(1);
  // An emptied edit is refused as any other value that is no number of the field, by OK and Sort.
  struct Bad {
    std::u16string text;
    const char* says;
  };
  for (const Bad& bad : {Bad{u"99999999999", "Please enter an integer between 0 and 4294967295."},
                         Bad{u"", "Please enter an integer."}, Bad{u"  ", "Please enter an integer."}}) {
    SCOPED_TRACE(Utf16ToUtf8(bad.text));
    // Row 5 is used so that the focus, kBinEditBase plus the row, also proves that the right edit
    // is named.
    m.SetMinText(5, bad.text);
    refusal = m.Validate();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, bad.says);
    EXPECT_EQ(refusal->focus, kBinEditBase + 5);
    EXPECT_TRUE(m.Sort().has_value());
    EXPECT_EQ(m.Row(5).minText, bad.text) << "a refused sort changes no row";
  }
  m.SetMinText(5, u"4294967295");
  // Row 5 now has a larger minimum than the zero rows above it, and Validate still accepts. The
  // order of the rows is a matter for the sort question, not a reason to refuse.
  EXPECT_EQ(m.Validate(), std::nullopt);
  m.Store();
  EXPECT_EQ(r.bins[5].minCapacityMb, 4294967295u);
  EXPECT_EQ(r.binColorMode, 1u);
}

TEST_F(BinModelTest, OkWithoutEditsChangesNoByteAndScrollStopsAtThirty) {
  for (SettingsRecord r : {MakeFreshRecord(), BusyRecord()}) {
    const SettingsRecord before = r;
    BinDialogModel m(r);
    ASSERT_EQ(m.Validate(), std::nullopt);
    m.Store();
    EXPECT_TRUE(DifferingOffsets(r, before).empty());
  }
  // Positions past either end are pulled back to 0 or 30, and those in between pass unchanged.
  EXPECT_EQ(BinDialogModel::ClampScroll(40), 30);
  EXPECT_EQ(BinDialogModel::ClampScroll(-1), 0);
  EXPECT_EQ(BinDialogModel::ClampScroll(12), 12);
}

}  // namespace
}  // namespace kestrum
