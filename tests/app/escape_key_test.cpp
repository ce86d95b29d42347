// Escape in the station window: with a drop-down or a menu open it closes that and nothing more;
// with none open it closes the station, asking first while a port runs. In a real window on an X
// display, with the key made by the X server as a keyboard makes it.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <string>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "tests/app/x_keyboard.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

class EscapeKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_escape_tests"); }
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "a real window on an X display";
    ASSERT_TRUE(keyboard_.Error().empty()) << keyboard_.Error();
    SetAppFolder(tmp_.Path());
  }
  void TearDown() override { SetAppFolder(""); }

  static StationOptions Options() {
    StationOptions o;
    o.languageOverride = kLangEnglish;
    return o;
  }
  // The combo a caption of the panel names.
  static QComboBox* ComboCaptioned(MainWindow& w, uint32_t caption) {
    const QString text = QString::fromStdString(LoadResString(caption));
    for (QLabel* label : w.findChildren<QLabel*>())
      if (label->text() == text) return qobject_cast<QComboBox*>(label->buddy());
    return nullptr;
  }
  static void ShowActive(MainWindow& w) {
    w.resize(1300, 900);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  }
  static QMessageBox* Question(MainWindow& w) {
    for (QMessageBox* b : w.findChildren<QMessageBox*>())
      if (b->isVisible()) return b;
    return nullptr;
  }
  // Opens the drop-down, presses Escape and checks that only the drop-down went.
  void EscapeClosesOnly(MainWindow& w, QComboBox* box, const char* name) {
    ASSERT_NE(box, nullptr) << name;
    const int index = box->currentIndex();
    box->showPopup();
    ASSERT_TRUE(PumpUntil([&] { return box->view()->isVisible() && QApplication::activePopupWidget(); }, 10000))
        << name;
    keyboard_.PressEscape();
    ASSERT_TRUE(PumpUntil([&] { return !box->view()->isVisible() && !QApplication::activePopupWidget(); }, 10000))
        << name << ": the drop-down stays open";
    // Whatever the key did besides has been handled by then.
    QTest::qWait(300);
    EXPECT_TRUE(w.isVisible()) << name << ": the station closed";
    EXPECT_EQ(Question(w), nullptr) << name << ": the station asks to close";
    EXPECT_EQ(box->currentIndex(), index) << name;
  }

  kestrum::testing::XKeyboard keyboard_;
  kestrum::testing::TempDir tmp_{"kestrum-escape"};
};

TEST_F(EscapeKey, ClosesAnOpenDropDownOnlyAndTheIdleStationWithNoneOpen) {
  MainWindow w(Options());
  ShowActive(w);
  EscapeClosesOnly(w, ComboCaptioned(w, 1077), "Device count");
  EscapeClosesOnly(w, ComboCaptioned(w, 1044), "Lock Type");
  ASSERT_TRUE(w.isVisible());
  keyboard_.PressEscape();
  EXPECT_TRUE(PumpUntil([&] { return !w.isVisible(); }, 10000)) << "Escape with nothing open";
}

}  // namespace
}  // namespace kestrum
