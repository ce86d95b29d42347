#include "app/log_window.h"

#include <QApplication>
#include <QMetaObject>

#include <atomic>
#include <cstring>
#include <memory>

#include "ports/port_manager.h"
#include "worker/items/h2_roads.h"
#include "worker/i2c_object.h"
#include "worker/patterns/h2_pattern.h"

namespace kestrum {

namespace {

// Sector `sector` of test file N, read the way the H2 test reads it: through the worker's own
// volume, or the system's mount of the drive when the worker holds none. Read in an aligned block
// so a road without the cache reads it too.
bool ReadH2FileSector(CI2CObject& worker, uint32_t fileNumber, uint32_t sector, SectorBytes& out) {
  OwnVolume* volume = worker.Volume();
  CVolumeHolder* holder = volume ? volume->Holder() : nullptr;
  std::unique_ptr<H2Road> road;
  if (holder) {
    road = MakeOwnH2Road(holder);
  } else if (const std::string root = worker.HostVolumeRoot(); !root.empty()) {
    road = MakeHostH2Road(root);
  }
  if (!road || !road->OpenRead(fileNumber)) return false;
  constexpr uint32_t kBlock = 4096;
  const uint64_t offset = uint64_t{sector} * h2::kSectorBytes;
  const uint64_t block = offset / kBlock * kBlock;
  AlignedBuffer buffer(kBlock);
  const int64_t got = road->ReadAt(block, buffer.data, kBlock);
  road->Close();
  const uint64_t within = offset - block;
  if (got < 0 || static_cast<uint64_t>(got) < within + h2::kSectorBytes) return false;
  std::memcpy(out.data(), buffer.data + within, h2::kSectorBytes);
  return true;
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

namespace {

// An answer that reaches the window's thread exactly once: a pool task dropped unrun (the engine
// stopping or restarting) still answers, with the fallback, so no dialog waits for ever.
template <typename T>
class Reply {
 public:
  Reply(std::function<void(T)> done, T fallback) : done_(std::move(done)), fallback_(std::move(fallback)) {}
  ~Reply() { Send(fallback_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void Send(T value) {
    if (sent_.exchange(true)) return;
    PostToWindowThread([done = done_, value = std::move(value)] { done(value); });
  }

 private:
  std::function<void(T)> done_;
  T fallback_;
  std::atomic<bool> sent_{false};
};

}  // namespace

CapacityQuery StationCapacityQuery(CPortManager* portManager) {
  return [portManager](std::function<void(int64_t)> answer) {
    auto engine = portManager ? portManager->Engine() : nullptr;
    auto reply = std::make_shared<Reply<int64_t>>(std::move(answer), -1);
    if (!engine || !engine->QueueCapacityQuery([reply](int64_t mb) { reply->Send(mb); })) reply->Send(-1);
  };
}

DetailReader StationDetailReader(CPortManager* portManager) {
  return [portManager](const DetailRequest& request, bool /*factoryDriver*/,
                       std::function<void(DetailReadResult)> done) {
    // The worker reads with the transport it was made with, which is the factory-driver state
    // its drive arrived under.
    auto reply = std::make_shared<Reply<DetailReadResult>>(std::move(done), DetailReadResult{ReadStatus::kFailed, {}, {}});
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
      reply->Send(DetailReadResult{ReadStatus::kGone, {}, {}});
      return;
    }
    const bool queued = engine && engine->QueueOnIdleWorker(TokenSlot(request.token), [request, reply](CEnObject* w, int status) {
      DetailReadResult r;
      auto* worker = dynamic_cast<CI2CObject*>(w);
      if (!w) {
        r.status = status == 1 ? ReadStatus::kBusy : ReadStatus::kGone;
      } else if (!worker || (worker->workerGeneration & 0xFFFFFF) != TokenGeneration(request.token)) {
        r.status = ReadStatus::kGone;  // another drive has the slot now
      } else {
        r = ReadDetail(*worker, request);
      }
      reply->Send(r);
    });
    if (!queued) reply->Send(DetailReadResult{ReadStatus::kGone, {}, {}});
  };
}

LogWindow::LogWindow(CPortManager* portManager, QWidget* parent)
    : CLogDialog(LogDialogOptions{nullptr, StationDetailReader(portManager), {}}, parent) {}

}  // namespace kestrum
