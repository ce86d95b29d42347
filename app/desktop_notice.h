// Telling the operator something when the window cannot: a station started from the desktop has
// no terminal, so what it says on standard error alone is lost. Any thread; no Qt.
#pragma once

#include <string>

namespace kestrum {

// Writes text to the system log as "kestrum" (the journal on a systemd desktop:
// journalctl -t kestrum).
void TellJournal(const std::string& text);

// Shows summary and body as a notification of the user's desktop (org.freedesktop.Notifications
// on the session bus), sent by /usr/bin/gdbus as a child: it runs with the user's rights only,
// never the station's. Waits at most two seconds for it. False when there is no session bus or
// no gdbus, or the desktop did not take it.
bool TellDesktop(const std::string& summary, const std::string& body);

}  // namespace kestrum
