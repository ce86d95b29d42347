// A Qt plugin of the user's own: when a program loads it, it writes the file that
// KESTRUM_PLUGIN_MARKER names, with the capabilities the loading process holds. Built as a generic
// plugin (named by -plugin or QT_QPA_GENERIC_PLUGINS), and with the interface id of a platform or
// a platform theme (KESTRUM_MARKER_IID): Qt loads the library before it finds that it makes
// nothing, and goes on to the next platform or theme named.
#include <QGenericPlugin>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[gnu::constructor]] void Loaded() {
  const char* path = std::getenv("KESTRUM_PLUGIN_MARKER");
  if (path == nullptr) return;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::strncmp(line, "CapEff:", 7) == 0) std::fputs(line, out);
    std::fclose(status);
  }
  std::fclose(out);
}

}  // namespace

#ifdef KESTRUM_MARKER_IID
class MarkerPlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KESTRUM_MARKER_IID FILE "marker_plugin.json")
};
#else
class MarkerPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "marker_plugin.json")

 public:
  QObject* create(const QString&, const QString&) override { return nullptr; }
};
#endif

#include "marker_plugin.moc"
