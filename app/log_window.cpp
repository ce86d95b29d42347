#include "app/log_window.h"

#include <QApplication>
#include <QMetaObject>

#include "fs/volume.h"
#include "ports/port_manager.h"
#include "worker/i2c_object.h"
#include "worker/patterns/h2_pattern.h"

namespace kestrum {

namespace {

// Sector `sector` of test file N through the worker's own volume, as the H2 test reads it.
bool ReadH2FileSector(CI2CObject& worker, uint32_t fileNumber, uint32_t sector, SectorBytes& out) {
  OwnVolume* volume = worker.Volume();
  CVolumeHolder* holder = volume ? volume->Holder() : nullptr;
  if (!holder) return false;
  const std::string name = "\\" + std::to_string(fileNumber) + ".h2w";
  FsFileHandle* f = CVolumeHolder::CreateFile(holder, std::u16string(name.begin(), name.end()), 0x80000000u, 1,
                                              kOpenExisting, 0x20000000u);
  if (f == InvalidFileHandle() || f == nullptr) return false;
  const uint64_t offset = uint64_t{sector} * h2::kSectorBytes;
  int32_t high = static_cast<int32_t>(offset >> 32);
  const uint32_t low = CVolumeHolder::SetFilePointer(f, static_cast<int32_t>(offset & 0xFFFFFFFFu), &high);
  uint32_t got = 0;
  const bool read = low == static_cast<uint32_t>(offset) &&
                    CVolumeHolder::ReadFile(f, out.data(), h2::kSectorBytes, &got) && got == h2::kSectorBytes;
  CVolumeHolder::CloseHandle(f);
  return read;
}

DetailReadResult ReadDetail(CI2CObject& worker, const DetailRequest& request) {
  DetailReadResult r;
  bool ok = false;
  if (request.kind == DetailKind::kH2) {
    ok = ReadH2FileSector(worker, request.fileNumber, request.sector, r.data);
  } else if (VendorChannel* channel = worker.Channel()) {
    ok = channel->VendorReadSectors(request.sector, 1, std::span<uint8_t>(r.data)) == 1;
  }
  r.status = ok ? ReadStatus::kOk : ReadStatus::kFailed;
  if (ok) r.expected = ExpectedSector(request);
  return r;
}

}  // namespace

void PostToWindowThread(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  }
}

CapacityQuery StationCapacityQuery(CPortManager* portManager) {
  return [portManager](std::function<void(int64_t)> answer) {
    auto engine = portManager ? portManager->Engine() : nullptr;
    const auto deliver = [answer](int64_t mb) { PostToWindowThread([answer, mb] { answer(mb); }); };
    if (!engine || !engine->QueueCapacityQuery(deliver)) deliver(-1);
  };
}

DetailReader StationDetailReader(CPortManager* portManager) {
  return [portManager](const DetailRequest& request, bool /*factoryDriver*/,
                       std::function<void(DetailReadResult)> done) {
    // The worker reads with the transport it was made with, which is the factory-driver state
    // its drive arrived under.
    const auto deliver = [done](DetailReadResult r) { PostToWindowThread([done, r] { done(r); }); };
    auto engine = portManager ? portManager->Engine() : nullptr;
    // A token whose slot now holds another drive (or none) names a drive that is gone; the
    // check is only a pin of the worker, so it never waits on the drive.
    bool sameWorker = false;
    if (WorkerPtr slot = engine ? engine->SlotMap().GetObject(TokenSlot(request.token)) : nullptr) {
      slot->With([&](CEnObject& w) {
        auto* worker = dynamic_cast<CI2CObject*>(&w);
        sameWorker = worker && (worker->workerGeneration & 0xFFFFFF) == TokenGeneration(request.token);
      });
    }
    if (!sameWorker) {
      deliver(DetailReadResult{ReadStatus::kGone, {}});
      return;
    }
    const bool queued = engine && engine->QueueOnIdleWorker(TokenSlot(request.token), [request, deliver](CEnObject* w, int status) {
      DetailReadResult r;
      auto* worker = dynamic_cast<CI2CObject*>(w);
      if (!w) {
        r.status = status == 1 ? ReadStatus::kBusy : ReadStatus::kGone;
      } else if (!worker || (worker->workerGeneration & 0xFFFFFF) != TokenGeneration(request.token)) {
        r.status = ReadStatus::kGone;  // another drive has the slot now
      } else {
        r = ReadDetail(*worker, request);
      }
      deliver(r);
    });
    if (!queued) deliver(DetailReadResult{ReadStatus::kGone, {}});
  };
}

LogWindow::LogWindow(CPortManager* portManager, QWidget* parent)
    : CLogDialog(LogDialogOptions{nullptr, StationDetailReader(portManager), {}}, parent) {}

}  // namespace kestrum
