// kestrum_ports: the port side of the station. The main window creates one CPortManager, hands it
// drive arrivals and removals, restarts, image requests and automatic starts, and reaches the
// port engine (Engine()) for port commands, settings, the log of a port, the capacity query and
// the port count. Rows are reported to the main window as PortStatusRecord payloads of
// WM_PORT_STATUS; log texts as WM_PM_LOG; automatic-start results as WM_PORT_RESULT.
//
// What the library needs from elsewhere comes through three seams given at creation: a
// WorkerFactory (worker/en_object.h) that makes the per-drive workers, a PortDeviceAccess for the
// drives present and the open probe, and PortSlotRules for the preferred slot of each drive.
// PortLock (port_lock.h) is the station's PortSlotRules: the LockPort.ini lock types over a
// snapshot of the USB tree per drive; one per station, kept across restarts.
//
// Threads: CPortManager's operations are for the user-interface thread (see port_manager.h); the
// slot map's GetObject may be called from it at any time. Everything else runs on the
// port-manager thread and the engine's pool.
#pragma once

#include "ports/disk_table.h"
#include "ports/port_device.h"
#include "ports/port_engine.h"
#include "ports/port_lock.h"
#include "ports/port_manager.h"
#include "worker/port_status.h"
#include "ports/slot_map.h"
#include "ports/thread_pool.h"
#include "ports/worker_registry.h"
