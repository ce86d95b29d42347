// The rows of the port list and the status protocol that drives them: every record a worker, the
// port manager or the port engine sends for a port is applied here. Plain C++ so the protocol is
// tested without a window; the Qt model shows this state. Touched only on the window's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "worker/port_status.h"

namespace kestrum {

constexpr int kPortColumns = 17;
constexpr int kMaxPorts = 48;
constexpr int32_t kColorRed = 255;
constexpr int32_t kColorGreen = 0xC000;
constexpr int32_t kColorGrey = 0x808080;
constexpr uintptr_t kElapsedTimerId = 9527;

struct PortRow {
  std::array<std::string, kPortColumns> cells;  // UTF-8
  int32_t textColor = kColorGrey;               // the row's item data
  int32_t backColor = -1;                       // -1: alternating default
  bool cellColorsSet = false;
  std::array<int32_t, kPortColumns> cellColors{};
};

struct PortTimerEntry {
  uint32_t startTick = 0;
  std::string elapsedText;
};

// What applying one record asks of the window beyond the row itself.
struct StatusEffects {
  std::vector<int> changedRows;  // rows to repaint
  bool allRows = false;          // every row changed
  bool startTimer = false;       // start timer 9527 (1000 ms)
  bool stopTimer = false;
  bool enableReset = false;
  std::optional<std::pair<int, int>> snListPosition;  // "!SNnum": row, text offset
  std::optional<std::string> resultCode;              // "!success"/"!fail": "0x%02X"
  bool resultIsSuccess = false;
};

// Device count index 0, 1, 2 gives 16, 32, 48 ports; any other index counts as 16.
int PortCountForIndex(int deviceCountIndex);
// Each of red, green, blue raised by 100, capped at 255.
int32_t LightenColor(int32_t color);
// "%02d:%02d:%02d" of hours, minutes, seconds (hours may take three digits).
std::string FormatElapsed(uint32_t seconds);
// Splits at commas, empty fields skipped.
std::vector<std::string> SplitCsvFields(const std::string& line);

class PortRows {
 public:
  explicit PortRows(int deviceCountIndex = 0) { Init(deviceCountIndex); }

  // Rebuilds the rows for the device count: column 0 the port number, grey text. Runs on ports
  // beyond the count lose their timers; stopTimer when no run is left open.
  StatusEffects Init(int deviceCountIndex);
  int PortCount() const { return portCount_; }
  const PortRow& Row(int row) const { return rows_[static_cast<std::size_t>(row)]; }

  StatusEffects Apply(int port, const PortStatusRecord& record, uint32_t tickNow);
  // The elapsed-time timer's tick: only stores the time.
  void OnTimer(uint32_t tickNow) { nowTick_ = tickNow; }
  void ClearAllPorts();

  bool Present(int port) const { return port >= 0 && port < kMaxPorts && presentFlags_[port] != 0; }
  const std::string& UsbInfo(int port) const { return usbInfoTexts_[static_cast<std::size_t>(port)]; }
  int RunningTestCount() const { return runningTestCount_; }
  const std::map<int, PortTimerEntry>& Timers() const { return portTimers_; }

 private:
  void ApplyCommand(int port, const std::string& word, const PortStatusRecord& record,
                    uint32_t tickNow, StatusEffects& fx);
  void ApplyStatusText(int port, const std::string& text);
  void SetRowFromCsv(int row, const std::string& line);
  // Ends the port's open run, when it has one, as its "!stoptime" would.
  void EndTimer(int port, StatusEffects& fx);
  // "!newport" of a drive that came from another row: this row shows what that one showed.
  void MoveRow(int from, int to, StatusEffects& fx);

  int portCount_ = 16;
  std::array<PortRow, kMaxPorts> rows_;
  std::array<int, kMaxPorts> presentFlags_{};
  std::array<std::string, kMaxPorts> usbInfoTexts_;
  std::map<int, PortTimerEntry> portTimers_;
  int runningTestCount_ = 0;
  uint32_t nowTick_ = 0;
};

}  // namespace kestrum
