// The window's dialogs and messages as the operator meets them, one table in both languages: each
// row opens a box or a chooser the way the operator does, with Qt's own dialogs, and looks at what
// comes up (its default button, the folder a chooser opens in, the language of every text it
// shows), then answers it with Escape and checks what that left behind.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/dialog_model.h"
#include "app/dialogs/image_dialog.h"
#include "app/dialogs/partition_dialog.h"
#include "app/dialogs/setting_dialog.h"
#include "app/main_window.h"
#include "platform/app_env.h"
#include "settings/settings.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

// What came up.
struct Seen {
  bool shown = false;
  std::string kind;        // its class
  QString folder;          // a file chooser's folder
  QString text;            // a message box's text
  QString defaultButton;   // the button Return presses
  QStringList texts;       // every text it shows
};

bool HasChinese(const QString& s) {
  for (QChar c : s)
    if ((c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0x3000 && c.unicode() <= 0x303F) ||
        (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF))
      return true;
  return false;
}

// Texts the station shows as they stand in either language: the file types of its choosers and
// the names of things.
const QStringList& FixedTexts() {
  static const QStringList texts = {"Config Setting (*.cfg)", "Image file (*.img)", "Txt file (*.txt)",
                                    "Excul file (*.xls *.xlsx)", "Ini File(*.ini)", "All file(*.*)",
                                    "Iso file (*.iso)", "Please select folder", "Kestrum"};
  return texts;
}

// A text that is not in the language: Chinese in an English window, English words alone in a
// Chinese one (units, names and file types aside).
bool Foreign(const QString& raw, uint16_t language) {
  QString s = raw;
  s.remove('&');
  // Paths are names too.
  if (s.trimmed().isEmpty() || FixedTexts().contains(s) || s.startsWith('/')) return false;
  if (language == kLangEnglish) return HasChinese(s) && s != QString::fromUtf8("中文简体");
  if (HasChinese(s)) return false;
  static const QRegularExpression word("[A-Za-z]{2,}");
  static const QStringList allowed = {"MB", "KB", "GB", "KiB", "MiB", "GiB", "Bin", "Kestrum", "USB", "LUN"};
  for (auto it = word.globalMatch(s); it.hasNext();)
    if (!allowed.contains(it.next().captured())) return true;
  return false;
}

// Every text a window shows: captions, labels, buttons, group titles, combo entries, menus, the
// headers of its lists and the cells of a file list other than the names.
QStringList TextsOf(QWidget* top) {
  QStringList out;
  const auto add = [&](const QString& t) {
    if (!t.trimmed().isEmpty()) out << t;
  };
  add(top->windowTitle());
  if (auto* box = qobject_cast<QMessageBox*>(top)) {
    add(box->text());
    add(box->informativeText());
  }
  const QStringList families = QFontDatabase::families();
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top)) continue;
    if (auto* l = qobject_cast<QLabel*>(w)) add(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text());
    if (auto* g = qobject_cast<QGroupBox*>(w)) add(g->title());
    if (auto* e = qobject_cast<QLineEdit*>(w)) add(e->placeholderText());
    if (auto* c = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < c->count(); ++i) add(c->itemText(i));
    // The places of a file dialog's side bar are names of folders.
    if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model() && !w->inherits("QSidebar")) {
      QAbstractItemModel* m = v->model();
      const auto* proxy = qobject_cast<QAbstractProxyModel*>(m);
      const bool files = qobject_cast<QFileSystemModel*>(m) || (proxy && qobject_cast<QFileSystemModel*>(proxy->sourceModel()));
      for (int c = 0; c < m->columnCount(v->rootIndex()); ++c) add(m->headerData(c, Qt::Horizontal).toString());
      for (int r = 0; r < m->rowCount(v->rootIndex()) && r < 50; ++r)
        for (int c = 0; c < m->columnCount(v->rootIndex()); ++c) {
          const QString cell = m->index(r, c, v->rootIndex()).data().toString();
          // Names of files and fonts are what they are.
          if ((c == 0 && files) || families.contains(cell)) continue;
          add(cell);
        }
    }
  }
  for (QMenu* menu : top->findChildren<QMenu*>())
    for (QAction* a : menu->actions()) add(a->text());
  return out;
}

void Look(QWidget* m, Seen& seen) {
  seen.shown = true;
  seen.kind = m->metaObject()->className();
  if (auto* chooser = qobject_cast<QFileDialog*>(m)) {
    seen.folder = chooser->directory().absolutePath();
    // The list fills from a thread of Qt's: its entries and their types are part of what it shows.
    auto* model = chooser->findChild<QFileSystemModel*>();
    QElapsedTimer t;
    t.start();
    while (model && model->rowCount(model->index(seen.folder)) == 0 && t.elapsed() < 2000)
      QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  if (auto* box = qobject_cast<QMessageBox*>(m)) {
    seen.text = box->text();
    // Without one set, the button Return presses is the one that has the focus.
    QAbstractButton* d = box->defaultButton();
    for (QPushButton* b : box->findChildren<QPushButton*>())
      if (!d && (b->isDefault() || b->hasFocus())) d = b;
    if (d) seen.defaultButton = d->text();
  } else {
    for (QPushButton* b : m->findChildren<QPushButton*>())
      if (b->isDefault() && b->isVisibleTo(m)) seen.defaultButton = b->text();
  }
  seen.texts = TextsOf(m);
}

using Answer = std::function<void(QWidget*)>;
void PressEscape(QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }

// Runs open, which returns once what it opened has closed; each modal window that comes up
// meanwhile is looked at and then answered by the next of answers (Escape when they run out).
std::vector<Seen> WatchModals(const std::function<void()>& open, const std::vector<Answer>& answers) {
  std::vector<Seen> seen;
  QWidget* last = nullptr;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* m = QApplication::activeModalWidget();
    if (!m || !m->isVisible() || m == last) return;
    last = m;
    seen.emplace_back();
    Look(m, seen.back());
    const std::size_t n = seen.size() - 1;
    // Answered from the event loop, so a box the answer opens is looked at in its turn.
    QTimer::singleShot(0, m, [m, answer = n < answers.size() ? answers[n] : Answer(PressEscape)] { answer(m); });
  });
  poll.start(10);
  open();
  poll.stop();
  return seen;
}

Seen WatchModal(const std::function<void()>& open) {
  const std::vector<Seen> seen = WatchModals(open, {});
  return seen.empty() ? Seen{} : seen.front();
}

void Click(QWidget* root, int id) {
  auto* b = root->findChild<QAbstractButton*>(QString::number(id));
  ASSERT_NE(b, nullptr) << id;
  ASSERT_TRUE(b->isEnabled()) << id;
  b->click();
}

class DialogTable : public ::testing::TestWithParam<uint16_t> {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_operator_tests"); }
  void SetUp() override {
    SetAppFolder(tmp_.Path());
    station_ = QDir(QString::fromStdString(tmp_.Path())).absolutePath();
    std::filesystem::create_directories(tmp_.Path() + "/images");
    std::ofstream(tmp_.Path() + "/images/line.img") << "image";
    std::ofstream(tmp_.Path() + "/serials.txt") << "KS0001\n";
    StationOptions options;
    options.languageOverride = GetParam();
    // The Setting flow's login and dialog pass as if the operator pressed OK in both.
    options.dialogs.login = [](QWidget*, SettingsRecord&) { return true; };
    options.dialogs.settings = [](QWidget*, SettingsRecord&) { return true; };
    window_ = std::make_unique<MainWindow>(options);
    window_->show();
  }
  void TearDown() override {
    window_->Shutdown();
    window_.reset();
    SetThreadUiLanguage(kLangEnglish);
    SetAppFolder("");
  }
  uint16_t Language() const { return GetParam(); }
  QStringList ForeignTexts(const Seen& seen) const {
    QStringList out;
    for (const QString& t : seen.texts)
      if (Foreign(t, Language())) out << t;
    return out;
  }
  // The settings dialog on a record whose choosers' fields hold the given paths, their items ticked.
  SettingsRecord ChooserRecord(const std::string& image, const std::string& list, const std::string& copy) {
    SettingsRecord r = MakeFreshRecord();
    for (uint16_t item : {kItemWriteImage, kItemSerialNumber, kItemCopyFiles}) r.itemEnabled[item] = 1;
    SetFieldTextUtf8(r.writeImagePath, image);
    SetFieldTextUtf8(r.snListPath, list);
    SetFieldTextUtf8(r.copySourcePath, copy);
    return r;
  }

  kestrum::testing::TempDir tmp_{"kestrum-dialog-table"};
  QString station_;
  std::unique_ptr<MainWindow> window_;
};

// Every chooser opens where the file of its field lies, else in the station folder, never in the
// working folder of whoever started the station.
TEST_P(DialogTable, EveryChooserOpensWhereItsFieldsFileLiesElseInTheStationFolder) {
  const std::string images = tmp_.Path() + "/images/line.img";
  const std::string gone = tmp_.Path() + "/gone/line.img";
  const QString imageFolder = station_ + "/images";
  struct Row {
    const char* name;
    std::function<void()> open;
    QString folder;
  };
  SettingsRecord filled = ChooserRecord(images, tmp_.Path() + "/serials.txt", tmp_.Path() + "/images");
  SettingsRecord empty = ChooserRecord("", "", "");
  SettingsRecord missing = ChooserRecord(gone, tmp_.Path() + "/gone/serials.txt", tmp_.Path() + "/gone");
  const auto setting = [](SettingsRecord& r, int button) {
    return [&r, button] {
      CSettingDialog d(r, SettingDialogOptions{});
      d.show();
      Click(&d, button);
    };
  };
  const auto image = [](const std::string& path) {
    return [path] {
      CImageDialog d;
      d.show();
      if (!path.empty()) {
        // A path chosen before: the next "..." starts beside it.
        auto* edit = d.findChild<QLineEdit*>(QString::number(kImgPath));
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::fromStdString(path));
      }
      Click(&d, kImgBrowse);
    };
  };
  const auto partition = [](const std::string& path) {
    return [path] {
      SettingsRecord r = MakeFreshRecord();
      r.lun[0].contentMode = 1;
      SetFieldTextUtf8(r.lun[0].imagePath, path);
      CDiskPartionDlg d(r, PartitionDialogOptions{});
      d.show();
      Click(&d, kLunControls[0].imageRadio);
      Click(&d, kLunControls[0].imageBrowse);
    };
  };
  const Row rows[] = {
      {"write image, a file named", setting(filled, kSetImageBrowse), imageFolder},
      {"write image, empty", setting(empty, kSetImageBrowse), station_},
      {"write image, its folder gone", setting(missing, kSetImageBrowse), station_},
      {"S/N list, a file named", setting(filled, kSetSnListBrowse), station_},
      {"S/N list, empty", setting(empty, kSetSnListBrowse), station_},
      {"S/N list, its folder gone", setting(missing, kSetSnListBrowse), station_},
      {"copy folder, a folder named", setting(filled, kSetCopyBrowse), imageFolder},
      {"copy folder, empty", setting(empty, kSetCopyBrowse), station_},
      {"Load Setting", setting(empty, kSetLoadSetting), station_},
      {"Create Image ..., first time", image(""), station_},
      {"Create Image ..., after a choice", image(images), imageFolder},
      {"partition image, a file named", partition(images), imageFolder},
      {"partition image, empty", partition(""), station_},
      {"LoadMP_bin", [this] { window_->findChild<QPushButton*>("loadMpBin")->click(); }, station_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Seen seen = WatchModal(row.open);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.kind, "QFileDialog");
    EXPECT_EQ(seen.folder, row.folder);
    EXPECT_EQ(ForeignTexts(seen).join(" | ").toStdString(), "") << seen.texts.join(" | ").toStdString();
  }
}

// Qt's own dialogs and menus: every text in the window's language, and Escape leaves what they were
// opened for as it was.
TEST_P(DialogTable, QtsOwnDialogsAndMenusSpeakTheWindowsLanguage) {
  SettingsRecord r = MakeFreshRecord();
  const SettingsRecord before = r;
  CSettingDialog settings(r, SettingDialogOptions{});
  settings.show();
  struct Row {
    const char* name;
    std::function<std::vector<Seen>()> open;
    std::size_t boxes;  // modal windows that came up
  };
  const Row rows[] = {
      {"font dialog", [&] { return WatchModals([&] { Click(&settings, kSetFont); }, {}); }, 1},
      {"colour chooser of a bin",
       [&] {
         return WatchModals(
             [&] {
               CBinDialog bins(r, StandardDialogServices());
               bins.show();
               auto* swatch = bins.findChild<CColorStatic*>("swatch0");
               ASSERT_NE(swatch, nullptr);
               QTest::mouseClick(swatch, Qt::LeftButton, {}, swatch->rect().center());
             },
             {});
       },
       1},
      // A name typed in Load Setting that is not there: Qt's own warning, then back in the chooser.
      {"Load Setting of a file that is not there",
       [&] {
         const Answer typeMissing = [](QWidget* chooser) {
           auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
           ASSERT_NE(name, nullptr);
           name->setText("missing.cfg");
           QTest::keyClick(name, Qt::Key_Return);
         };
         return WatchModals([&] { Click(&settings, kSetLoadSetting); }, {typeMissing, PressEscape, PressEscape});
       },
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Seen> seen = row.open();
    ASSERT_EQ(seen.size(), row.boxes);
    for (const Seen& s : seen)
      EXPECT_EQ(ForeignTexts(s).join(" | ").toStdString(), "") << s.texts.join(" | ").toStdString();
  }
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "Escape changed the settings";
  // The context menu of every text field.
  auto* edit = settings.findChild<QLineEdit*>(QString::number(kSetCopyPath));
  ASSERT_NE(edit, nullptr);
  std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
  Seen seen;
  for (QAction* a : menu->actions()) seen.texts << a->text();
  EXPECT_GE(seen.texts.size(), 6);
  EXPECT_EQ(ForeignTexts(seen).join(" | ").toStdString(), "") << seen.texts.join(" | ").toStdString();
}

// A save that fails says what could not be saved and why, once, in the window's language: no
// temporary file, no path twice, no system English. Escape closes the box and nothing else.
TEST_P(DialogTable, SaveFailuresSayWhatAndWhyOnceInTheWindowsLanguage) {
  const std::string sep = Language() == kLangChinese ? "：" : ": ";
  const std::string fail = LoadResString(kStrSaveDataFail, Language());
  const std::string missing = "/nonexistent-kestrum-62/dir/x.cfg";
  const std::string defaultCfg = tmp_.Path() + "/Default.cfg";
  SettingsRecord r = MakeFreshRecord();
  CSettingDialog settings(r, SettingDialogOptions{});
  settings.show();
  // Default.cfg cannot be replaced: a folder stands where it goes.
  const auto blockDefaultCfg = [&] {
    std::filesystem::remove(defaultCfg);
    std::filesystem::create_directories(defaultCfg);
  };
  struct Row {
    const char* name;
    std::function<std::vector<Seen>()> open;
    std::string file, why;
  };
  const Answer saveAs = [missing](QWidget* chooser) {
    auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(missing));
    QTest::keyClick(name, Qt::Key_Return);
  };
  const Row rows[] = {
      {"Save Setting into a folder that is not there",
       [&] { return WatchModals([&] { Click(&settings, kSetSaveSetting); }, {saveAs}); }, missing,
       Language() == kLangChinese ? "所在的文件夹不存在" : "its folder does not exist"},
      {"OK of the Setting flow",
       [&] {
         blockDefaultCfg();
         return WatchModals([&] { window_->RunSettingFlow(); }, {});
       },
       defaultCfg, Language() == kLangChinese ? "它是一个文件夹" : "it is a folder"},
      {"Exit",
       [&] {
         blockDefaultCfg();
         return WatchModals([&] { window_->close(); }, {});
       },
       defaultCfg, Language() == kLangChinese ? "它是一个文件夹" : "it is a folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Seen> seen = row.open();
    ASSERT_FALSE(seen.empty());
    const Seen& box = seen.back();
    EXPECT_EQ(box.kind, "QMessageBox");
    EXPECT_EQ(box.text.toStdString(), fail + "\n" + row.file + sep + row.why);
    const std::string text = box.text.toStdString();
    EXPECT_EQ(text.find(".tmp"), std::string::npos);
    EXPECT_EQ(text.find(row.file, text.find(row.file) + 1), std::string::npos) << "the file twice";
    EXPECT_EQ(box.defaultButton.toStdString(), Language() == kLangChinese ? "确定" : "OK");
    EXPECT_EQ(ForeignTexts(box).join(" | ").toStdString(), "") << box.texts.join(" | ").toStdString();
  }
  EXPECT_TRUE(settings.isVisible()) << "a failed Save Setting leaves the dialog open";
}

// The bin dialog's question and refusal: Return takes the default, Escape puts the question off
// and goes back to the table, an emptied field is refused; nothing is stored meanwhile.
TEST_P(DialogTable, TheBinDialogsQuestionAndRefusal) {
  const auto yes = Language() == kLangChinese ? "是(&Y)" : "&Yes";
  const auto ok = Language() == kLangChinese ? "确定" : "OK";
  struct Row {
    const char* name;
    const char* typed;   // into the first bin, the second holding 8000
    std::string text;    // the box's text
    const char* defaultButton;
  };
  const Row rows[] = {
      {"unsorted table", "4000", LoadResString(1430001, Language()), yes},
      {"emptied field", "", LoadResString(kStrEnterInteger, Language()), ok},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SettingsRecord r = MakeFreshRecord();
    r.bins[0].minCapacityMb = 16000;
    r.bins[1].minCapacityMb = 8000;
    const SettingsRecord before = r;
    CBinDialog bins(r, StandardDialogServices());
    bins.show();
    auto* first = bins.findChild<QLineEdit*>(QString::number(kBinEditBase));
    ASSERT_NE(first, nullptr);
    first->setText(row.typed);
    const Seen seen = WatchModal([&] { Click(&bins, 1); });
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text.toStdString(), row.text);
    EXPECT_EQ(seen.defaultButton.toStdString(), row.defaultButton);
    EXPECT_EQ(ForeignTexts(seen).join(" | ").toStdString(), "") << seen.texts.join(" | ").toStdString();
    EXPECT_TRUE(bins.isVisible()) << "Escape went on past the dialog";
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "stored on Escape";
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogTable, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const ::testing::TestParamInfo<uint16_t>& language) {
                           return language.param == kLangChinese ? "Chinese" : "English";
                         });

}  // namespace
}  // namespace kestrum
