// The per-drive worker as the port side sees it: the 20 operations every worker offers, and the
// factory through which the port engine makes workers (so its tests run on fakes).
//
// Threads: a worker runs one command at a time on a pool thread. GetIndex, SetIndex, SetStop,
// GetStop, SetWorking and GetWorking are also called from other threads (the command entry, an
// eject, the engine's shutdown), so implementations keep those words atomic. GetLogText may be
// called from the user-interface thread while a command appends to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/msg.h"

namespace kestrum {

struct CreateImageRequest;  // the 540-byte block of worker command 6, defined with the worker

class CEnObject {
 public:
  virtual ~CEnObject() = default;

  virtual int32_t GetIndex() = 0;                // port slot, -1 before placement
  virtual void SetIndex(int32_t index) = 0;
  virtual std::string GetDevicePath() = 0;       // a copy of the path the worker was made for
  virtual int32_t CheckReady() = 0;              // 1 ready, 0 not ready
  virtual int32_t Refresh() = 0;                 // worker command 2
  virtual int32_t Run() = 0;                     // worker command 0: 0 pass, -1 fail
  virtual int32_t CreateImage(const CreateImageRequest* request) = 0;  // worker command 6
  virtual void SetStop(int32_t value) = 0;
  virtual void SetWorking(int32_t level) = 0;    // 0 idle, 1 refreshing, 2 running or imaging, 3 extra
  virtual int32_t GetWorking() = 0;
  virtual int32_t GetStop() = 0;
  virtual int32_t Open() = 0;                    // 1 controller recognised, 0 not, -1 device error
  virtual int32_t DoExtra(uint32_t argument) = 0;
  virtual uint8_t FindDriveLetter() = 0;         // 0 when none
  virtual int32_t SetDriveLetter(uint8_t letter) = 0;
  virtual int32_t LoadSettings() = 0;            // 0 or -1
  // Copies the log (UTF-16, terminator included) when capacity allows; returns its length + 1.
  virtual int32_t GetLogText(char16_t* buffer, int32_t capacity) = 0;
  // The device's driver key name in factory-driver mode (capacity in bytes); nothing otherwise.
  virtual int32_t GetUsbProperty(char16_t* buffer, int32_t capacityBytes) = 0;
  virtual int32_t RunItems() = 0;                // 0 or more pass, below 0 fail
  virtual int32_t GetErrorCode() = 0;
};

// Makes workers for the port engine. Called on pool threads, several at once.
class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;
  // A worker for the device path reporting to mainWindow, not yet opened. The transport is fixed
  // here for the worker's life: libusb (factory driver) or SCSI pass-through.
  virtual std::unique_ptr<CEnObject> Create(HWND mainWindow, const std::string& devicePath,
                                            bool useLibusb) = 0;
  // The concrete worker's reports that the interface does not carry: its "!usbinfo" record once
  // placed, and its total capacity in MB for the capacity query.
  virtual void SendUsbInfo(CEnObject& worker) = 0;
  virtual uint32_t GetTotalCapacityMb(CEnObject& worker) = 0;
};

}  // namespace kestrum
