// kestrum: the station.
//   --station DIR     the station folder (else $KESTRUM_STATION, else $XDG_DATA_HOME/kestrum)
//   --simulate N      N emulated drives on a simulated USB bus instead of the real devices
//   --lang en|zh      the interface language (else the user's)
//   --help, --version
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_notice.h"
#include "app/dialogs/dialog_model.h"
#include "app/device_monitor.h"
#include "device/rescan_source.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "app/station_services.h"
#include "device/libusb_device.h"
#include "device/sg_transport.h"
#include "link/lua_script.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/sync.h"
#include "settings/settings.h"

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

// A station started with more privilege than its user (CAP_SYS_RAWIO from the installed file:
// AT_SECURE) takes no library its user names. The loader drops LD_* itself; Qt would still load
// plugins that these variables and options name or find, and so would the libraries it opens for
// a desktop (GTK, GIO, GL). A style sheet, a geometry or a title loads no code and is still taken.
constexpr const char* kCodeLoadingVariables[] = {
    "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
    "QT_QPA_GENERIC_PLUGINS", "QT_STYLE_OVERRIDE", "QT_QPA_EGLFS_INTEGRATION", "QT_XCB_GL_INTEGRATION",
    "QT_WAYLAND_SHELL_INTEGRATION", "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "QT_WAYLAND_DECORATION",
    "QML2_IMPORT_PATH", "QML_IMPORT_PATH", "GTK_MODULES", "GTK3_MODULES",
    "GTK_PATH", "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "LIBGL_DRIVERS_PATH", "LIBGL_DRIVERS_DIR", "GALLIUM_PIPE_SEARCH_DIR",
    "GBM_BACKENDS_PATH", "EGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__GLX_VENDOR_LIBRARY_NAME", "LIBVA_DRIVERS_PATH", "VDPAU_DRIVER_PATH", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
    "VK_ADD_DRIVER_FILES", "VK_LAYER_PATH", "VK_ADD_LAYER_PATH"};
constexpr const char* kCodeLoadingOptions[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                               "-style"};
// The desktop's input method (ibus, fcitx: typing Chinese) is a plugin chosen by its name among
// those in Qt's own plugin folder, the path variables above being cleared: kept while it is a
// plain name.
constexpr const char* kInputMethodVariables[] = {"QT_IM_MODULE", "QT_IM_MODULES"};

bool PlainPluginNames(const char* value) {
  for (const char* c = value; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("_-.;", *c)) return false;
  return true;
}

bool Privileged() { return ::getauxval(AT_SECURE) != 0; }

// The summary of a start-up refusal's desktop notification.
std::string DidNotStart(std::optional<uint16_t> language) {
  return kestrum::LoadResString(32910, language.value_or(kestrum::UserDefaultUiLanguage()));
}

// Clears the variables above, and an input method that is not a plain name; says which were set.
std::string ClearCodeLoadingVariables() {
  std::string cleared;
  const auto clear = [&](const char* name) {
    ::unsetenv(name);
    cleared += cleared.empty() ? name : std::string(", ") + name;
  };
  for (const char* name : kCodeLoadingVariables)
    if (std::getenv(name) != nullptr) clear(name);
  for (const char* name : kInputMethodVariables)
    if (const char* value = std::getenv(name); value != nullptr && !PlainPluginNames(value)) clear(name);
  return cleared;
}

// What the capable station refused or ignored: on standard error, and in the journal, since a
// station started from the desktop has no terminal to show it.
void SayPrivilegeNotice(const std::string& text) {
  std::fprintf(stderr, "kestrum: %s\n", text.c_str());
  kestrum::TellJournal(text);
}

// The first argument that Qt would read as one of the options above ("-x", "--x", "-x=..."), in
// whatever place it stands (Qt also finds one that stands as another option's value).
std::string CodeLoadingOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") == 0) arg.erase(0, 1);
    const std::string name = arg.substr(0, arg.find('='));
    for (const char* o : kCodeLoadingOptions)
      if (name == o) return argv[i];
  }
  return {};
}

// The end without destructors, with the station's own output flushed: only stdout and stderr,
// never every stream (fflush(nullptr)), whose locks a worker left running may hold.
[[noreturn]] void EndWithoutDestructors(int result) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(result);
}

constexpr const char* kVersion = "1.0.3.36";

constexpr const char* kUsage =
    "Usage: kestrum [--station DIR] [--simulate N] [--lang en|zh]\n"
    "       kestrum --help | --version\n"
    "\n"
    "  --station DIR   the station folder (else $KESTRUM_STATION, else $XDG_DATA_HOME/kestrum)\n"
    "  --simulate N    N emulated drives (0 to 48) on a simulated USB bus instead of the real ones\n"
    "  --lang en|zh    the interface language (else the user's)\n"
    "  --help          this text\n"
    "  --version       the station's version\n"
    "Options take their value as --opt VALUE or --opt=VALUE. Qt's own options (-platform NAME and\n"
    "the like) are passed on; a station that holds CAP_SYS_RAWIO refuses those that load plugins,\n"
    "platforms or styles, and ignores the variables that name or find plugins (it says so in the\n"
    "journal too: journalctl -t kestrum).\n";

struct CommandLine {
  std::optional<std::string> station;
  int simulate = -1;
  std::optional<uint16_t> language;
  bool help = false, version = false;
  std::string error;                 // set: refuse with the usage text
  std::vector<char*> qtArgs;         // argv[0] and Qt's own options, for QApplication
  std::string platform;              // -platform NAME, when given
};

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  // A refusal is said in the language asked for before it, else the user's.
  const auto Said = [&line](uint32_t id, const std::string& arg = {}) {
    return kestrum::SubstituteArgs(kestrum::LoadResString(id, line.language.value_or(kestrum::UserDefaultUiLanguage())),
                                   {arg});
  };
  line.qtArgs.push_back(argv[0]);
  // Qt's own options that take a value; those without one pass alone.
  static const char* const kQtWithValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                             "-display", "-style", "-stylesheet", "-session", "-geometry",
                                             "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-name", "-title"};
  static const char* const kQtAlone[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
  for (int i = 1; i < argc && line.error.empty(); ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* option) -> std::optional<std::string> {
      const std::string name = option;
      if (arg.compare(0, name.size() + 1, name + "=") == 0) return arg.substr(name.size() + 1);
      if (arg != name) return std::nullopt;
      if (i + 1 >= argc) {
        line.error = Said(32912, name);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (auto station = value("--station")) {
      if (station->empty()) line.error = Said(32913);
      line.station = *station;
    } else if (auto n = value("--simulate")) {
      char* end = nullptr;
      const long count = std::strtol(n->c_str(), &end, 10);
      if (n->empty() || *end || count < 0 || count > 48)
        line.error = Said(32914, *n);
      else
        line.simulate = static_cast<int>(count);
    } else if (auto lang = value("--lang")) {
      if (*lang == "en" || lang->compare(0, 3, "en_") == 0)
        line.language = kestrum::kLangEnglish;
      else if (*lang == "zh" || lang->compare(0, 3, "zh_") == 0)
        line.language = kestrum::kLangChinese;
      else
        line.error = Said(32915, *lang);
    } else if (line.error.empty()) {
      bool qt = false;
      for (const char* o : kQtAlone) {
        if (arg != o) continue;
        line.qtArgs.push_back(argv[i]);
        qt = true;
      }
      for (const char* o : kQtWithValue) {
        if (qt || arg != o) continue;
        if (i + 1 >= argc) {
          line.error = Said(32912, arg);
        } else {
          if (arg == "-platform") line.platform = argv[i + 1];
          line.qtArgs.push_back(argv[i]);
          line.qtArgs.push_back(argv[++i]);
        }
        qt = true;
      }
      if (!qt) line.error = Said(32911, arg);
    }
  }
  line.qtArgs.push_back(nullptr);
  return line;
}

// Qt aborts with a long text when it finds no display; one line says what to do instead. The
// capable station takes no platform from its user (above), so without a screen it needs a
// virtual X server.
std::string MissingDisplay(const std::string& platformArg, bool privileged) {
  const char* env = std::getenv("QT_QPA_PLATFORM");
  const std::string platform = !platformArg.empty() ? platformArg : env ? env : "";
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  const bool x11 = set("DISPLAY"), wayland = set("WAYLAND_DISPLAY");
  if (platform.empty() && !x11 && !wayland)
    return privileged ? "no display: neither DISPLAY nor WAYLAND_DISPLAY is set (start the station on a desktop, "
                        "or without a screen on a virtual X server: xvfb-run kestrum ...)"
                      : "no display: neither DISPLAY nor WAYLAND_DISPLAY is set (start the station on a desktop, "
                        "or with QT_QPA_PLATFORM=offscreen to run it without a screen)";
  if (platform.compare(0, 3, "xcb") == 0 && !x11) return "no display: DISPLAY is not set for the xcb platform";
  if (platform.compare(0, 7, "wayland") == 0 && !wayland)
    return "no display: WAYLAND_DISPLAY is not set for the wayland platform";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the environment or the command line for Qt.
  const bool privileged = Privileged();
  if (privileged) {
    // Undumpable whatever fs.suid_dumpable says: the process's /proc files stay root's, so no
    // process of its user's (the link script's host among them) can write code into it through
    // /proc/PID/mem.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (const std::string option = CodeLoadingOption(argc, argv); !option.empty()) {
      const std::string text = option +
                               " is not taken: the station holds privileges its user does not (CAP_SYS_RAWIO), "
                               "and Qt's plugin, platform and style options would load code into it";
      SayPrivilegeNotice(text);
      std::fputs(kUsage, stderr);
      // It ends without a window: started from the desktop, the desktop shows why.
      kestrum::TellDesktop(DidNotStart(std::nullopt), text);
      return 2;
    }
    if (const std::string cleared = ClearCodeLoadingVariables(); !cleared.empty())
      SayPrivilegeNotice(cleared + " ignored: the station holds privileges its user does not (CAP_SYS_RAWIO), and "
                                   "they would load code into it");
    // Following the desktop means a platform theme chosen by its name (XDG_CURRENT_DESKTOP), and
    // the GTK one loads the modules the user's own GTK settings name: the station keeps Qt's own.
    QApplication::setDesktopSettingsAware(false);
  }
  CommandLine line = ParseCommandLine(argc, argv);
  if (!line.error.empty()) {
    std::fprintf(stderr, "kestrum: %s\n%s", line.error.c_str(), kUsage);
    // Started from the desktop nobody reads standard error: the journal and the desktop say it.
    kestrum::TellJournal(line.error);
    kestrum::TellDesktop(DidNotStart(line.language), line.error);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("Kestrum %s\n", kVersion);
    return 0;
  }
  if (const std::string why = MissingDisplay(line.platform, privileged); !why.empty()) {
    std::fprintf(stderr, "kestrum: %s\n", why.c_str());
    return 1;
  }
  if (line.station) kestrum::SetAppFolder(*line.station);
  // A relative folder would name another place for whatever resolves it against its own base
  // (a script's files, a later working directory): fixed once, here.
  {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(kestrum::GetAppFolder(), ec);
    if (!ec) kestrum::SetAppFolder(absolute.lexically_normal().string());
  }
  int qtArgc = static_cast<int>(line.qtArgs.size()) - 1;
  QApplication app(qtArgc, line.qtArgs.data());
  kestrum::StationOptions options;
  if (line.language) options.languageOverride = *line.language;
  const int simulate = line.simulate;

  // What the folder holds goes to drives (code.bin) and runs (scripts): never one another user
  // made or can write.
  if (std::string why; !kestrum::CheckStationFolder(kestrum::GetAppFolder(), &why)) {
    std::fprintf(stderr, "kestrum: %s\n", why.c_str());
    QMessageBox::critical(nullptr, "Kestrum", QString::fromStdString(why));
    return 1;
  }
  // One station per station folder: the lock lives as long as the process.
  kestrum::InstanceLock instance;
  std::string lockError;
  switch (instance.TryAcquire(kestrum::GetAppFolder() + "Kestrum_Ardis.lock", &lockError)) {
    case kestrum::InstanceLock::kAcquired:
      break;
    case kestrum::InstanceLock::kHeld:
      std::fprintf(stderr, "kestrum: a station already runs on %s\n", kestrum::GetAppFolder().c_str());
      QMessageBox::information(nullptr, "Kestrum", "A same process is running!");
      return 0;
    case kestrum::InstanceLock::kFailed: {
      // A folder that cannot be written is not a second station: say what is wrong with it.
      const std::string why = "the station folder " + kestrum::GetAppFolder() + " cannot be used: " + lockError;
      std::fprintf(stderr, "kestrum: %s\n", why.c_str());
      QMessageBox::critical(nullptr, "Kestrum", QString::fromStdString(why));
      return 1;
    }
  }
  // Saves that a killed station left half way.
  kestrum::RemoveStaleTempFiles(kestrum::GetAppFolder());

  std::unique_ptr<kestrum::SimStation> station;
  std::unique_ptr<kestrum::device::DeviceEventSource> udev;
  std::string noDeviceEvents;  // why no device events can come, for the operator
  kestrum::device::LibusbLister realLister;
  if (simulate >= 0) {
    ProvideDemoCodeFiles();
    // A fresh demo folder shows enough rows for its drives.
    kestrum::IniFile lockPort(kestrum::GetAppFolder() + "LockPort.ini");
    if (!lockPort.HasKey("Device", "Count") && simulate > 16)
      lockPort.WriteInt("Device", "Count", simulate > 32 ? 2 : 1);
    station = std::make_unique<kestrum::SimStation>(kestrum::GetAppFolder() + "sim", simulate);
    // Drives as fast as a USB 2 stick, so a run shows its progress and speeds as on a line.
    station->SetMediaModel(100, 20);
    // Plugged before the port manager starts: its start-up scan finds them all.
    station->PlugAll();
    kestrum::UseSimulatedBus(options, station->Bus());
  } else {
    udev = kestrum::MakeUdevEventSource();
    // Without udevd the kernel's events are never passed on: the monitor would wait in vain.
    const char* noEvents = !udev                                    ? "the udev monitor cannot be opened"
                           : !kestrum::device::UdevDaemonRunning() ? "udevd is not running"
                                                                   : nullptr;
    if (noEvents) {
      noDeviceEvents = std::string("No device events can come (") + noEvents +
                       "): the station looks for drives plugged and pulled by reading /sys every second instead.";
      udev = std::make_unique<kestrum::device::SysfsRescanSource>(kestrum::device::SystemRoots{},
                                                                  std::chrono::seconds(1));
    }
    options.makeServices = [] { return kestrum::MakeRealStationServices(); };
    options.deviceEvents = udev.get();
    options.libusbLister = [&realLister] { return realLister.List(); };
  }

  int result = 0;
  // Caught from before the window starts (a script error box may come up during its start): the
  // request waits in the pipe until the window reads it.
  const bool signalPipe = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0;
  if (signalPipe) {
    struct sigaction sa = {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  {
    kestrum::MainWindow window(std::move(options));
    std::unique_ptr<QSocketNotifier> terminate;
    if (signalPipe) {
      terminate = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
      QObject::connect(terminate.get(), &QSocketNotifier::activated, &window, [&window] {
        char b;
        if (::read(g_signalPipe[0], &b, 1) > 0) window.Terminate();
      });
    }
    // Without a window manager (a bare X server) maximising does nothing: take the screen.
    window.setGeometry(QApplication::primaryScreen()->availableGeometry());
    window.showMaximized();
    if (simulate < 0) {
      // Without the rights SG_IO needs every drive would fail in silence: said once, on standard
      // error and in the window, with how to grant them.
      auto said = std::make_shared<std::atomic<bool>>(false);
      QPointer<kestrum::MainWindow> target(&window);
      auto say = [said, target](const std::string& text) {
        if (said->exchange(true)) return;
        std::fprintf(stderr, "kestrum: %s\n", text.c_str());
        QMetaObject::invokeMethod(qApp, [target, text] {
          if (!target) return;
          auto* box = new QMessageBox(QMessageBox::Warning, "Kestrum", QString::fromStdString(text),
                                      QMessageBox::Ok, target);
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->open();
        }, Qt::QueuedConnection);
      };
      kestrum::device::SetSgAccessDeniedHandler(say);
      if (const std::string missing = kestrum::device::MissingSgIoRights(); !missing.empty()) say(missing);
      if (!noDeviceEvents.empty()) {
        std::fprintf(stderr, "kestrum: %s\n", noDeviceEvents.c_str());
        auto* box = new QMessageBox(QMessageBox::Information, "Kestrum", QString::fromStdString(noDeviceEvents),
                                    QMessageBox::Ok, &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
      }
    }
    result = app.exec();
    kestrum::device::SetSgAccessDeniedHandler(nullptr);
    // The script was told to close when Exit began, beside the workers; what is left of its
    // budget has passed while they stopped. Its process group ends here, the programs it started
    // with it, whatever they are doing.
    if (!kestrum::EndScriptHosts(kestrum::MainWindow::kShutdownWaitMs))
      std::fprintf(stderr, "kestrum: the link script did not close within its budget and was ended\n");
    if (window.WorkersAbandoned()) {
      // Workers still run inside the port manager: destroying it under them is no way to end.
      // The kernel releases the devices, the link and the instance lock.
      EndWithoutDestructors(result);
    }
  }
  return result;
}
