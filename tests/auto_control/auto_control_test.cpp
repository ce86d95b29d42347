// The auto-control combo and the link-state text in the window (no port manager): what the
// operator sees for each mode and each way an opening ends, and script errors that never block.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/auto_control.h"
#include "app/main_window.h"
#include "link/lua_script.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using testing::PumpUntil;

QString Res(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  // The zeroed address asks for port 0, so the kernel picks a free one, which getsockname writes
  // back into the same struct. The socket never listens and is closed before the return, so a
  // connection is refused unless another process takes the port in between.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Gives each test its own app folder with two Lua scripts. Open must run before window_, combo_ or
// linkState_ is used, and tests wrap it in ASSERT_NO_FATAL_FAILURE because an ASSERT inside a
// helper returns only from that helper.
class AutoControlGui : public ::testing::Test {
 protected:
  // Qt widgets cannot be built before a QApplication exists.
  static void SetUpTestSuite() { testing::EnsureQtApplication("auto_control_gui_test"); }
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/kestrum_auto_control_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
    SetAppFolder(folder_);
    MakeDirs(GetAppFolder() + "script");
    std::ofstream(GetAppFolder() + "script/noisy.lua") << R"(
      function RecvMessage(frame, mode) error("frame not understood: " .. frame) end
    )";
    // RecvMessage reports two codes for a frame. AnswerControler formats the two bytes it is
    // handed as hex and keeps them, so that Last can tell a test what came back.
    std::ofstream(GetAppFolder() + "script/ask.lua") << R"(
      function RecvMessage(frame, mode) return true, 2, ByteArray.btnew(2, 1) end
      function AnswerControler(codes, n, mode)
        last = string.format("%02X%02X", ByteArray.btget(codes, 0), ByteArray.btget(codes, 1))
        return n, last
      end
      function Last() return last end
    )";
  }

  // The window over a Default.cfg whose link names the script.
  void Open(const char* script) {
    SettingsRecord r = MakeFreshRecord();
    // Both ways of opening are set up to fail: nothing listens on the TCP port and the serial port
    // name belongs to no device.
    SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
    r.link.tcpPort = ClosedPort();
    SetFieldTextUtf8(r.link.comPortName, "ttyKsNo");
    SetFieldTextUtf8(r.link.scriptFile, script);
    std::string error;
    // Saved before the window is built, since the window takes its link settings from the file.
    ASSERT_EQ(SaveSettings(r, SerialMerge::kKeepWorkers, &error), 0) << error;
    StationOptions options;
    // Fixed to English because the combo search below and several tests compare literal English
    // texts.
    options.languageOverride = kLangEnglish;
    window_ = std::make_unique<MainWindow>(std::move(options));
    combo_ = nullptr;
    // The widgets are recognised by their looks: the combo by three entries starting with
    // "Manual", the label by its boxed frame and centred text. If several match, the last one
    // wins, so another widget of the same looks could be picked instead.
    for (QComboBox* c : window_->findChildren<QComboBox*>())
      if (c->count() == 3 && c->itemText(0) == "Manual") combo_ = c;
    ASSERT_NE(combo_, nullptr);
    for (QLabel* l : window_->findChildren<QLabel*>())
      if (l->frameShape() == QFrame::Box && l->alignment() == Qt::AlignCenter) linkState_ = l;
    ASSERT_NE(linkState_, nullptr);
  }

  void TearDown() override {
    // The window goes before its folder is unset and deleted. combo_ and linkState_ are its
    // children and dangle from here on.
    window_.reset();
    SetAppFolder("");
    std::filesystem::remove_all(folder_);
  }

  std::string folder_;
  std::unique_ptr<MainWindow> window_;
  QComboBox* combo_ = nullptr;
  QLabel* linkState_ = nullptr;
};

TEST_F(AutoControlGui, EachModeShowsItsLinkState) {
  ASSERT_NO_FATAL_FAILURE(Open("noisy.lua"));
  AutoControl& ac = *window_->Machine();
  EXPECT_TRUE(linkState_->isHidden());  // Manual at start

  // TCP/IP: "..." at once, the window goes on, then the refused connection shows as a failure.
  ac.SelectMode(kAutoTcp);
  EXPECT_EQ(linkState_->text(), "...");
  EXPECT_FALSE(linkState_->isHidden());
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  EXPECT_EQ(linkState_->text(), "Connect Fail");
  EXPECT_NE(linkState_->styleSheet().indexOf("#ff0000"), -1);
  // A failed opening does not undo the choice: the setting holds 2 for TCP/IP, as it holds 1 for
  // Com and 0 for Manual further down.
  EXPECT_EQ(window_->Settings().autoControlMode, 2u);
  EXPECT_EQ(combo_->currentIndex(), 2);

  // Com on a port that does not exist.
  ac.SelectMode(kAutoCom);
  // The wait ends at any text other than "...". The label still showed the TCP failure before this
  // call, so the wait proves a new result only if SelectMode has replaced that text before it
  // returns.
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  EXPECT_EQ(linkState_->text(), "Connect Fail");
  EXPECT_EQ(window_->Settings().autoControlMode, 1u);

  ac.SelectMode(kAutoManual);
  EXPECT_TRUE(linkState_->isHidden());
  EXPECT_EQ(window_->Settings().autoControlMode, 0u);

  // The language follows.
  window_->SelectLanguage(kLangChinese);
  // The text is read from an opening made after the switch; whether a text already on the label
  // gets translated is not tested.
  ac.SelectMode(kAutoCom);
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  EXPECT_EQ(linkState_->text().toStdString(), "连接失败");
}

TEST_F(AutoControlGui, ScriptErrorsShowWithoutBlockingTheWindow) {
  ASSERT_NO_FATAL_FAILURE(Open("noisy.lua"));
  AutoControl& ac = *window_->Machine();
  ac.SelectMode(kAutoTcp);  // loads the script; the opening fails, the script stays
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  // The failed connection must leave the script loaded, or the frames below would never reach
  // RecvMessage.
  ASSERT_TRUE(ac.Protocol().HasScript());
  // The protocol takes frames straight from the test here, as the link would hand them over.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ac.Protocol().OnLinkText("@x+"), 1);
  // topLevelWidgets also returns hidden windows, hence the visibility test.
  QMessageBox* box = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_NE(box->text().indexOf("frame not understood: @x+"), -1) << box->text().toStdString();
  // Three frames raise three errors, and the one box found has to carry both the script's own
  // message and the count.
  EXPECT_NE(box->text().indexOf("3 script errors"), -1) << box->text().toStdString();
}

// Why an opening failed is shown in the window, in its language, not only on standard error.
struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  uint16_t language;
  int mode;
  const char* script;
  const char* shows;  // the box's text begins so; {folder} and {port} are filled in
};

// Adds a parameter to the plain fixture, so each table row runs with a folder and a window of its
// own.
class AutoControlFailures : public AutoControlGui, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AutoControlFailures, ShowTheirReasonInTheWindowsLanguage) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open(c.script));
  // The window opens in English, so the language has to change before the opening composes its
  // failure text.
  window_->SelectLanguage(c.language);
  AutoControl& ac = *window_->Machine();
  ac.SelectMode(c.mode);
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  // Res takes no language, so the expected text follows the one just selected and this line serves
  // the English and the Chinese rows alike.
  EXPECT_EQ(linkState_->text(), Res(5002));
  QMessageBox* box = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
  ASSERT_NE(box, nullptr) << "the reason is not shown";
  EXPECT_FALSE(box->isModal());
  // The folder and the port differ from run to run, so the table holds placeholders for them.
  QString expected = QString::fromUtf8(c.shows);
  expected.replace("{folder}", QString::fromStdString(GetAppFolder() + "script/"));
  expected.replace("{port}", QString::number(window_->Settings().link.tcpPort));
  // Only the beginning is compared, because the refused connections go on with a cause that the
  // table does not fix.
  EXPECT_TRUE(box->text().startsWith(expected)) << box->text().toStdString() << "\nnot\n" << expected.toStdString();
  EXPECT_EQ(linkState_->toolTip(), box->text());
}

// The first three rows fail at the script, before any connection is tried. The ask.lua rows get
// past it and fail at the connection or at the baud rate.
INSTANTIATE_TEST_SUITE_P(
    Table, AutoControlFailures,
    ::testing::Values(
        FailureCase{"NoScriptName", kLangEnglish, kAutoTcp, "",
                    "Connect Fail: script \"\": not a plain file name in the script folder {folder}"},
        FailureCase{"NoScriptNameChinese", kLangChinese, kAutoTcp, "", "连接失败：脚本“”：不是脚本文件夹 {folder} 中的文件名"},
        FailureCase{"MissingScriptChinese", kLangChinese, kAutoTcp, "absent.lua",
                    "连接失败：脚本 absent.lua 无法加载：cannot open {folder}absent.lua"},
        FailureCase{"RefusedConnection", kLangEnglish, kAutoTcp, "ask.lua",
                    "Connect Fail: cannot connect to 127.0.0.1:{port}: "},
        FailureCase{"RefusedConnectionChinese", kLangChinese, kAutoTcp, "ask.lua",
                    "连接失败：无法连接到 127.0.0.1:{port}："},
        // A fresh record's baud rate is 0.
        FailureCase{"BaudRateZeroChinese", kLangChinese, kAutoCom, "ask.lua", "连接失败：波特率 0 无效"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(AutoControlGui, WithoutAPortManagerTheNamedPortsFailToStart) {
  ASSERT_NO_FATAL_FAILURE(Open("ask.lua"));
  ASSERT_EQ(window_->PortManager(), nullptr);
  AutoControl& ac = *window_->Machine();
  ac.SelectMode(kAutoTcp);
  ASSERT_TRUE(PumpUntil([&] { return linkState_->text() != "..."; }));
  ASSERT_TRUE(ac.Protocol().HasScript());
  // The frame is handled without a script error, so the result is 0 where noisy.lua gives 1. With
  // no port manager the two named ports fail, and AnswerControler is handed 0x96 for each, which
  // Last returns as "9696".
  EXPECT_EQ(ac.Protocol().OnLinkText("@x+"), 0);
  const char* last = nullptr;
  // The signature ">s" passes no arguments and takes one string back.
  ASSERT_EQ(CallLuaFunction(*ac.Protocol().Script(), "Last", ">s", &last), 1);
  EXPECT_STREQ(last, "9696");
}

}  // namespace
}  // namespace kestrum
