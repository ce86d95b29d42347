// Escape in the station window: with a drop-down or a menu open it closes that and nothing more;
// with none open it closes the station, asking first while a port runs. In a real window on an X
// display (no window manager runs), with the key made by the X server as a keyboard makes it.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <string>

#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "ports/port_manager.h"
#include "tests/app/x_keyboard.h"
#include "tests/ports/port_fakes.h"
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
  // One drive on a fake worker whose run lasts until it is stopped.
  StationOptions OptionsWithARunningDrive() {
    const std::string path = "/sys/devices/fake/host1/target1:0:0/1:0:0:0";
    kestrum::testing::FakeConfig config;
    config.runGate = std::make_shared<kestrum::testing::Gate>();
    factory_->Configure(path, config);
    devices_->SetPresent({path});
    StationOptions o = Options();
    o.makeServices = kestrum::testing::FakeServices(factory_, devices_);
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
  // A question of the window runs its own loop: it is seen, and answered No, from there.
  struct AnswerNo {
    explicit AnswerNo(MainWindow& w) {
      QObject::connect(&poll, &QTimer::timeout, [this, &w] {
        if (QMessageBox* box = Question(w)) {
          asked = box->text();
          box->button(QMessageBox::No)->click();
        }
      });
      poll.start(20);
    }
    QString asked;
    QTimer poll;
  };
  // With the popup open, presses Escape and checks that only the popup went.
  void EscapeClosesOnly(MainWindow& w, QWidget* popup, const char* name) {
    ASSERT_TRUE(PumpUntil([&] { return popup->isVisible() && QApplication::activePopupWidget(); }, 10000))
        << name << ": the popup does not open";
    const AnswerNo question(w);
    keyboard_.PressEscape();
    ASSERT_TRUE(PumpUntil([&] { return !popup->isVisible() && !QApplication::activePopupWidget(); }, 10000))
        << name << ": the popup stays open";
    // Whatever the key did besides has been handled by then.
    QTest::qWait(300);
    EXPECT_TRUE(w.isVisible()) << name << ": the station closed";
    EXPECT_EQ(question.asked.toStdString(), "") << name << ": the station asked to close";
  }
  void DropDownsTakeEscape(MainWindow& w) {
    for (const auto& [caption, name] : {std::pair<uint32_t, const char*>{1077, "Device count"}, {1044, "Lock Type"}}) {
      QComboBox* box = ComboCaptioned(w, caption);
      ASSERT_NE(box, nullptr) << name;
      const int index = box->currentIndex();
      box->showPopup();
      EscapeClosesOnly(w, box->view(), name);
      EXPECT_EQ(box->currentIndex(), index) << name;
    }
  }

  kestrum::testing::XKeyboard keyboard_;
  std::shared_ptr<kestrum::testing::FakeFactory> factory_ = std::make_shared<kestrum::testing::FakeFactory>();
  std::shared_ptr<kestrum::testing::FakeDevices> devices_ = std::make_shared<kestrum::testing::FakeDevices>();
  kestrum::testing::TempDir tmp_{"kestrum-escape"};
};

TEST_F(EscapeKey, ClosesAnOpenDropDownOnlyAndTheIdleStationWithNoneOpen) {
  MainWindow w(Options());
  ShowActive(w);
  DropDownsTakeEscape(w);
  ASSERT_TRUE(w.isVisible());
  keyboard_.PressEscape();
  EXPECT_TRUE(PumpUntil([&] { return !w.isVisible(); }, 10000)) << "Escape with nothing open";
}

TEST_F(EscapeKey, DuringARunClosesAnOpenDropDownOrMenuOnlyAndAsksWithNoneOpen) {
  MainWindow w(OptionsWithARunningDrive());
  ShowActive(w);
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0) && factory_->stats->alive.load() == 1; }));
  w.StartAll();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() == 1; }));

  DropDownsTakeEscape(w);
  std::unique_ptr<QMenu> menu(w.MakePortMenu(0));
  ASSERT_NE(menu, nullptr);
  menu->popup(w.List()->viewport()->mapToGlobal(QPoint(40, 40)));
  EscapeClosesOnly(w, menu.get(), "the row's menu");

  // Nothing open: the station asks, and No keeps it and its run.
  {
    const AnswerNo question(w);
    keyboard_.PressEscape();
    EXPECT_TRUE(PumpUntil([&] { return !question.asked.isEmpty(); }, 10000))
        << "Escape with nothing open asks nothing";
    EXPECT_EQ(question.asked.toStdString(), LoadResString(kStrExitWhileBusy));
    QTest::qWait(300);
  }
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(factory_->stats->runsEnded.load(), 0);

  w.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 1; }));
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
