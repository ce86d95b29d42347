#include "app/qt_texts.h"

#include <QCoreApplication>
#include <QTranslator>
#include <cstring>

#include "platform/app_env.h"

namespace kestrum {
namespace {

// Qt's context, source text and disambiguation, as Qt 6 asks for them, and the string id that
// holds the text in both languages.
struct QtTextEntry {
  const char* context;
  const char* source;
  const char* disambiguation;
  uint32_t id;
};

constexpr const char* kOtherPlatforms = "All other platforms";

constexpr QtTextEntry kQtTexts[] = {
    {"QPlatformTheme", "OK", nullptr, 1900001},
    {"QPlatformTheme", "Save", nullptr, 1900002},
    {"QPlatformTheme", "Save All", nullptr, 1900003},
    {"QPlatformTheme", "Open", nullptr, 1900004},
    {"QPlatformTheme", "&Yes", nullptr, 1900005},
    {"QPlatformTheme", "Yes to &All", nullptr, 1900006},
    {"QPlatformTheme", "&No", nullptr, 1900007},
    {"QPlatformTheme", "N&o to All", nullptr, 1900008},
    {"QPlatformTheme", "Abort", nullptr, 1900009},
    {"QPlatformTheme", "Retry", nullptr, 1900010},
    {"QPlatformTheme", "Ignore", nullptr, 1900011},
    {"QPlatformTheme", "Close", nullptr, 1900012},
    {"QPlatformTheme", "Cancel", nullptr, 1900013},
    {"QPlatformTheme", "Discard", nullptr, 1900014},
    {"QPlatformTheme", "Help", nullptr, 1900015},
    {"QPlatformTheme", "Apply", nullptr, 1900016},
    {"QPlatformTheme", "Reset", nullptr, 1900017},
    {"QPlatformTheme", "Restore Defaults", nullptr, 1900018},
    // A GNOME desktop's theme names some buttons itself.
    {"QGnomeTheme", "&OK", nullptr, 1900021},
    {"QGnomeTheme", "&Save", nullptr, 1900022},
    {"QGnomeTheme", "&Cancel", nullptr, 1900023},
    {"QGnomeTheme", "&Close", nullptr, 1900024},
    {"QGnomeTheme", "Close without Saving", nullptr, 1900025},
    {"QFileDialog", "Look in:", nullptr, 1900101},
    {"QFileDialog", "Back", nullptr, 1900102},
    {"QFileDialog", "Go back", nullptr, 1900103},
    {"QFileDialog", "Forward", nullptr, 1900104},
    {"QFileDialog", "Go forward", nullptr, 1900105},
    {"QFileDialog", "Parent Directory", nullptr, 1900106},
    {"QFileDialog", "Go to the parent directory", nullptr, 1900107},
    {"QFileDialog", "Create New Folder", nullptr, 1900108},
    {"QFileDialog", "Create a New Folder", nullptr, 1900109},
    {"QFileDialog", "List View", nullptr, 1900110},
    {"QFileDialog", "Change to list view mode", nullptr, 1900111},
    {"QFileDialog", "Detail View", nullptr, 1900112},
    {"QFileDialog", "Change to detail view mode", nullptr, 1900113},
    {"QFileDialog", "Sidebar", nullptr, 1900114},
    {"QFileDialog", "List of places and bookmarks", nullptr, 1900115},
    {"QFileDialog", "Files", nullptr, 1900116},
    {"QFileDialog", "Files of type:", nullptr, 1900117},
    {"QFileDialog", "Open", nullptr, 1900118},
    {"QFileDialog", "File &name:", nullptr, 1900119},
    {"QFileDialog", "&Open", nullptr, 1900120},
    {"QFileDialog", "All Files (*)", nullptr, 1900121},
    {"QFileDialog", "&Rename", nullptr, 1900122},
    {"QFileDialog", "&Delete", nullptr, 1900123},
    {"QFileDialog", "Show &hidden files", nullptr, 1900124},
    {"QFileDialog", "&New Folder", nullptr, 1900125},
    {"QFileDialog", "&Save", nullptr, 1900126},
    {"QFileDialog", "Save As", nullptr, 1900127},
    {"QFileDialog", "Directories", nullptr, 1900128},
    {"QFileDialog", "Directory:", nullptr, 1900129},
    {"QFileDialog", "&Choose", nullptr, 1900130},
    {"QFileDialog", "%1 already exists.\nDo you want to replace it?", nullptr, 1900131},
    {"QFileDialog", "New Folder", nullptr, 1900132},
    {"QFileSystemModel", "Name", nullptr, 1900141},
    {"QFileSystemModel", "Size", nullptr, 1900142},
    {"QFileSystemModel", "Type", kOtherPlatforms, 1900143},
    {"QFileSystemModel", "Date Modified", nullptr, 1900144},
    {"QFileSystemModel", "Computer", nullptr, 1900145},
    {"QAbstractFileIconProvider", "Folder", kOtherPlatforms, 1900146},
    {"QAbstractFileIconProvider", "Drive", nullptr, 1900147},
    {"QColorDialog", "Select Color", nullptr, 1900201},
    {"QColorDialog", "Hu&e:", nullptr, 1900202},
    {"QColorDialog", "&Sat:", nullptr, 1900203},
    {"QColorDialog", "&Val:", nullptr, 1900204},
    {"QColorDialog", "&Red:", nullptr, 1900205},
    {"QColorDialog", "&Green:", nullptr, 1900206},
    {"QColorDialog", "Bl&ue:", nullptr, 1900207},
    {"QColorDialog", "A&lpha channel:", nullptr, 1900208},
    {"QColorDialog", "&Basic colors", nullptr, 1900209},
    {"QColorDialog", "&Custom colors", nullptr, 1900210},
    {"QColorDialog", "&Add to Custom Colors", nullptr, 1900211},
    {"QColorDialog", "&Pick Screen Color", nullptr, 1900212},
    {"QFontDialog", "Select Font", nullptr, 1900221},
    {"QFontDialog", "&Font", nullptr, 1900222},
    {"QFontDialog", "Font st&yle", nullptr, 1900223},
    {"QFontDialog", "&Size", nullptr, 1900224},
    {"QFontDialog", "Effects", nullptr, 1900225},
    {"QFontDialog", "Stri&keout", nullptr, 1900226},
    {"QFontDialog", "&Underline", nullptr, 1900227},
    {"QFontDialog", "Sample", nullptr, 1900228},
    {"QFontDialog", "Wr&iting System", nullptr, 1900229},
};

bool Same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr || *a == 0) && (b == nullptr || *b == 0);
  return std::strcmp(a, b) == 0;
}

class StationQtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* disambiguation, int) const override {
    return QtText(context, source, disambiguation);
  }
};

}  // namespace

QString QtText(const char* context, const char* source, const char* disambiguation) {
  if (context == nullptr || source == nullptr) return {};
  for (const QtTextEntry& e : kQtTexts) {
    if (Same(e.context, context) && Same(e.source, source) && Same(e.disambiguation, disambiguation))
      return QString::fromStdString(LoadResString(e.id));
  }
  return {};
}

void InstallQtTexts() {
  static QCoreApplication* installedIn = nullptr;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || app == installedIn) return;
  installedIn = app;
  QCoreApplication::installTranslator(new StationQtTexts(app));
}

}  // namespace kestrum
