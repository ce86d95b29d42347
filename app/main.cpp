// kestrum: the station.
//   --station DIR     the station folder (else $KESTRUM_STATION, else $XDG_DATA_HOME/kestrum)
//   --simulate N      N emulated drives on a simulated USB bus instead of the real devices
//   --lang en|zh      the interface language (else the user's)
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/device_monitor.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "app/station_services.h"
#include "device/libusb_device.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sync.h"

namespace {

// The emulated controllers take any code image; a fresh demo folder gets one per family.
void ProvideDemoCodeFiles() {
  for (const char* family : {"8463", "8563"}) {
    std::string dir = kestrum::GetAppFolder() + "code/" + family;
    std::string path = dir + "/code.bin";
    if (kestrum::FileExists(path)) continue;
    kestrum::MakeDirs(dir);
    std::vector<uint8_t> code(4096);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 3);
    kestrum::AtomicWriteFile(path, code, 0644);
  }
}

// SIGTERM and SIGINT close the window as the Exit button does, so settings are saved and the
// workers stopped; the handler only writes a byte that the event loop reads.
int g_signalPipe[2] = {-1, -1};

void OnTerminate(int) {
  char b = 1;
  if (::write(g_signalPipe[1], &b, 1) < 0) {
    // Nothing to do in a signal handler: a full pipe already holds a request.
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrum::InitAppFolderFromArgs(argc, argv);
  QApplication app(argc, argv);
  kestrum::StationOptions options;
  int simulate = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lang") == 0)
      options.languageOverride = std::strncmp(argv[i + 1], "zh", 2) == 0 ? kestrum::kLangChinese
                                                                        : kestrum::kLangEnglish;
    if (std::strcmp(argv[i], "--simulate") == 0) {
      char* end = nullptr;
      long n = std::strtol(argv[i + 1], &end, 10);
      if (!end || *end || n < 0 || n > 48) {
        std::fprintf(stderr, "kestrum: --simulate takes a number of drives from 0 to 48\n");
        return 2;
      }
      simulate = static_cast<int>(n);
    }
  }
  // One station per station folder: the lock lives as long as the process.
  kestrum::InstanceLock instance;
  if (!instance.Acquire(kestrum::GetAppFolder() + "Kestrum_Ardis.lock")) {
    QMessageBox::information(nullptr, "Kestrum", "A same process is running!");
    return 0;
  }

  std::unique_ptr<kestrum::SimStation> station;
  std::unique_ptr<kestrum::device::DeviceEventSource> udev;
  kestrum::device::LibusbLister realLister;
  if (simulate >= 0) {
    ProvideDemoCodeFiles();
    // A fresh demo folder shows enough rows for its drives.
    kestrum::IniFile lockPort(kestrum::GetAppFolder() + "LockPort.ini");
    if (!lockPort.HasKey("Device", "Count") && simulate > 16)
      lockPort.WriteInt("Device", "Count", simulate > 32 ? 2 : 1);
    station = std::make_unique<kestrum::SimStation>(kestrum::GetAppFolder() + "sim", simulate);
    // Plugged before the port manager starts: its start-up scan finds them all.
    station->PlugAll();
    kestrum::sim::SimBus* bus = &station->Bus();
    options.makeServices = [bus] { return kestrum::MakeSimStationServices(*bus); };
    options.deviceEvents = &bus->Events();
    options.libusbLister = [bus] { return bus->Lister().List(); };
  } else {
    udev = kestrum::MakeUdevEventSource();
    if (!udev) std::fprintf(stderr, "kestrum: no udev monitor: arrivals and removals are not seen\n");
    options.makeServices = [] { return kestrum::MakeRealStationServices(); };
    options.deviceEvents = udev.get();
    options.libusbLister = [&realLister] { return realLister.List(); };
  }

  int result = 0;
  {
    kestrum::MainWindow window(std::move(options));
    std::unique_ptr<QSocketNotifier> terminate;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
      terminate = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
      QObject::connect(terminate.get(), &QSocketNotifier::activated, &window, [&window] {
        char b;
        if (::read(g_signalPipe[0], &b, 1) > 0) window.close();
      });
      struct sigaction sa = {};
      sa.sa_handler = OnTerminate;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &sa, nullptr);
      sigaction(SIGINT, &sa, nullptr);
    }
    // Without a window manager (a bare X server) maximising does nothing: take the screen.
    window.setGeometry(QApplication::primaryScreen()->availableGeometry());
    window.showMaximized();
    result = app.exec();
  }
  return result;
}
