/*
 * Adapts the volume engine's callbacks and return values to the OwnVolume interface. The opener
 * passes the address of the caller's SectorIo as the engine's context, and the trampolines turn it
 * back into the object and call its read or write function. Only that address is passed on, so the
 * SectorIo must stay in place until the volume is destroyed.
 */
#include "worker/engine_volume.h"

#include "fs/volume.h"
#include "platform/text.h"

namespace kestrum {
namespace {

int ReadTrampoline(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  auto* io = reinterpret_cast<const SectorIo*>(context);
  return io->read(lba, count, std::span<uint8_t>(buffer, bytes));
}

int WriteTrampoline(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  auto* io = reinterpret_cast<const SectorIo*>(context);
  // The callback type has a mutable buffer; the span narrows it to const, so the writer cannot
  // change the engine's data through it.
  return io->write(lba, count, std::span<const uint8_t>(buffer, bytes));
}

class EngineVolume final : public OwnVolume {
 public:
  explicit EngineVolume(std::unique_ptr<CVolumeHolder> holder) : holder_(std::move(holder)) {}
  // Ownership is handed to Close instead of leaving the holder to its own destructor.
  ~EngineVolume() override { CVolumeHolder::Close(std::move(holder_)); }
  int GetDiskFreeSpace(uint32_t* spc, uint32_t* bps, uint32_t* freeClusters, uint32_t* total) override {
    return CVolumeHolder::GetDiskFreeSpace(holder_.get(), spc, bps, freeClusters, total);
  }
  int GetVolumeInformation(std::string* label, std::string* fsName) override {
    char16_t l[261] = {}, n[261] = {};
    // On failure both outputs keep what the caller had; either pointer may be null.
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
      // An empty function counts as no request to stop, so the walk goes on.
      const auto* stop = static_cast<const std::function<bool()>*>(context);
      return (*stop && (*stop)()) ? 1u : 0u;
    };
    // The context is a plain void pointer, so const is cast away here and put back in the
    // callback, which only calls the function.
    return CVolumeHolder::DeleteTree(holder_.get(), progress,
                                     const_cast<std::function<bool()>*>(&stopRequested)) ? 1 : 0;
  }
  CVolumeHolder* Holder() override { return holder_.get(); }

 private:
  std::unique_ptr<CVolumeHolder> holder_;
};

}  // namespace

OwnVolumeOpener MakeEngineVolumeOpener() {
  return [](const SectorIo& io) -> std::unique_ptr<OwnVolume> {
    auto holder = CVolumeHolder::Open(reinterpret_cast<uintptr_t>(&io), ReadTrampoline, WriteTrampoline);
    if (!holder) return nullptr;
    return std::make_unique<EngineVolume>(std::move(holder));
  };
}

}  // namespace kestrum
