// What the station's port manager runs on: the worker factory with its device seams, the
// discovery behind the port manager, and the volume engine behind each worker's own volume.
// One set for a real station (sysfs, sg nodes, libusb), one for the simulated bus.
#pragma once

#include <memory>
#include <string>

#include "ports/worker_registry.h"
#include "device/sysfs.h"
#include "device/transport.h"
#include "worker/own_volume.h"

namespace kestrum {

namespace sim {
class SimBus;
}

class PortLock;

// The port-locking rules over LockPort.ini in the station folder and the USB tree under roots;
// one per station, shared by every start of its port manager.
std::shared_ptr<PortLock> MakePortLock(const device::SystemRoots& roots);

// The own volume of a worker: the volume engine opened over the worker's sector calls.
OwnVolumeOpener MakeOwnVolumeOpener();

// Discovery over a sysfs tree and a node opener (the real ones, or the simulated bus's).
std::shared_ptr<PortDeviceAccess> MakeDiscoveryAccess(device::SystemRoots roots, device::NodeOpener& opener);

// A real station: /sys, /dev, SG_IO and libusb.
std::unique_ptr<WorkerServices> MakeRealStationServices();
// The simulated bus; the bus must outlive the services.
std::unique_ptr<WorkerServices> MakeSimStationServices(sim::SimBus& bus);

}  // namespace kestrum
