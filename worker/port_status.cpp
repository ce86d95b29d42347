#include "worker/port_status.h"

#include <cstring>
#include <memory>

#include "platform/text.h"

namespace kestrum {

PortStatusRecord MakePortStatusRecord(std::string_view command) {
  PortStatusRecord record;
  std::memset(&record, 0, sizeof record);
  record.backColor = -1;
  record.textColor = 0;
  WriteFixedTextUtf8(record.command, std::size(record.command), command);
  return record;
}

LRESULT PostPortStatus(HWND window, int port, const PortStatusRecord& record, bool post) {
  if (!IsWindow(window)) return 1;
  auto block = std::make_shared<PortStatusRecord>(record);
  const auto wParam = static_cast<WPARAM>(static_cast<intptr_t>(port));
  if (post) return PostMessage(window, WM_PORT_STATUS, wParam, 0, std::move(block)) ? 1 : 0;
  return SendMessage(window, WM_PORT_STATUS, wParam, 0, std::move(block));
}

}  // namespace kestrum
