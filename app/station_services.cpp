/*
 * Assembles the set of services a port manager runs on: a worker factory, device discovery and the
 * port-locking rules. The real and the simulated builder follow the same steps and differ in the
 * device roots, the node opener and how bulk-only devices are opened. Each passes the same roots
 * to all three services, so workers, discovery and locking refer to one USB tree.
 */
#include "app/station_services.h"

#include <cstdio>

#include "device/libusb_device.h"
#include "platform/app_env.h"
#include "ports/port_lock.h"
#include "ports/port_device.h"
#include "device/sg_transport.h"
#include "device/storage.h"
#include "sim/bus.h"
#include "platform/text.h"
#include "worker/engine_volume.h"
#include "worker/worker_factory.h"

namespace kestrum {
namespace {

// Keeps its own copy of the roots but only a reference to the opener, which must therefore outlive
// this object.
class DiscoveryAccess final : public PortDeviceAccess {
 public:
  DiscoveryAccess(device::SystemRoots roots, device::NodeOpener& opener)
      : roots_(std::move(roots)), opener_(opener) {}
  std::vector<std::string> ListStorageDevices() override {
    std::vector<std::string> keys;
    for (const auto& d : device::ListUsbStorageDevices(roots_)) keys.push_back(d.key);
    return keys;
  }
  bool ProbeOpen(const std::string& path, bool useLibusb) override {
    // A default stop_token has no stop source, so this probe cannot be cancelled and may last the
    // full node wait.
    return ProbeOpenCancellable(path, useLibusb, std::stop_token{});
  }
  // Answers only whether the device opens: the transport is compared with null and not kept for
  // the caller. For libusb nothing is opened, and the answer is yes unless a stop was already
  // requested.
  bool ProbeOpenCancellable(const std::string& path, bool useLibusb, std::stop_token stop) override {
    if (useLibusb) return !stop.stop_requested();  // the worker's own open claims the interface
    // The node may follow the arrival by a while: the open waits for it, within a bound, and
    // gives up when the engine stops.
    return device::OpenStorageKey(roots_, path, opener_, nullptr, device::kNodeWait, device::SystemClock(),
                                  stop) != nullptr;
  }

 private:
  device::SystemRoots roots_;
  device::NodeOpener& opener_;
};

}  // namespace

// The lock reports its messages through the callback, which puts them on standard error under the
// program's prefix.
std::shared_ptr<PortLock> MakePortLock(const device::SystemRoots& roots) {
  return std::make_shared<PortLock>(GetAppFolder() + "LockPort.ini", MakeUsbLockTopology(roots),
                                    [](const std::string& line) { std::fprintf(stderr, "kestrum: %s\n", line.c_str()); });
}

OwnVolumeOpener MakeOwnVolumeOpener() { return MakeEngineVolumeOpener(); }

std::shared_ptr<PortDeviceAccess> MakeDiscoveryAccess(device::SystemRoots roots, device::NodeOpener& opener) {
  return std::make_shared<DiscoveryAccess>(std::move(roots), opener);
}

std::unique_ptr<WorkerServices> MakeRealStationServices() {
  // Static because the worker environment and discovery keep its address after this function
  // returns; all real service sets share this one opener.
  static device::SgNodeOpener opener;
  auto env = std::make_shared<I2CWorkerEnv>();
  env->roots = device::SystemRoots{};
  env->nodeOpener = &opener;
  // Bulk-only devices bypass the node opener and go to libusb by path.
  env->openBulkOnly = [](const std::string& path) { return device::OpenLibusbDevice(path); };
  env->openVolume = MakeOwnVolumeOpener();
  auto services = std::make_unique<WorkerServices>();
  services->factory = std::make_shared<I2CWorkerFactory>(env);
  // The roots are copied here, not moved, because the environment keeps using them and the port
  // lock is built from them next.
  services->devices = MakeDiscoveryAccess(env->roots, opener);
  services->slotRules = MakePortLock(env->roots);
  return services;
}

std::unique_ptr<WorkerServices> MakeSimStationServices(sim::SimBus& bus) {
  auto env = std::make_shared<I2CWorkerEnv>();
  env->roots = bus.Roots();
  env->nodeOpener = &bus.Opener();
  // On the simulated bus one opener serves both kinds of device. The lambda holds the bus by
  // reference, as nodeOpener holds the address of its opener, so neither keeps the bus alive.
  env->openBulkOnly = [&bus](const std::string& path) { return bus.Opener().Open(path); };
  env->openVolume = MakeOwnVolumeOpener();
  auto services = std::make_unique<WorkerServices>();
  services->factory = std::make_shared<I2CWorkerFactory>(env);
  services->devices = MakeDiscoveryAccess(env->roots, bus.Opener());
  services->slotRules = MakePortLock(env->roots);
  return services;
}

}  // namespace kestrum
