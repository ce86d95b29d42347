// The factory through which the port engine makes the station's workers (CI2CObject), with
// the device seams they open their drives through.
#pragma once

#include <memory>

#include "worker/en_object.h"
#include "worker/i2c_object.h"

namespace kestrum {

class I2CWorkerFactory final : public WorkerFactory {
 public:
  explicit I2CWorkerFactory(std::shared_ptr<const I2CWorkerEnv> env) : env_(std::move(env)) {}

  std::unique_ptr<CEnObject> Create(HWND mainWindow, const std::string& devicePath,
                                    bool useLibusb) override;
  // Both do nothing (capacity: 0xFFFFFFFF) for a worker that is not a CI2CObject.
  void SendUsbInfo(CEnObject& worker) override;
  uint32_t GetTotalCapacityMb(CEnObject& worker) override;

 private:
  std::shared_ptr<const I2CWorkerEnv> env_;
};

}  // namespace kestrum
