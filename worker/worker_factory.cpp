/*
 * Makes CI2CObject workers, handing each the factory's one env_, and reaches their type-specific
 * calls from a CEnObject reference by run-time cast.
 */
#include "worker/worker_factory.h"

namespace kestrum {

std::unique_ptr<CEnObject> I2CWorkerFactory::Create(HWND mainWindow, const std::string& devicePath,
                                                    bool useLibusb) {
  return std::make_unique<CI2CObject>(devicePath, mainWindow, useLibusb, env_);
}

void I2CWorkerFactory::SendUsbInfo(CEnObject& worker) {
  // Casting the address gives null on a type mismatch, whereas casting the reference would throw
  // std::bad_cast.
  if (auto* w = dynamic_cast<CI2CObject*>(&worker)) w->SendUsbInfo();
}

uint32_t I2CWorkerFactory::GetTotalCapacityMb(CEnObject& worker) {
  auto* w = dynamic_cast<CI2CObject*>(&worker);
  return w ? w->GetTotalCapacityMb() : 0xFFFFFFFFu;
}

}  // namespace kestrum
