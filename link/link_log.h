// Where the link's log lines go: a settable sink, stderr until the application sets one.
#pragma once

#include <functional>
#include <string>

namespace kestrum {

using LinkLogSink = std::function<void(const std::string& utf8Line)>;

// Replaces the sink (thread-safe); an empty function restores stderr.
void SetLinkLogSink(LinkLogSink sink);
// Writes one line through the sink; callable from any thread.
void LinkLog(const std::string& utf8Line);

}  // namespace kestrum
