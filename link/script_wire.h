// The messages between the station and its script host, over a stream socket. A message is a
// 4-byte little-endian length, then that many bytes: a kind byte and its fields. Numbers are
// little-endian, texts and blocks a 4-byte length and their bytes.
//
//   station -> host                       host -> station (kReply, memory in use, then:)
//   kLoad path                            LoadReply
//   kCall CallRequest                     CallReply
//   kHasFunction name                     1 or 0
//   kReadInteger name                     GlobalReply
//   kSetLimit bytes                       nothing more
//   kClose                                nothing more; the host then ends
// and once at its start, before any request: kHello, ok, the reason when not ok, memory in use.
//
// The station reads what a host running a script sends: every field is checked against the
// message's end, and a message that does not read is a host that cannot be trusted to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/script_call.h"

namespace kestrum::wire {

enum Kind : uint8_t {
  kHello = 'H',
  kLoad = 'L',
  kCall = 'C',
  kHasFunction = 'F',
  kReadInteger = 'I',
  kSetLimit = 'M',
  kClose = 'X',
  kReply = 'R',
};

// The largest message either side takes: a call's results and their framing.
constexpr uint32_t kMaxMessageBytes = kMaxCallResultBytes + (1u << 20);

class Writer {
 public:
  explicit Writer(Kind kind);
  Writer& U8(uint8_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& F64(double v);
  Writer& Text(std::string_view bytes);
  Writer& Value(const ScriptValue& v);
  Writer& Call(const CallRequest& c);
  Writer& Reply(const CallReply& r);
  Writer& Reply(const LoadReply& r);
  Writer& Reply(const GlobalReply& r);
  // The whole message, its length in front.
  std::string Finish() const;

 private:
  std::string body_;
};

class Reader {
 public:
  // message: a message's bytes after its length.
  explicit Reader(std::string_view message);
  // The kind byte; 0 for an empty message.
  Kind kind() const { return kind_; }
  bool U8(uint8_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool F64(double* v);
  bool Text(std::string* bytes);
  bool Value(ScriptValue* v);
  bool Call(CallRequest* c);
  bool Reply(CallReply* r);
  bool Reply(LoadReply* r);
  bool Reply(GlobalReply* r);
  // True when every byte was read and nothing failed.
  bool Done() const { return ok_ && at_ == data_.size(); }

 private:
  bool Take(void* out, std::size_t n);
  std::string_view data_;
  std::size_t at_ = 1;
  Kind kind_;
  bool ok_ = true;
};

// The length a message's first four bytes give.
uint32_t MessageLength(const unsigned char header[4]);

}  // namespace kestrum::wire
