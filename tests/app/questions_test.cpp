// The window's questions and notices as the operator meets them, in English and in Chinese: the
// question that stops running drives answers No to Return, every box and file dialog has its
// buttons in the window's language, and the warning about an unreadable linked settings file
// names it once, with why.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/dialogs/dialog_model.h"
#include "app/main_window.h"
#include "app/qt_texts.h"
#include "platform/app_env.h"
#include "ports/port_manager.h"
#include "settings/settings.h"
#include "tests/ports/port_fakes.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

// The button texts expected for one language. An ampersand marks the shortcut letter, and it is
// compared too, since Text() returns the raw button text.
struct Language {
  uint16_t id;
  const char* name;
  const char* yes;
  const char* no;
  const char* ok;
  const char* cancel;
};
constexpr Language kLanguages[] = {
    {kLangEnglish, "English", "&Yes", "&No", "OK", "Cancel"},
    {kLangChinese, "Chinese", "是(&Y)", "否(&N)", "确定", "取消"},
};

// Each test gets its own temporary application folder, so a Default.cfg written by one test is not
// there at the start of the next.
class Questions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_operator_tests"); }
  void SetUp() override { SetAppFolder(tmp_.Path()); }
  void TearDown() override {
    // The UI language belongs to the thread, not to the window, so a test that ended in Chinese
    // would otherwise leave it to the next one.
    SetThreadUiLanguage(kLangEnglish);
    SetAppFolder("");
  }
  // One drive whose run lasts until it is stopped.
  StationOptions RunningDrive(uint16_t language) {
    const std::string path = "/sys/devices/fake/host1/target1:0:0/1:0:0:0";
    kestrum::testing::FakeConfig config;
    // Nothing in these tests opens the gate, so the run is still going when the question comes up,
    // and ends with StopAll().
    config.runGate = std::make_shared<kestrum::testing::Gate>();
    factory_->Configure(path, config);
    devices_->SetPresent({path});
    StationOptions o;
    o.languageOverride = language;
    // The station gets the current factory_, so a test that wants fresh counters must replace
    // factory_ before calling this.
    o.makeServices = kestrum::testing::FakeServices(factory_, devices_);
    return o;
  }
  // Finds a box by its object name, which does not depend on the language. Hidden boxes are
  // skipped because a box that was answered can still be a child of the window. Null means not
  // shown yet, so the callers can poll with it.
  static QMessageBox* Box(QWidget& w, const char* name) {
    for (QMessageBox* b : w.findChildren<QMessageBox*>(name))
      if (b->isVisible()) return b;
    return nullptr;
  }
  static std::string Text(QAbstractButton* b) { return b ? b->text().toStdString() : "<none>"; }

  std::shared_ptr<kestrum::testing::FakeFactory> factory_ = std::make_shared<kestrum::testing::FakeFactory>();
  std::shared_ptr<kestrum::testing::FakeDevices> devices_ = std::make_shared<kestrum::testing::FakeDevices>();
  kestrum::testing::TempDir tmp_{"kestrum-questions"};
};

// Return on the question keeps the station and its run: No is the default, and both buttons are
// in the window's language.
TEST_F(Questions, ExitDuringARunDefaultsToNoInTheWindowsLanguage) {
  for (const Language& lang : kLanguages) {
    SCOPED_TRACE(lang.name);
    // The counters in stats must start at zero for each language. With the first pass's factory,
    // runsEnded would already be 1 when the check for 0 is made.
    factory_ = std::make_shared<kestrum::testing::FakeFactory>();
    MainWindow w(RunningDrive(lang.id));
    w.show();
    // The drive must be present in row 0 and open before StartAll(), or there might be nothing to
    // start.
    ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0) && factory_->stats->alive.load() == 1; }));
    w.StartAll();
    ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() == 1; }));

    std::string asked, yes, no, isDefault, escape;
    bool answered = false;
    // The question is modal: the click on Exit returns only after it is answered. The answer
    // therefore has to come from a timer that fires inside the box's own event loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QMessageBox* box = Box(w, "exitWhileBusy");
      // Ticks before the box appears do nothing, and ticks after the answer must not read the box
      // or press Return again.
      if (!box || answered) return;
      answered = true;
      asked = box->text().toStdString();
      yes = Text(box->button(QMessageBox::Yes));
      no = Text(box->button(QMessageBox::No));
      isDefault = Text(box->defaultButton());
      escape = Text(box->escapeButton());
      // The key goes to the box and not to a button, so the box itself picks the button that
      // Return means.
      QTest::keyClick(box, Qt::Key_Return);
    });
    poll.start(20);
    QTest::mouseClick(w.findChild<QPushButton*>("exit"), Qt::LeftButton);
    poll.stop();
    ASSERT_TRUE(answered) << "Exit during a run asks first";
    EXPECT_EQ(asked, LoadResString(kStrExitWhileBusy, lang.id));
    EXPECT_EQ(yes, lang.yes);
    EXPECT_EQ(no, lang.no);
    EXPECT_EQ(isDefault, lang.no);
    EXPECT_EQ(escape, lang.no);
    // The checks below are for things that must not happen. The wait lets a queued close or stop
    // take effect first, so that they cannot pass merely by being early.
    QTest::qWait(50);
    EXPECT_TRUE(w.isVisible()) << "Return closed the station";
    EXPECT_EQ(factory_->stats->runsEnded.load(), 0) << "Return stopped the run";
    // The run would not end by itself, so it is stopped and seen to end before the window shuts
    // down.
    w.StopAll();
    ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 1; }));
    w.Shutdown();
  }
}

// Every other box and the file dialogs take the language the window runs in, also after a switch.
TEST_F(Questions, BoxesAndFileDialogsFollowTheWindowsLanguage) {
  MainWindow w(StationOptions{});
  for (const Language& lang : kLanguages) {
    SCOPED_TRACE(lang.name);
    // The switch comes before the box and the dialog are built, because standard buttons get their
    // texts when they are created.
    w.SelectLanguage(lang.id);
    QMessageBox box(QMessageBox::Question, "Kestrum", "?",
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel, &w);
    EXPECT_EQ(Text(box.button(QMessageBox::Yes)), lang.yes);
    EXPECT_EQ(Text(box.button(QMessageBox::No)), lang.no);
    EXPECT_EQ(Text(box.button(QMessageBox::Ok)), lang.ok);
    EXPECT_EQ(Text(box.button(QMessageBox::Cancel)), lang.cancel);

    QFileDialog save(&w, QString(), QString::fromStdString(GetAppFolder()), "Config Setting (*.cfg)");
    // A native dialog has no Qt child widgets, so the button box and the labels could not be found
    // in it.
    save.setOption(QFileDialog::DontUseNativeDialog);
    save.setAcceptMode(QFileDialog::AcceptSave);
    auto* buttons = save.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    // Takes the accept button under whichever standard role the dialog gave it; in both cases its
    // text must be the word for Save.
    const QString accept = buttons->button(QDialogButtonBox::Save)
                               ? buttons->button(QDialogButtonBox::Save)->text()
                               : buttons->button(QDialogButtonBox::Open)->text();
    EXPECT_EQ(accept, QtText("QFileDialog", "&Save"));
    EXPECT_EQ(Text(buttons->button(QDialogButtonBox::Cancel)), lang.cancel);
    bool lookIn = false;
    // The label is searched by its text among all labels, so one match anywhere in the dialog is
    // enough.
    for (QLabel* label : save.findChildren<QLabel*>()) lookIn |= label->text() == QtText("QFileDialog", "Look in:");
    EXPECT_TRUE(lookIn);
  }
  w.SelectLanguage(kLangEnglish);  // and back: Qt's own words
  EXPECT_EQ(QtText("QFileDialog", "&Save").toStdString(), "&Save");
  // The temporary box lives until the end of the full expression, long enough for Text() to copy
  // the button's text.
  EXPECT_EQ(Text(QMessageBox(QMessageBox::Question, "Kestrum", "?", QMessageBox::No, &w).button(QMessageBox::No)), "&No");
}

// Writes the record's bytes as they are, without the checks of SaveSettings(). The temporary
// stream closes at the end of the statement, so the file is complete when a caller resizes it or
// starts a window.
void WriteRecord(const std::string& path, const SettingsRecord& r) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof r);
}

// The warning at start: the file once, why, in the window's language.
TEST_F(Questions, AnUnreadableLinkedFileIsToldOnceWithWhyInTheWindowsLanguage) {
  const std::string share = tmp_.Path() + "/share/";
  std::filesystem::create_directories(share);
  WriteRecord(share + "short.cfg", MakeFreshRecord());
  std::filesystem::resize_file(share + "short.cfg", 100);
  // A folder with a settings file's name: the path exists, but is not a regular file.
  std::filesystem::create_directories(share + "folder.cfg");
  struct Case {
    std::string linked;
    uint16_t language;
    std::string why;
  };
  // The folder "gone" is never created, so its path is missing; "line.cfg" has no leading slash
  // and so is relative.
  const Case cases[] = {
      {share + "gone/line.cfg", kLangEnglish, "it does not exist"},
      {share + "gone/line.cfg", kLangChinese, "文件不存在"},
      {share + "short.cfg", kLangEnglish, "it holds 100 bytes, not 9608"},
      {share + "short.cfg", kLangChinese, "文件只有 100 字节，而不是 9608 字节"},
      {share + "folder.cfg", kLangEnglish, "it is not a regular file"},
      {"line.cfg", kLangChinese, "它的路径不是绝对路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked + " " + std::to_string(c.language));
    SettingsRecord r = MakeFreshRecord();
    SetFieldTextUtf8(r.linkedCfgPath, c.linked);
    // Default.cfg must carry the link before the window is constructed, because the settings are
    // read at start.
    WriteRecord(GetAppFolder() + "Default.cfg", r);
    StationOptions options;
    options.languageOverride = c.language;
    MainWindow w(options);
    w.show();
    QMessageBox* box = nullptr;
    // The condition also stores the box it finds, so box is not null once the assertion has
    // passed.
    ASSERT_TRUE(PumpUntil([&] { return (box = Box(w, "linkedSettingsUnreadable")) != nullptr; }, 10000));
    const std::string text = box->text().toStdString();
    const std::string expected =
        SubstituteArgs(LoadResString(32900, c.language), {c.linked, c.why});
    EXPECT_EQ(text, expected);
    std::size_t times = 0;
    // Searching on from at + 1 finds every occurrence, so a path repeated inside the reason would
    // count as 2.
    for (std::size_t at = text.find(c.linked); at != std::string::npos; at = text.find(c.linked, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << text;
    EXPECT_EQ(Text(box->button(QMessageBox::Ok)), c.language == kLangChinese ? "确定" : "OK");
    box->button(QMessageBox::Ok)->click();
    w.Shutdown();
  }
  // A linked file that reads is not a problem.
  SettingsRecord r = MakeFreshRecord();
  // Written before the link is set, so good.cfg does not name itself; only Default.cfg gets the
  // link.
  WriteRecord(share + "good.cfg", r);
  SetFieldTextUtf8(r.linkedCfgPath, share + "good.cfg");
  WriteRecord(GetAppFolder() + "Default.cfg", r);
  MainWindow w(StationOptions{});
  w.show();
  // A box that must not come cannot be waited for, so the window gets a fixed time to show one.
  QTest::qWait(100);
  EXPECT_EQ(Box(w, "linkedSettingsUnreadable"), nullptr);
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
