// What a script is asked and what it answers, as plain values: the script host (a child process of
// the station, link/script_host_main.cpp) runs the Lua state, and these cross the pipe between the
// two (link/script_wire.h). Nothing here depends on Lua.
//
// A call's arguments are the values the signature pushes (letters b, d, i, p, s; the l counts are
// spent on the station's side); its results are read by the letters after ">" (b, d, i, x, p, s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

// The largest block btnew and bttoarray make, and the largest p argument a call passes.
constexpr std::size_t kByteArrayMaxBlock = 16u << 20;
// What the results of one call may hold in all: more fails the call.
constexpr std::size_t kMaxCallResultBytes = 64u << 20;

struct ScriptValue {
  char letter = 0;
  bool isNil = false;    // s and p arguments: nil (a null text, a count of 0)
  double number = 0;     // b (0 or 1), d, i arguments; d results
  int64_t integer = 0;   // b, i, x results
  std::string bytes;     // s and p: the text or the block's bytes
};

enum class CallStatus : uint8_t {
  kOk = 0,
  kMissing = 1,      // no such global: 0, not reported
  kWrongResult = 2,  // a result of the wrong type: 0, not reported; the results before it stand
  kBadSignature = 3, // a letter the call cannot take: 0, not reported, the script did not run
  kError = 4,        // a script error: 0, reported with message
};

struct CallRequest {
  std::string name;
  std::vector<ScriptValue> args;
  std::string resultLetters;
};

struct CallReply {
  CallStatus status = CallStatus::kError;
  std::vector<ScriptValue> results;  // those stored, in order
  std::string message;
};

// A load: result 0 when the file could not be loaded (errors[0] says why), 1 when its main chunk
// ran, with the chunk's own error in errors when it failed.
struct LoadReply {
  int result = 0;
  std::vector<std::string> errors;
};

// A global number read: result 1 with the value, 0 when it is absent or no number in range;
// error set when reading it raised (a metamethod of the globals).
struct GlobalReply {
  int result = 0;
  int32_t value = 0;
  std::string error;
};

}  // namespace kestrum
