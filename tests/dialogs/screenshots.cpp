// Pictures of every dialog in English and Chinese, kept in the build tree for a person to look
// at (build/artefacts/dialogs/*.png). Run under Xvfb with the xcb platform, so real fonts are
// used, Chinese included.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/setting_dialog.h"
#include "app/dialogs/sn_setting_dialog.h"
#include "tests/dialogs/dialog_fixture.h"
#include "tests/dialogs/fake_services.h"

namespace kestrum {
namespace {

QString ArtefactDir() {
  const char* bin = std::getenv("KESTRUM_BINARY_DIR");
  QString dir = QString(bin ? bin : ".") + "/artefacts/dialogs";
  QDir().mkpath(dir);
  return dir;
}

class ScreenshotTest : public testing::DialogTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  static void SetUpTestSuite() { testing::EnsureApplication(); }
  void SetUp() override {
    testing::DialogTest::SetUp();
    SetThreadUiLanguage(GetParam());
  }
  QString Name(const char* dialog) const {
    return ArtefactDir() + "/" + dialog + (GetParam() == kLangChinese ? "_zh.png" : "_en.png");
  }
  // Shows the widget, lets it lay out and paint, and saves what it shows.
  void Save(QWidget* w, const char* dialog, int minWidth, int minHeight) {
    w->show();
    QApplication::processEvents();
    QTest::qWait(50);
    const QImage image = w->grab().toImage();
    EXPECT_GE(image.width(), minWidth) << dialog;
    EXPECT_GE(image.height(), minHeight) << dialog;
    ASSERT_TRUE(image.save(Name(dialog))) << dialog;
  }
  testing::FakeServices fake_;
};

TEST_P(ScreenshotTest, EveryDialog) {
  SettingsRecord r = testing::BusyRecord();
  r.factoryDriver = 1;
  SettingDialogOptions options;
  options.services = &fake_;
  options.comPorts = std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
  options.scriptFolder = dir_ + "/script/";
  {
    CSettingDialog d(r, options);
    Save(&d, "setting", 600, 400);
    const QImage form = d.Content()->grab().toImage();
    ASSERT_TRUE(form.save(Name("setting_form")));
  }
  {
    CLoginDialog d(r, fake_);
    Save(&d, "login", 200, 60);
    d.findChild<QPushButton*>(QString::number(kLoginEditPass))->click();
    Save(&d, "login_change", 200, 100);
  }
  {
    CSNSettingDlg d(r, std::nullopt, fake_);
    Save(&d, "sn_setting", 300, 100);
  }
  {
    CBinDialog d(r, fake_);
    Save(&d, "bin", 400, 250);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const auto& p) { return p.param == kLangChinese ? "zh" : "en"; });

}  // namespace
}  // namespace kestrum
