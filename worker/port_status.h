// The row report that the port side sends to the main window, and the window messages it uses.
// The record keeps its fixed 3792-byte layout (UTF-16 texts in fixed fields); it travels as the
// message's payload, which the receiver owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/msg.h"

namespace kestrum {

struct PortStatusRecord {
  char16_t rowText[260];     // column 1
  char16_t command[260];     // a "!" command word, or the text of column 15
  char16_t statusText[1040];  // column 16, or the argument of a command word
  int32_t textColor;         // COLORREF, -1 keeps
  int32_t backColor;         // COLORREF, -1 keeps
  int32_t number1;
  int32_t number2;
  int32_t cellColors[17];    // per column, -1 none
  int32_t cellColors2[17];
  char16_t usbInfo[260];     // "!usbinfo" payload
};
static_assert(sizeof(PortStatusRecord) == 3792);
static_assert(offsetof(PortStatusRecord, command) == 520);
static_assert(offsetof(PortStatusRecord, statusText) == 1040);
static_assert(offsetof(PortStatusRecord, textColor) == 3120);
static_assert(offsetof(PortStatusRecord, number1) == 3128);
static_assert(offsetof(PortStatusRecord, cellColors) == 3136);
static_assert(offsetof(PortStatusRecord, cellColors2) == 3204);
static_assert(offsetof(PortStatusRecord, usbInfo) == 3272);

// Messages to the main window. Payloads: WM_PORT_STATUS a PortStatusRecord (wParam the port,
// as a signed value); WM_SHOW_LOG a std::u16string (wParam its byte length with terminator);
// WM_PM_LOG a std::string in UTF-8; WM_PORT_RESULT none (wParam port, lParam code).
constexpr UINT WM_PORT_STATUS = WM_USER + 2000;
constexpr UINT WM_SHOW_LOG = WM_USER + 2001;
constexpr UINT WM_PM_LOG = WM_USER + 301;
constexpr UINT WM_PORT_RESULT = WM_USER + 303;

// A record as the port side builds it: every byte 0, backColor -1, textColor 0, the command word.
PortStatusRecord MakePortStatusRecord(std::string_view command);

// Sends (or, when post is true, posts) a copy of the record for the port. Returns 1 without
// sending when the window no longer exists, else the message's result (posting: 1 or 0).
LRESULT PostPortStatus(HWND window, int port, const PortStatusRecord& record, bool post = false);

}  // namespace kestrum
