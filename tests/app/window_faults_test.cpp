// Faults of the window seen by an operator: an elapsed time left behind, texts running out of
// their cells, a status column too narrow for its time.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "app/help_text.h"
#include "app/main_window.h"
#include "app/port_list.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

class WindowFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_window_tests"); }
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    station_ = tmpl;
    SetAppFolder(station_);
  }
  void TearDown() override {
    SetAppFolder("");
    std::filesystem::remove_all(station_);
  }
  std::string station_;
};

PortStatusRecord Record(const char* command, const char* status) {
  PortStatusRecord r{};
  if (command) WriteFixedTextUtf8(r.command, 260, command);
  if (status) WriteFixedTextUtf8(r.statusText, 1040, status);
  r.textColor = -1;
  r.backColor = -1;
  for (auto& c : r.cellColors) c = -1;
  for (auto& c : r.cellColors2) c = -1;
  return r;
}

// A worker thread reports, as workers do (the call waits for the window); the GUI thread runs
// its loop meanwhile.
void PostFromWorker(HWND hwnd, int port, const PortStatusRecord& record) {
  std::atomic<bool> sent{false};
  std::thread t([&] {
    PostPortStatus(hwnd, port, record);
    sent = true;
  });
  while (!sent) QApplication::processEvents(QEventLoop::AllEvents, 5);
  t.join();
}

TEST_F(WindowFaults, ElapsedTimeIsCurrentAfterAQuietSpell) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  MainWindow w(options);
  PostFromWorker(w.Hwnd(), 0, Record("!startTime", nullptr));
  // Nothing else reaches the window for over two seconds, as during a long H2 phase.
  QElapsedTimer quiet;
  quiet.start();
  while (quiet.elapsed() < 2300) QApplication::processEvents(QEventLoop::AllEvents, 20);
  PostFromWorker(w.Hwnd(), 0, Record(nullptr, "50%"));
  QElapsedTimer t;
  t.start();
  QString cell;
  while (t.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    cell = w.List()->model()->index(0, 16).data().toString();
    if (cell.startsWith("50%")) break;
  }
  ASSERT_TRUE(cell.startsWith("50%\n")) << cell.toStdString();
  const QString elapsed = cell.mid(4);
  // The timer ticks once a second, so the time shown may trail by up to a tick, never more.
  EXPECT_TRUE(elapsed == "00:00:01" || elapsed == "00:00:02" || elapsed == "00:00:03")
      << elapsed.toStdString();
}

TEST_F(WindowFaults, StatusColumnHoldsAnElapsedTimeAtEverySize) {
  StationOptions options;
  MainWindow w(options);
  w.show();
  for (int width : {1200, 1600, 2400}) {
    w.resize(width, 800);
    QApplication::processEvents();
    w.List()->Layout();
    const int needed = w.List()->fontMetrics().horizontalAdvance("00:00:00");
    EXPECT_GE(w.List()->columnWidth(16) - 7, needed) << width;
  }
}

TEST(FitCellText, WrapsWordsCutsLongWordsAndPathsAndMarksWhatIsLeft) {
  kestrum::testing::EnsureQtApplication("app_window_tests");
  const QFontMetrics fm(QApplication::font());
  const int w = fm.horizontalAdvance("0123456789");
  const QString ellipsis(QChar(0x2026));
  // Text that fits stays as it is, line feeds kept.
  EXPECT_EQ(FitCellText("12%\n00:01:05", fm, w, 2), QStringList({"12%", "00:01:05"}));
  // Words wrap at blanks.
  const QStringList wrapped = FitCellText("Used: 4 KB", fm, fm.horizontalAdvance("Used: 4"), 3);
  EXPECT_EQ(wrapped, QStringList({"Used: 4", "KB"}));
  // A word too long for a line ends in an ellipsis; a path keeps both ends.
  const QStringList word = FitCellText("98DE98927A5698DE", fm, w, 2);
  ASSERT_EQ(word.size(), 1);
  EXPECT_TRUE(word[0].endsWith(ellipsis)) << word[0].toStdString();
  const QStringList path = FitCellText("/media/operator/LONGVOLUMENAME/files", fm, w, 2);
  ASSERT_EQ(path.size(), 1);
  EXPECT_TRUE(path[0].startsWith("/")) << path[0].toStdString();
  EXPECT_TRUE(path[0].endsWith("s")) << path[0].toStdString();
  EXPECT_TRUE(path[0].contains(ellipsis));
  // More lines than the cell holds: the last shown line says that text was left out.
  const QStringList cut = FitCellText("one\ntwo\nthree", fm, w, 2);
  ASSERT_EQ(cut.size(), 2);
  EXPECT_EQ(cut[0], "one");
  EXPECT_TRUE(cut[1].endsWith(ellipsis));
  for (const QString& line : FitCellText("a b c d e f g h i j k l m n o p q r s t u v w x y z", fm, w, 9))
    EXPECT_LE(fm.horizontalAdvance(line), w) << line.toStdString();
}

TEST_F(WindowFaults, HelpTextFitsThePanelWidth) {
  HelpText help;
  QFont small = help.font();
  small.setPointSize(8);
  help.setFont(small);
  const QString text = QString::fromUtf8("主控型号\t\t\t功能\n") + QString(76, '-') +
                       QString::fromUtf8("\nVell\\VellS\\VellAB\t\t不支持解CODE\nWisp\t\t\t\t专供第3方特殊应用");
  help.setText(text);
  EXPECT_EQ(help.text(), text);  // the text itself is kept
  // At the panel's width every line that is not the separator shows whole, wrapped if need be.
  const int width = 218;
  const int height = help.heightForWidth(width);
  EXPECT_GE(height, 4 * QFontMetrics(small).lineSpacing());
  EXPECT_GT(help.heightForWidth(120), height);  // narrower: more lines, nothing cut away
}

}  // namespace
}  // namespace kestrum
