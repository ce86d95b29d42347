/*
 * Sends a worker's status rows to its window, keeps its log and state words, and runs a command so
 * that a crash inside it ends as a failed row. The row senders fill a zeroed record and hand it to
 * Send, which queues it under the row lock and then waits for the window's answer. Run wraps
 * RunItems in Guarded. When the body faults or throws, Guarded restores the saved state, has the
 * crash reported and returns false, after which Run still posts its closing row. The log has a
 * separate lock, so copying it does not hold up row reports.
 */
#include "worker/en_object_base.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include "worker/port_status.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "worker/crash_guard.h"
#include "worker/host_volume.h"

namespace kestrum {

namespace {

PortStatusRecord ZeroRecord() {
  PortStatusRecord record;
  // Zeroing matters because PutText skips null texts: a field nobody fills then reads as an empty
  // string.
  std::memset(&record, 0, sizeof record);
  return record;
}

void PutText(char16_t* field, std::size_t count, const char* text) {
  if (text) WriteFixedTextUtf8(field, count, text);
}

}  // namespace

LRESULT CEnObjectBase::Send(const PortStatusRecord& record) {
  if (!IsWindow(notifyWindow_)) return 1;
  // The record is copied to shared storage, so the queued message does not depend on the caller's
  // local.
  auto block = std::make_shared<PortStatusRecord>(record);
  // Queued for the row the worker holds at this moment: a move (SetIndex, then the words that
  // carry the old row's cells over) comes wholly before or wholly after it.
  QueuedSend sent = [&] {
    std::lock_guard lock(rowLock_);
    return QueueSend(notifyWindow_, WM_PORT_STATUS,
                     static_cast<WPARAM>(static_cast<intptr_t>(slotIndex_.load())), 0, std::move(block));
  }();
  // The wait is outside the lock, so SetIndex is held up only by the queueing and not by the
  // window's handling of the row.
  return sent.Wait();
}

CEnObjectBase::CEnObjectBase(std::string devicePath, HWND notifyWindow)
    : devicePath_(std::move(devicePath)), notifyWindow_(notifyWindow) {}

CEnObjectBase::~CEnObjectBase() = default;

int32_t CEnObjectBase::GetIndex() { return slotIndex_.load(); }
void CEnObjectBase::SetIndex(int32_t index) {
  // The atomic alone serves plain readers; the lock stops the slot from changing between Send's
  // read of it and the queueing.
  std::lock_guard lock(rowLock_);
  slotIndex_.store(index);
}
std::string CEnObjectBase::GetDevicePath() { return devicePath_; }
void CEnObjectBase::SetStop(int32_t value) { stopRequest_.store(value); }
void CEnObjectBase::SetWorking(int32_t level) { workingState_.store(level); }
int32_t CEnObjectBase::GetWorking() { return workingState_.load(); }
int32_t CEnObjectBase::GetStop() { return stopRequest_.load(); }
int32_t CEnObjectBase::Open() { return 1; }
int32_t CEnObjectBase::DoExtra(uint32_t) { return 0; }

uint8_t CEnObjectBase::FindDriveLetter() { return HostLetterFor(roots_, devicePath_); }

int32_t CEnObjectBase::SetDriveLetter(uint8_t letter) {
  // Stored first, so a Refresh that reads the letter sees the new one.
  driveLetter_.store(letter);
  return Refresh();
}

int32_t CEnObjectBase::GetLogText(char16_t* buffer, int32_t capacity) {
  std::lock_guard lock(logLock_);
  // Counted in char16_t units: the logged line "ab" takes 4 with its line end, so n is 5. With
  // less capacity nothing is written, and the caller can return with a larger buffer.
  const auto n = static_cast<int32_t>(logText_.size() + 1);
  if (buffer && capacity >= n) std::memcpy(buffer, logText_.c_str(), sizeof(char16_t) * n);
  return n;
}

void CEnObjectBase::AppendLog(std::string_view line) {
  std::u16string text = Utf8ToUtf16(line);
  text += u"\r\n";
  std::lock_guard lock(logLock_);
  logText_ += text;
}

void CEnObjectBase::ClearLog() {
  std::lock_guard lock(logLock_);
  logText_.clear();
}

std::u16string CEnObjectBase::LogSnapshot() const {
  std::lock_guard lock(logLock_);
  return logText_;
}

std::string CEnObjectBase::StationFolder() const {
  return stationFolder_.empty() ? GetAppFolder() : stationFolder_;
}

LRESULT CEnObjectBase::PostRow(const char* command, const char* status, int32_t textColor,
                               int32_t backColor) {
  PortStatusRecord r = ZeroRecord();
  PutText(r.command, std::size(r.command), command);
  PutText(r.statusText, std::size(r.statusText), status);
  r.textColor = textColor;
  r.backColor = backColor;
  r.number1 = 0;
  for (std::size_t i = 0; i < kResultColumns; ++i) r.cellColors[i] = r.cellColors2[i] = kColorKeep;
  return Send(r);
}

LRESULT CEnObjectBase::PostResultArray(const char* status,
                                       const std::array<int32_t, kResultColumns>& colors) {
  PortStatusRecord r = ZeroRecord();
  PutText(r.statusText, std::size(r.statusText), status);
  r.textColor = kColorGreen;
  r.backColor = kColorKeep;
  for (std::size_t i = 0; i < kResultColumns; ++i) {
    r.cellColors[i] = colors[i];
    r.cellColors2[i] = kColorKeep;
  }
  return Send(r);
}

LRESULT CEnObjectBase::PostData(const uint8_t* payload, const char* command, int32_t number1,
                                int32_t number2) {
  PortStatusRecord r = ZeroRecord();
  PutText(r.command, std::size(r.command), command);
  if (payload) std::memcpy(r.usbInfo, payload, kUsbInfoBytes);
  r.textColor = kColorKeep;
  r.backColor = kColorKeep;
  // A zero number1 drops number2 as well; both then stay 0 in the record.
  if (number1 != 0) {
    r.number1 = number1;
    r.number2 = number2;
  }
  return Send(r);
}

void CEnObjectBase::ReportCrash(const CrashCause& cause, int slot) {
  WriteCrashReport(cause, slot, StationFolder());
  AppendLog(cause.fault ? "Abnormal exit: machine fault" : "Abnormal exit: " + cause.exceptionText);
  PostRow("Abnormal exit", "Fail", kColorRed, kColorKeep);
}

bool CEnObjectBase::Guarded(const std::function<void()>& body) {
  const int slot = GetIndex();  // kept: the report names the port the command started on
  // Has to live until the function ends, because cause.fault points to it while ReportCrash reads
  // it.
  auto fault = std::make_unique<FaultRecord>();
  const int state = SaveCommandState();
  CrashCause cause;
  try {
    if (RunGuarded(body, fault.get()) == GuardOutcome::Returned) return true;
    cause.fault = fault.get();
  } catch (const std::exception& e) {
    cause.exceptionText = std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    cause.exceptionText = "unknown exception";
  }
  // Restored before reporting, because ReportCrash itself takes the log and row locks and waits
  // for the window, which should not happen with the broken command's state still in place.
  RestoreCommandState(state);
  ReportCrash(cause, slot);
  return false;
}

int32_t CEnObjectBase::Run() {
  BeginCommand();
  PostRow(nullptr, "Processing", kColorKeep, kColorKeep);
  int32_t result = -1;
  // The result counts only when the body returned; after a crash it is set to -1 whatever was
  // stored.
  if (!Guarded([&] { result = RunItems(); })) result = -1;
  char code[10];
  // Read after the guarded body, so a code set by RunItems is included. An error code of 0x1A3
  // shows as "0xA3".
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(GetErrorCode() & 0xFF));
  // RunItems may return 3, say, but callers of Run get 0 or -1. Both branches clear the stop
  // request, so it does not carry over to the next run.
  if (result >= 0) {
    PostRow("!success", code, kColorKeep, kColorKeep);
    stopRequest_.store(0);
    result = 0;
  } else {
    stopRequest_.store(0);
    PostRow("!fail", code, kColorKeep, kColorKeep);
    result = -1;
  }
  EndCommand();
  return result;
}

}  // namespace kestrum
