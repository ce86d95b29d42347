// CEnObjectBase: what every worker holds (device path, report window, port slot, working state,
// stop request, host volume letter, log) and the operations of CEnObject that are the same for
// every worker: index, path, state words, the guarded run, the letter lookup, the log copy. It
// also owns the three row senders PostRow, PostResultArray and PostData.
//
// Threads: commands run one at a time on pool threads. The slot, the state words and the letter
// are atomic; the log has its own lock, so GetLogText may be called from the user-interface
// thread while a command appends. Row reports are synchronous sends to the window's thread, each
// queued for the row the worker holds when it is queued (SetIndex waits for a report being queued),
// so the words of a move reach the window after every report meant for the row the worker left.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "device/sysfs.h"
#include "platform/msg.h"
#include "worker/en_object.h"

namespace kestrum {

struct CrashCause;
struct PortStatusRecord;

// Colours of the rows (COLORREF).
constexpr int32_t kColorKeep = -1;
constexpr int32_t kColorRed = 255;
constexpr int32_t kColorGreen = 0xC000;
constexpr std::size_t kResultColumns = 17;
constexpr std::size_t kUsbInfoBytes = 260;

class CEnObjectBase : public CEnObject {
 public:
  CEnObjectBase(std::string devicePath, HWND notifyWindow);
  ~CEnObjectBase() override;
  CEnObjectBase(const CEnObjectBase&) = delete;
  CEnObjectBase& operator=(const CEnObjectBase&) = delete;

  int32_t GetIndex() override;
  void SetIndex(int32_t index) override;
  std::string GetDevicePath() override;
  // Posts "Processing", runs RunItems under the crash guard, then "!success" or "!fail" with the
  // low byte of GetErrorCode as "0x%02X". A fault or an escaped exception leaves a crash report
  // and the row "Abnormal exit" / "Fail" in red, and the run fails.
  int32_t Run() override;
  void SetStop(int32_t value) override;
  void SetWorking(int32_t level) override;
  int32_t GetWorking() override;
  int32_t GetStop() override;
  int32_t Open() override;
  int32_t DoExtra(uint32_t argument) override;
  // The letter of the device's own host mount (see host_volume.h); does not store it.
  uint8_t FindDriveLetter() override;
  int32_t SetDriveLetter(uint8_t letter) override;
  int32_t GetLogText(char16_t* buffer, int32_t capacity) override;

  uint8_t DriveLetter() const { return driveLetter_.load(); }
  void StoreDriveLetter(uint8_t letter) { driveLetter_.store(letter); }
  HWND NotifyWindow() const { return notifyWindow_; }
  // Appends one line (UTF-8, "\r\n" added) / empties the log.
  void AppendLog(std::string_view line);
  void ClearLog();
  std::u16string LogSnapshot() const;

  // The row senders. Texts are UTF-8; null leaves a field empty. A text longer than its field is
  // cut (never inside a character). 1 when the window is gone, else the message's result.
  LRESULT PostRow(const char* command, const char* status, int32_t textColor, int32_t backColor);
  LRESULT PostResultArray(const char* status, const std::array<int32_t, kResultColumns>& colors);
  LRESULT PostData(const uint8_t* payload, const char* command, int32_t number1, int32_t number2);

  // Where the station's files are (crash reports); empty means GetAppFolder().
  void SetStationFolder(std::string folder) { stationFolder_ = std::move(folder); }
  std::string StationFolder() const;
  // The system roots the host volume lookup reads (the simulated bus in tests).
  void SetSystemRoots(device::SystemRoots roots) { roots_ = std::move(roots); }
  const device::SystemRoots& Roots() const { return roots_; }

 protected:
  // Runs body under the crash guard. false when it faulted or threw: the report is written and
  // the row shows "Abnormal exit" / "Fail".
  bool Guarded(const std::function<void()>& body);
  // Hook around a whole command: the concrete worker takes its device lock and its settings copy.
  virtual void BeginCommand() {}
  virtual void EndCommand() {}
  // Around a guarded body: what a fault or an exception leaves behind (locks taken by abandoned
  // frames, an open vendor session) is put back to the state saved on entry.
  virtual int SaveCommandState() { return 0; }
  virtual void RestoreCommandState(int) {}

 private:
  void ReportCrash(const CrashCause& cause, int slot);
  LRESULT Send(const PortStatusRecord& record);

  const std::string devicePath_;
  const HWND notifyWindow_;
  std::atomic<int32_t> slotIndex_{-1};
  std::mutex rowLock_;  // a report's row and its place in the window's queue, against SetIndex
  std::atomic<int32_t> workingState_{0};
  std::atomic<int32_t> stopRequest_{0};
  std::atomic<uint8_t> driveLetter_{0};
  mutable std::mutex logLock_;
  std::u16string logText_;
  std::string stationFolder_;
  device::SystemRoots roots_;
};

}  // namespace kestrum
