// The station's log window (CLogDialog over the port engine) and the station's side of the
// dialogs' questions to the drives: the capacity of "Get Total Capa" and the sector a log's
// "{{Detail}}" link names. Both run on the engine's pool, never on the window's thread, and a
// sector is read only while the drive's worker runs no command. Answers come back through the
// window's event loop.
#pragma once

#include <functional>

#include "app/dialogs/log_dialog.h"
#include "app/dialogs/partition_dialog.h"

namespace kestrum {

class CPortManager;

// The port manager must outlive what these return (the main window owns both).
CapacityQuery StationCapacityQuery(CPortManager* portManager);
DetailReader StationDetailReader(CPortManager* portManager);

// Calls fn on the window's thread, later.
void PostToWindowThread(std::function<void()> fn);

class LogWindow : public CLogDialog {
  Q_OBJECT
 public:
  LogWindow(CPortManager* portManager, QWidget* parent = nullptr);
};

}  // namespace kestrum
