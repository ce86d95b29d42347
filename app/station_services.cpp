#include "app/station_services.h"

#include "device/libusb_device.h"
#include "ports/port_device.h"
#include "device/sg_transport.h"
#include "device/storage.h"
#include "fs/volume.h"
#include "sim/bus.h"
#include "platform/text.h"
#include "worker/worker_factory.h"

namespace kestrum {
namespace {

int ReadTrampoline(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  auto* io = reinterpret_cast<const SectorIo*>(context);
  return io->read(lba, count, std::span<uint8_t>(buffer, bytes));
}

int WriteTrampoline(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  auto* io = reinterpret_cast<const SectorIo*>(context);
  return io->write(lba, count, std::span<const uint8_t>(buffer, bytes));
}

class EngineVolume final : public OwnVolume {
 public:
  explicit EngineVolume(std::unique_ptr<CVolumeHolder> holder) : holder_(std::move(holder)) {}
  ~EngineVolume() override { CVolumeHolder::Close(std::move(holder_)); }
  int GetDiskFreeSpace(uint32_t* spc, uint32_t* bps, uint32_t* freeClusters, uint32_t* total) override {
    return CVolumeHolder::GetDiskFreeSpace(holder_.get(), spc, bps, freeClusters, total);
  }
  int GetVolumeInformation(std::string* label, std::string* fsName) override {
    char16_t l[261] = {}, n[261] = {};
    if (!CVolumeHolder::GetVolumeInformation(holder_.get(), l, n)) return 0;
    if (label) *label = Utf16ToUtf8(ReadFixedText(l, 261));
    if (fsName) *fsName = Utf16ToUtf8(ReadFixedText(n, 261));
    return 1;
  }
  int SetVolumeLabel(const std::string& label) override {
    return CVolumeHolder::SetVolumeLabel(holder_.get(), Utf8ToUtf16(label)) ? 1 : 0;
  }
  int DeleteTree(const std::function<bool()>& stopRequested) override {
    // The walk asks after every entry whether to go on: nonzero stops it.
    auto progress = [](uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, const char16_t*, void*,
                       void* context) -> uint32_t {
      const auto* stop = static_cast<const std::function<bool()>*>(context);
      return (*stop && (*stop)()) ? 1u : 0u;
    };
    return CVolumeHolder::DeleteTree(holder_.get(), progress,
                                     const_cast<std::function<bool()>*>(&stopRequested)) ? 1 : 0;
  }

 private:
  std::unique_ptr<CVolumeHolder> holder_;
};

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
    if (useLibusb) return true;  // the worker's own open claims the interface
    // The node may follow the arrival by a while: the open waits for it, within a bound.
    return device::OpenStorageKey(roots_, path, opener_) != nullptr;
  }

 private:
  device::SystemRoots roots_;
  device::NodeOpener& opener_;
};

}  // namespace

OwnVolumeOpener MakeOwnVolumeOpener() {
  return [](const SectorIo& io) -> std::unique_ptr<OwnVolume> {
    auto holder = CVolumeHolder::Open(reinterpret_cast<uintptr_t>(&io), ReadTrampoline, WriteTrampoline);
    if (!holder) return nullptr;
    return std::make_unique<EngineVolume>(std::move(holder));
  };
}

std::shared_ptr<PortDeviceAccess> MakeDiscoveryAccess(device::SystemRoots roots, device::NodeOpener& opener) {
  return std::make_shared<DiscoveryAccess>(std::move(roots), opener);
}

std::unique_ptr<WorkerServices> MakeRealStationServices() {
  static device::SgNodeOpener opener;
  auto env = std::make_shared<I2CWorkerEnv>();
  env->roots = device::SystemRoots{};
  env->nodeOpener = &opener;
  env->openBulkOnly = [](const std::string& path) { return device::OpenLibusbDevice(path); };
  env->openVolume = MakeOwnVolumeOpener();
  auto services = std::make_unique<WorkerServices>();
  services->factory = std::make_shared<I2CWorkerFactory>(env);
  services->devices = MakeDiscoveryAccess(env->roots, opener);
  return services;
}

std::unique_ptr<WorkerServices> MakeSimStationServices(sim::SimBus& bus) {
  auto env = std::make_shared<I2CWorkerEnv>();
  env->roots = bus.Roots();
  env->nodeOpener = &bus.Opener();
  env->openBulkOnly = [&bus](const std::string& path) { return bus.Opener().Open(path); };
  env->openVolume = MakeOwnVolumeOpener();
  auto services = std::make_unique<WorkerServices>();
  services->factory = std::make_shared<I2CWorkerFactory>(env);
  services->devices = MakeDiscoveryAccess(env->roots, bus.Opener());
  return services;
}

}  // namespace kestrum
