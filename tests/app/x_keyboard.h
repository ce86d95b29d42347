// Key presses made by the X server's test extension (XTEST) on the display of $DISPLAY, as a
// keyboard makes them: the server sends them to its focus window or to the client holding the
// keyboard grab. The extension's client library is loaded at run time (only its run-time part is
// installed).
#pragma once

#include <string>

namespace kestrum::testing {

class XKeyboard {
 public:
  XKeyboard();
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  // Empty when key presses can be made.
  const std::string& Error() const { return error_; }
  // Presses and releases Escape and waits until the server has taken both.
  void PressEscape();

 private:
  void* library_ = nullptr;
  void* display_ = nullptr;
  void* fake_ = nullptr;
  std::string error_;
};

}  // namespace kestrum::testing
