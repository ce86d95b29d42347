// Faults of the window seen by an operator: an elapsed time left behind, texts running out of
// their cells, a status column too narrow for its time, the settings' list font not applied at
// start, a title naming a settings file that was not read.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>

#include "app/help_text.h"
#include "app/main_window.h"
#include "app/port_list.h"
#include "platform/app_env.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "settings/settings.h"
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

// The list as a station at start shows it: the settings file's font, the device count of
// LockPort.ini, the window at this width.
struct ListCase {
  const char* name;
  const char* face;  // nullptr: the fresh record's font
  int32_t height;
  int32_t weight;
  int deviceCountIndex;
  int width;
};

TEST_F(WindowFaults, EveryStatusCellShowsItsWordAndElapsedTimeWhole) {
  const ListCase cases[] = {
      {"fresh record, 16 ports", nullptr, 0, 0, 0, 1280},
      {"fresh record, 48 ports", nullptr, 0, 0, 2, 1920},
      {"empty font: the list's default", "", 0, 0, 0, 1280},
      {"empty font, 48 ports", "", 0, 0, 2, 1920},
      {"large bold font", "DejaVu Sans", -20, 700, 0, 1600},
      {"large bold font, 48 ports", "DejaVu Sans", -20, 700, 2, 1920},
  };
  const QStringList texts = {"Pass\n00:00:12", "Fail\n12:34:56", "Succeed\n00:01:05", "100%\n00:00:09",
                             "Processing"};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRecord r = MakeFreshRecord();
    if (c.face) {
      r.listFont = LogFontW{};
      SetFieldTextUtf8(r.listFont.lfFaceName, c.face);
      r.listFont.lfHeight = c.height;
      r.listFont.lfWeight = c.weight;
    }
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;
    ASSERT_TRUE(IniFile(station_ + "/LockPort.ini").WriteInt("Device", "Count", c.deviceCountIndex));
    StationOptions options;
    options.languageOverride = kLangEnglish;
    MainWindow w(options);
    w.resize(c.width, 1000);
    w.show();
    QApplication::processEvents();
    PortListView* list = w.List();
    ASSERT_EQ(list->model()->rowCount(), 16 * (c.deviceCountIndex + 1));
    // Painted cells are measured on the viewport in the list's font, as here.
    for (int row : {0, list->model()->rowCount() - 1}) {
      const QRect cell = list->visualRect(list->model()->index(row, 16));
      for (const QString& text : texts)
        EXPECT_EQ(CellLines(text, list->font(), list->viewport(), cell), text.split('\n'))
            << text.toStdString() << " in a cell of " << cell.width() << "x" << cell.height();
    }
  }
}

// At 1366x768 with 16 rows every cell an operator reads is whole, in both languages: the columns
// are sized from what the drives report, the font made more compact where needed. A text too long
// for any column shows whole in the tool tip of its cut cell.
TEST_F(WindowFaults, EveryCellIsWholeAt1366x768With16Rows) {
  const auto record = [](const std::string& status, const std::string& command = {}) {
    PortStatusRecord r{};
    WriteFixedTextUtf8(r.statusText, 1040, status);
    if (!command.empty()) WriteFixedTextUtf8(r.command, 260, command);
    r.textColor = r.backColor = -1;
    for (auto& c : r.cellColors) c = -1;
    for (auto& c : r.cellColors2) c = -1;
    return r;
  };
  // What drives of every demo size report, with the longest texts of their kind.
  const char* sizes[] = {"4079 MB", "8159 MB", "16351 MB", "32735 MB"};
  const char* ics[] = {"Vell", "VellS", "VellAB", "Wisp"};
  for (uint16_t language : {kLangEnglish, kLangChinese}) {
    SCOPED_TRACE(language);
    StationOptions options;
    options.languageOverride = language;
    MainWindow w(options);
    w.setGeometry(0, 0, 1366, 768);
    w.show();
    for (int port = 0; port < 16; ++port) {
      const std::string csv = ",--,DEMO" + std::to_string(port + 1) + "," + sizes[port % 4] + ",Used: 16 KB,FAT32," +
                              "1F3A 1000,KST00000100" + std::to_string(port % 10) + ",KESTRUM,Flash Disk,Kestrum," +
                              "USB Flash Disk," + ics[port % 4] + ",98DE98927A56,1.0.3.2";
      SendMessage(w.Hwnd(), WM_PORT_STATUS, static_cast<WPARAM>(port), 0, std::make_shared<PortStatusRecord>(record(csv)));
      SendMessage(w.Hwnd(), WM_PORT_STATUS, static_cast<WPARAM>(port), 0,
                  std::make_shared<PortStatusRecord>(record("Pass", "Bin4, Used: 16 KB / 32735 MB")));
    }
    ASSERT_TRUE(kestrum::testing::PumpUntil([&] { return w.Rows().Row(15).cells[12] == ics[3]; }));
    QApplication::processEvents();
    PortListView* list = w.List();
    for (int row = 0; row < 16; ++row)
      for (int column = 0; column < kPortColumns; ++column) {
        const QString text = QString::fromStdString(w.Rows().Row(row).cells[static_cast<std::size_t>(column)]);
        const QRect cell = list->visualRect(list->model()->index(row, column));
        EXPECT_TRUE(CellShowsWhole(text, list->font(), list->viewport(), cell))
            << "row " << row << " column " << column << ": \"" << text.toStdString() << "\" in " << cell.width()
            << "x" << cell.height();
      }
    // All 16 rows in view.
    EXPECT_LE(list->visualRect(list->model()->index(15, 0)).bottom(), list->viewport()->height());

    // A product string no column can hold: its cell is cut, and says it whole when pointed at.
    const std::string longest(63, 'P');
    SendMessage(w.Hwnd(), WM_PORT_STATUS, 3, 0,
                std::make_shared<PortStatusRecord>(record(",--,DEMO4,32735 MB,Used: 16 KB,FAT32,1F3A 1000,KST000001003,"
                                                          "KESTRUM,Flash Disk,Kestrum," + longest + ",Wisp,98DE98927A56,1.0.3.2")));
    QApplication::processEvents();
    QApplication::processEvents();
    const QRect cut = list->visualRect(list->model()->index(3, 11));
    ASSERT_FALSE(CellShowsWhole(QString::fromStdString(longest), list->font(), list->viewport(), cut));
    QHelpEvent tip(QEvent::ToolTip, cut.center(), list->viewport()->mapToGlobal(cut.center()));
    QApplication::sendEvent(list->viewport(), &tip);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), longest);
    QToolTip::hideText();
    w.Shutdown();
  }
}

TEST_F(WindowFaults, TheSettingsListFontIsTheListsFromTheStart) {
  SettingsRecord r = MakeFreshRecord();
  r.listFont = LogFontW{};
  SetFieldTextUtf8(r.listFont.lfFaceName, "DejaVu Serif");
  r.listFont.lfHeight = -22;
  r.listFont.lfWeight = 700;
  r.listFont.lfItalic = 1;
  std::string error;
  ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;
  StationOptions options;
  MainWindow w(options);
  // The list's own font; the one in use is more compact only where cells would be cut.
  const QFont font = w.List()->ListFont();
  EXPECT_EQ(font.family(), "DejaVu Serif");
  EXPECT_EQ(font.pixelSize(), 22);
  EXPECT_TRUE(font.bold());
  EXPECT_TRUE(font.italic());
  // The rows follow the font: a status over its time fits the row's height.
  EXPECT_GE(w.List()->verticalHeader()->defaultSectionSize(), 2 * QFontMetrics(w.List()->font()).lineSpacing());
  w.resize(1600, 1000);
  w.show();
  QApplication::processEvents();
  EXPECT_EQ(w.List()->font(), font) << "empty rows need no compact font";
}

// What the title names at start, by what the linked settings file is.
TEST_F(WindowFaults, TheTitleNamesTheSettingsFileWhoseContentRuns) {
  struct TitleCase {
    const char* name;
    std::string linked;                       // linkedCfgPath; "@" stands for the station folder
    std::function<void(const std::string&)> change;  // done to the linked file after the save
    const char* title;
  };
  const auto truncate = [](const std::string& path) { std::filesystem::resize_file(path, 9000); };
  const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  const TitleCase cases[] = {
      {"no linked file", "", nullptr, "[Default.cfg]"},
      {"linked file read whole", "@/line3.cfg", nullptr, "[line3.cfg]"},
      {"linked file missing", "@/line3.cfg", remove, "[Default.cfg]"},
      {"linked file of the wrong size", "@/line3.cfg", truncate, "[Default.cfg]"},
      {"relative linked path", "line3.cfg", nullptr, "[Default.cfg]"},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(station_ + "/line3.cfg");
    std::string linked = c.linked;
    if (!linked.empty() && linked[0] == '@') linked = station_ + linked.substr(1);
    SettingsRecord r = MakeFreshRecord();
    SetFieldTextUtf8(r.linkedCfgPath, linked);
    SaveSettings(r, SerialMerge::kOperatorEdit);  // a relative link is refused after Default.cfg
    if (c.change) c.change(linked);
    StationOptions options;
    MainWindow w(options);
    EXPECT_TRUE(w.windowTitle().endsWith(c.title)) << w.windowTitle().toStdString();
  }
}

TEST_F(WindowFaults, AfterTheSettingFlowTheTitleNamesTheFileSaved) {
  const std::string missing = station_ + "/gone.cfg";
  SettingsRecord r = MakeFreshRecord();
  SetFieldTextUtf8(r.linkedCfgPath, missing);
  ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit), 0);
  std::filesystem::remove(missing);
  bool accept = false;
  StationOptions options;
  options.dialogs.login = [](QWidget*, SettingsRecord&) { return true; };
  options.dialogs.settings = [&](QWidget*, SettingsRecord& editing) {
    SetFieldTextUtf8(editing.linkedCfgPath, station_ + "/line9.cfg");
    return accept;
  };
  MainWindow w(options);
  EXPECT_TRUE(w.windowTitle().endsWith("[Default.cfg]")) << w.windowTitle().toStdString();
  // Cancel: the settings that run are still Default.cfg's, although the record names gone.cfg.
  w.RunSettingFlow();
  EXPECT_TRUE(w.windowTitle().endsWith("[Default.cfg]")) << w.windowTitle().toStdString();
  accept = true;
  ASSERT_TRUE(w.RunSettingFlow());
  EXPECT_TRUE(std::filesystem::exists(station_ + "/line9.cfg"));
  EXPECT_TRUE(w.windowTitle().endsWith("[line9.cfg]")) << w.windowTitle().toStdString();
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
