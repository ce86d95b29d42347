#include "app/port_rows.h"

#include <cstdio>

#include "platform/text.h"

namespace kestrum {

int PortCountForIndex(int deviceCountIndex) {
  switch (deviceCountIndex) {
    case 1: return 32;
    case 2: return 48;
    default: return 16;
  }
}

int32_t LightenColor(int32_t color) {
  auto up = [](int v) { return v + 100 > 255 ? 255 : v + 100; };
  int r = up(color & 0xFF), g = up((color >> 8) & 0xFF), b = up((color >> 16) & 0xFF);
  return r | (g << 8) | (b << 16);
}

std::string FormatElapsed(uint32_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return buf;
}

std::vector<std::string> SplitCsvFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    std::size_t comma = line.find(',', pos);
    std::string field = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!field.empty()) out.push_back(field);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

std::string PortNumber(int row) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", row + 1);
  return buf;
}

}  // namespace

StatusEffects PortRows::Init(int deviceCountIndex) {
  StatusEffects fx;
  fx.allRows = true;
  portCount_ = PortCountForIndex(deviceCountIndex);
  for (int i = 0; i < kMaxPorts; ++i) {
    PortRow fresh;
    fresh.cells[0] = PortNumber(i);
    rows_[static_cast<std::size_t>(i)] = fresh;
  }
  // A run on a port beyond the new count can no longer report its end here (its records are
  // dropped), so its timer ends now rather than keep the elapsed-time timer going for good.
  const int before = runningTestCount_;
  for (auto it = portTimers_.lower_bound(portCount_); it != portTimers_.end();) {
    it = portTimers_.erase(it);
    if (runningTestCount_ > 0) --runningTestCount_;
  }
  if (portTimers_.empty()) runningTestCount_ = 0;
  fx.stopTimer = before > 0 && runningTestCount_ == 0;
  return fx;
}

void PortRows::ClearAllPorts() {
  for (int i = 0; i < portCount_; ++i) {
    PortRow& r = rows_[static_cast<std::size_t>(i)];
    r.textColor = 0;
    r.cells[0] = PortNumber(i);
    for (int c = 1; c < kPortColumns; ++c) r.cells[static_cast<std::size_t>(c)].clear();
  }
}

StatusEffects PortRows::Apply(int port, const PortStatusRecord& rec, uint32_t tickNow) {
  StatusEffects fx;
  if (port < 0 || port >= portCount_) return fx;
  std::string command = ReadFixedTextUtf8(rec.command, 260);
  if (!command.empty() && command[0] == '!') {
    ApplyCommand(port, ToLowerAscii(command), rec, tickNow, fx);
    return fx;
  }
  PortRow& row = rows_[static_cast<std::size_t>(port)];
  fx.changedRows.push_back(port);
  if (rec.textColor != -1) row.textColor = rec.textColor;
  if (rec.backColor != -1) row.backColor = rec.backColor;
  std::string rowText = ReadFixedTextUtf8(rec.rowText, 260);
  if (!rowText.empty()) row.cells[1] = rowText;
  if (!command.empty()) {
    row.cells[15] = command;
    fx.enableReset = true;
  }
  bool anyCell = false;
  for (int32_t c : rec.cellColors) anyCell |= c != -1;
  if (anyCell) {
    row.cellColorsSet = true;
    for (int c = 0; c < kPortColumns; ++c)
      row.cellColors[static_cast<std::size_t>(c)] = rec.cellColors[c] == -1 ? kColorGreen : rec.cellColors[c];
  }
  std::string status = ReadFixedTextUtf8(rec.statusText, 1040);
  if (!status.empty()) ApplyStatusText(port, status);
  return fx;
}

void PortRows::ApplyStatusText(int port, const std::string& text) {
  PortRow& row = rows_[static_cast<std::size_t>(port)];
  std::string lower = ToLowerAscii(text);
  if (text.back() == '%' || lower == "pass" || lower == "fail" || lower == "succeed") {
    auto it = portTimers_.find(port);
    if (it == portTimers_.end()) {
      row.cells[16] = text;  // no run started: the text alone
      return;
    }
    // Before the first tick after the start nowTick is older than startTick: keep the old text.
    // The tick count wraps after 49.7 days, so "older" is a negative difference, not a smaller value.
    if (static_cast<int32_t>(nowTick_ - it->second.startTick) >= 0) {
      uint32_t seconds = (nowTick_ - it->second.startTick) / 1000;
      if (seconds != 0) it->second.elapsedText = FormatElapsed(seconds);
    }
    row.cells[16] = text + "\n" + it->second.elapsedText;
  } else if (text[0] == ',') {
    SetRowFromCsv(port, text);
  } else {
    row.cells[16] = text;
  }
}

void PortRows::SetRowFromCsv(int rowIndex, const std::string& line) {
  PortRow& row = rows_[static_cast<std::size_t>(rowIndex)];
  auto fields = SplitCsvFields(line);
  for (int c = 1; c <= 14; ++c)
    row.cells[static_cast<std::size_t>(c)] = fields.size() == 14 ? fields[static_cast<std::size_t>(c - 1)] : "";
}

void PortRows::EndTimer(int port, StatusEffects& fx) {
  if (portTimers_.erase(port) == 0) return;
  if (runningTestCount_ > 0) --runningTestCount_;
  if (runningTestCount_ == 0) fx.stopTimer = true;
}

void PortRows::MoveRow(int from, int to, StatusEffects& fx) {
  // Everything the drive's old row showed, and nothing of the drive that had this row before;
  // column 0 stays this row's port number.
  PortRow& target = rows_[static_cast<std::size_t>(to)];
  const PortRow& source = rows_[static_cast<std::size_t>(from)];
  const std::string number = target.cells[0];
  target = source;
  target.cells[0] = number;
  // A run in progress goes on on this row: its timer moves with it.
  EndTimer(to, fx);
  if (auto it = portTimers_.find(from); it != portTimers_.end()) {
    portTimers_[to] = it->second;
    portTimers_.erase(it);
  }
  fx.changedRows.push_back(to);
}

void PortRows::ApplyCommand(int port, const std::string& word, const PortStatusRecord& rec,
                            uint32_t tickNow, StatusEffects& fx) {
  PortRow& row = rows_[static_cast<std::size_t>(port)];
  if (word == "!adddisk") {
    presentFlags_[static_cast<std::size_t>(port)] = 1;
  } else if (word == "!newport") {
    presentFlags_[static_cast<std::size_t>(port)] = 1;
    const int from = rec.number1 - 1;
    if (from >= 0 && from < portCount_ && from != port) MoveRow(from, port, fx);
  } else if (word == "!eject") {
    row.textColor = LightenColor(row.textColor);
    row.cells[0] = PortNumber(port);
    presentFlags_[static_cast<std::size_t>(port)] = 0;
    // A drive pulled during its run never reports the run's end (its worker has no row any
    // more): the run ends here, with its timer.
    EndTimer(port, fx);
    fx.changedRows.push_back(port);
  } else if (word == "!ejectall") {
    // Every drive is placed again after it: a row without one must not count as present.
    ClearAllPorts();
    presentFlags_.fill(0);
    fx.allRows = true;
  } else if (word == "!clear") {
    row.textColor = 0;
    for (int c = 1; c < kPortColumns; ++c) row.cells[static_cast<std::size_t>(c)].clear();
    fx.changedRows.push_back(port);
  } else if (word == "!refresh") {
    for (PortRow& r : rows_) r.cellColorsSet = false;
    SetRowFromCsv(port, ReadFixedTextUtf8(rec.statusText, 1040));
    fx.allRows = true;
  } else if (word == "!usbinfo") {
    usbInfoTexts_[static_cast<std::size_t>(port)] = ReadFixedTextUtf8(rec.usbInfo, 260);
  } else if (word == "!starttime") {
    if (runningTestCount_ == 0) fx.startTimer = true;
    portTimers_[port] = PortTimerEntry{tickNow, FormatElapsed(0)};
    ++runningTestCount_;
  } else if (word == "!stoptime") {
    if (runningTestCount_ > 0) --runningTestCount_;
    portTimers_.erase(port);
    if (runningTestCount_ == 0) fx.stopTimer = true;
  } else if (word == "!snnum") {
    fx.snListPosition = std::make_pair(rec.number1, rec.number2);
  } else if (word == "!success" || word == "!fail") {
    fx.resultCode = ReadFixedTextUtf8(rec.statusText, 1040);
    fx.resultIsSuccess = word == "!success";
  }
}

}  // namespace kestrum
