// kestrum: the station. Options: --station DIR (the station folder), --lang en|zh.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstring>

#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/sync.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  kestrum::InitAppFolderFromArgs(argc, argv);
  QApplication app(argc, argv);
  kestrum::StationOptions options;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lang") == 0)
      options.languageOverride = std::strncmp(argv[i + 1], "zh", 2) == 0 ? kestrum::kLangChinese
                                                                        : kestrum::kLangEnglish;
  }
  // One station per station folder: the lock lives as long as the process.
  kestrum::InstanceLock instance;
  if (!instance.Acquire(kestrum::GetAppFolder() + "Kestrum_Ardis.lock")) {
    QMessageBox::information(nullptr, "Kestrum", "A same process is running!");
    return 0;
  }
  kestrum::MainWindow window(std::move(options));
  // Without a window manager (a bare X server) maximising does nothing: take the screen.
  window.setGeometry(QApplication::primaryScreen()->availableGeometry());
  window.showMaximized();
  return app.exec();
}
