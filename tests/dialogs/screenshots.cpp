// Pictures of every dialog in English and Chinese, kept in the build tree for a person to look
// at (build/artefacts/dialogs/*.png). Run under Xvfb with the xcb platform, so real fonts are
// used, Chinese included.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/image_dialog.h"
#include "app/dialogs/log_dialog.h"
#include "app/dialogs/partition_dialog.h"
#include "app/dialogs/login_dialog.h"
#include "app/dialogs/setting_dialog.h"
#include "app/dialogs/sn_setting_dialog.h"
#include "tests/dialogs/dialog_fixture.h"
#include "tests/dialogs/fake_services.h"

namespace kestrum {
namespace {

// Dialogs are filled with sample data, shown, grabbed as images and saved as PNG files, once for
// each language the test is instantiated with. The checks cover only a minimum size and a
// successful save; how a picture looks is left to the viewer. Each dialog lives in its own block
// and is gone before the next one is built.
QString ArtefactDir() {
  // Without the variable the pictures go below the current folder.
  const char* bin = std::getenv("KESTRUM_BINARY_DIR");
  QString dir = QString(bin ? bin : ".") + "/artefacts/dialogs";
  QDir().mkpath(dir);
  return dir;
}

// The parameter is the language id; it sets the language of the dialogs and the ending of the file
// names.
class ScreenshotTest : public testing::DialogTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  static void SetUpTestSuite() { testing::EnsureApplication(); }
  void SetUp() override {
    testing::DialogTest::SetUp();
    // Comes after the base set-up, so a language chosen there does not replace the one under test.
    SetThreadUiLanguage(GetParam());
  }
  QString Name(const char* dialog) const {
    return ArtefactDir() + "/" + dialog + (GetParam() == kLangChinese ? "_zh.png" : "_en.png");
  }
  // Shows the widget, lets it lay out and paint, and saves what it shows.
  void Save(QWidget* w, const char* dialog, int minWidth, int minHeight) {
    w->show();
    QApplication::processEvents();
    // Gives layout and painting that are still queued time to finish, or the picture could show a
    // half-built dialog.
    QTest::qWait(50);
    const QImage image = w->grab().toImage();
    // A dialog whose layout collapsed would still save without an error; the minimum size catches
    // it.
    EXPECT_GE(image.width(), minWidth) << dialog;
    EXPECT_GE(image.height(), minHeight) << dialog;
    // A failed save leaves only this function, so the remaining dialogs still get their pictures.
    ASSERT_TRUE(image.save(Name(dialog))) << dialog;
  }
  testing::FakeServices fake_;
};

TEST_P(ScreenshotTest, EveryDialog) {
  SettingsRecord r = testing::BusyRecord();
  r.factoryDriver = 1;
  SettingDialogOptions options;
  options.services = &fake_;
  // A fixed list keeps the picture independent of the ports present on the machine.
  options.comPorts = std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
  options.scriptFolder = dir_ + "/script/";
  {
    CSettingDialog d(r, options);
    Save(&d, "setting", 600, 400);
    // The form is grabbed by itself, so all of it is in the picture even where the dialog shows
    // only a part.
    const QImage form = d.Content()->grab().toImage();
    ASSERT_TRUE(form.save(Name("setting_form")));
  }
  {
    CLoginDialog d(r, fake_);
    Save(&d, "login", 200, 60);
    // Changes the dialog that is already open; the second picture must be at least 100 high
    // instead of 60.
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
  {
    r.partitionType = 3;
    r.partTotalCapacityMb = 7600;
    // 5000 + 600 + 2000 = 7600, so the layout shown fills its total.
    r.lun[0].capacityMb = 5000;
    r.lun[1].capacityMb = 600;
    r.lun[2].capacityMb = 2000;
    // Image content, so the path set below appears in an enabled field.
    r.lun[2].contentMode = 1;
    SetFieldText(r.lun[2].imagePath, u"/srv/images/second.img");
    SetFieldText(r.lun[0].volumeLabel, u"KESTRUM");
    PartitionDialogOptions o;
    o.services = &fake_;
    o.programFolder = u"/srv/station/";
    o.ntfsAvailable = true;
    CDiskPartionDlg d(r, o);
    Save(&d, "partition", 500, 200);
  }
  {
    CImageDialog d(&fake_);
    d.AddDevice("3  ", 2, "ab");
    d.AddDevice("6  ", 5, "a");
    d.show();
    auto* device = d.findChild<QComboBox*>("1124");
    device->setCurrentIndex(0);
    // Setting the index does not emit activated, so it is sent by hand to make the dialog react as
    // to a user's choice.
    emit device->activated(0);
    Save(&d, "image", 250, 150);
  }
  {
    CLogDialog d(LogDialogOptions{&fake_, {}, {}});
    d.SetLogText("Port 3: Vell 64MB\r\nH2 test\r\nWrite 60 MB, Speed 21.40 MB/s\r\n"
                 "Verify data at 1.h2w offset at 29MB, at 112 sector fail!{{Detail}} 03000007\r\n"
                 "Verify data at 1.h2w offset at 29MB, at 123 sector fail!{{Detail}} 03000007\r\n"
                 "H2 Verify fail, error sectors:2 !\r\n",
                 false, 0, 0);
    // Puts in the whole text now, so the picture can't catch a log that is still loading.
    d.FinishLoading();
    Save(&d, "log", 400, 200);
  }
  {
    // The sector named in the log above: 29 MB of 2048 sectors each plus 112 is 59504.
    SectorBytes written = ExpectedH2Sector(1, 112 + 29 * 2048);
    SectorBytes read = written;
    read[0] ^= 1;
    // 0x1a3 is row 26, column 3, so one mark is in the first row and the other far down the grid.
    read[0x1a3] ^= 0x20;
    CH2DataDialog d(written, read, &fake_);
    Save(&d, "compare", 600, 300);
  }
}

// The short names become part of the test names, so a single language can be run on its own.
INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const auto& p) { return p.param == kLangChinese ? "zh" : "en"; });

}  // namespace
}  // namespace kestrum
