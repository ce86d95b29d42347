/*
 * Loads the XTEST client library at run time, resolves its two functions and opens a display
 * connection of its own, through which Escape is sent. The constructor stops at the first failure
 * and leaves the reason in error_, which PressEscape checks before it uses any handle.
 */
#include "tests/app/x_keyboard.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>

namespace kestrum::testing {
namespace {

using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
using QueryExtension = int (*)(Display*, int*, int*, int*, int*);

}  // namespace

XKeyboard::XKeyboard() {
  library_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    error_ = ::dlerror();
    return;
  }
  fake_ = ::dlsym(library_, "XTestFakeKeyEvent");
  auto query = reinterpret_cast<QueryExtension>(::dlsym(library_, "XTestQueryExtension"));
  if (!fake_ || !query) {
    error_ = "libXtst.so.6 without its functions";
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    error_ = "the display of $DISPLAY does not open";
    return;
  }
  // Kept before the extension is queried, so the destructor closes the connection even when the
  // query fails.
  display_ = display;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!query(display, &event, &error, &major, &minor)) error_ = "the X server has no XTEST extension";
}

XKeyboard::~XKeyboard() {
  // The display goes first: libXtst hooks into the closing of a display it has served, so its code
  // must still be loaded.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
  if (library_) ::dlclose(library_);
}

void XKeyboard::PressEscape() {
  if (!error_.empty()) return;
  auto* display = static_cast<Display*>(display_);
  const auto fake = reinterpret_cast<FakeKey>(fake_);
  const unsigned code = XKeysymToKeycode(display, XK_Escape);
  fake(display, code, True, 0);
  fake(display, code, False, 0);
  XSync(display, False);
}

}  // namespace kestrum::testing
