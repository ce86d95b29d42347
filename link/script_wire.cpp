/*
 * Turns requests and replies into bytes and back. Writer appends fields to body_, and Finish puts
 * the length in front; Reader walks a view of the body without that length, at_ marking the next
 * unread byte. The first failed read clears ok_, which makes the later reads and Done fail too, so
 * a caller may chain reads and check once. Both classes must handle fields in the same order,
 * since nothing in the bytes names them. Reader copies no message, so the buffer must outlive it.
 */
#include "link/script_wire.h"

#include <cstring>

namespace kestrum::wire {

namespace {

// A count of items read from a message: each takes at least one byte, so more than the bytes
// left is no count.
bool PlausibleCount(uint32_t n, std::size_t left) { return n <= left; }

}  // namespace

// The kind is part of the body and counts in the length: a bare kClose finishes as 01 00 00 00 and
// then 'X'.
Writer::Writer(Kind kind) { body_.push_back(static_cast<char>(kind)); }

Writer& Writer::U8(uint8_t v) {
  body_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  // Shifting rather than copying memory gives the same bytes on any machine: 0x01020304 goes out
  // as 04 03 02 01.
  for (int i = 0; i < 4; ++i) body_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) body_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Writer& Writer::F64(double v) {
  uint64_t bits = 0;
  // The bit pattern travels, not a printed number, so the double arrives exactly, infinities and
  // NaN included.
  std::memcpy(&bits, &v, sizeof bits);
  return U64(bits);
}

Writer& Writer::Text(std::string_view bytes) {
  U32(static_cast<uint32_t>(bytes.size()));
  body_.append(bytes);
  return *this;
}

Writer& Writer::Value(const ScriptValue& v) {
  // All fields are written whatever the letter is, so a value with empty bytes takes 1 + 1 + 8 + 8
  // + 4 = 22 bytes.
  U8(static_cast<uint8_t>(v.letter)).U8(v.isNil ? 1 : 0).F64(v.number);
  U64(static_cast<uint64_t>(v.integer));
  return Text(v.bytes);
}

Writer& Writer::Call(const CallRequest& c) {
  Text(c.name).U32(static_cast<uint32_t>(c.args.size()));
  for (const ScriptValue& a : c.args) Value(a);
  return Text(c.resultLetters);
}

Writer& Writer::Reply(const CallReply& r) {
  U8(static_cast<uint8_t>(r.status)).U32(static_cast<uint32_t>(r.results.size()));
  for (const ScriptValue& v : r.results) Value(v);
  return Text(r.message);
}

Writer& Writer::Reply(const LoadReply& r) {
  U8(static_cast<uint8_t>(r.result)).U32(static_cast<uint32_t>(r.errors.size()));
  for (const std::string& e : r.errors) Text(e);
  return *this;
}

Writer& Writer::Reply(const GlobalReply& r) {
  // A negative value crosses as its two's complement, -1 as 0xFFFFFFFF, and Reader casts it back.
  return U8(static_cast<uint8_t>(r.result)).U32(static_cast<uint32_t>(r.value)).Text(r.error);
}

std::string Writer::Finish() const {
  std::string out;
  out.reserve(body_.size() + 4);
  const auto n = static_cast<uint32_t>(body_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += body_;
  return out;
}

Reader::Reader(std::string_view message)
    : data_(message), kind_(message.empty() ? Kind{} : static_cast<Kind>(message[0])) {
  // An empty message must fail from the start: at_ is 1 and the size 0, so the bytes left would
  // wrap to a huge number if ok_ were not tested first.
  ok_ = !message.empty();
}

bool Reader::Take(void* out, std::size_t n) {
  // Comparing n with the bytes left, rather than at_ + n with the size, cannot overflow. While ok_
  // holds, at_ never passes the end.
  if (!ok_ || data_.size() - at_ < n) return ok_ = false;
  std::memcpy(out, data_.data() + at_, n);
  at_ += n;
  return true;
}

bool Reader::U8(uint8_t* v) { return Take(v, 1); }

bool Reader::U32(uint32_t* v) {
  unsigned char b[4];
  if (!Take(b, sizeof b)) return false;
  *v = MessageLength(b);
  return true;
}

bool Reader::U64(uint64_t* v) {
  unsigned char b[8];
  if (!Take(b, sizeof b)) return false;
  *v = 0;
  for (int i = 7; i >= 0; --i) *v = (*v << 8) | b[i];
  return true;
}

bool Reader::F64(double* v) {
  uint64_t bits = 0;
  if (!U64(&bits)) return false;
  std::memcpy(v, &bits, sizeof bits);
  return true;
}

bool Reader::Text(std::string* bytes) {
  uint32_t n = 0;
  if (!U32(&n)) return false;
  // The length comes from the sender, so it is checked before assign allocates or reads anything.
  if (data_.size() - at_ < n) return ok_ = false;
  bytes->assign(data_.data() + at_, n);
  at_ += n;
  return true;
}

bool Reader::Value(ScriptValue* v) {
  uint8_t letter = 0, isNil = 0;
  uint64_t integer = 0;
  if (!U8(&letter) || !U8(&isNil) || !F64(&v->number) || !U64(&integer) || !Text(&v->bytes)) return false;
  v->letter = static_cast<char>(letter);
  v->isNil = isNil != 0;
  v->integer = static_cast<int64_t>(integer);
  return true;
}

bool Reader::Call(CallRequest* c) {
  uint32_t n = 0;
  // The count is tested before assign, so a few bytes claiming four billion arguments fail without
  // that allocation. On failure the request may be partly filled.
  if (!Text(&c->name) || !U32(&n) || !PlausibleCount(n, data_.size() - at_)) return ok_ = false;
  c->args.assign(n, ScriptValue{});
  for (ScriptValue& a : c->args)
    if (!Value(&a)) return false;
  return Text(&c->resultLetters);
}

bool Reader::Reply(CallReply* r) {
  uint8_t status = 0;
  uint32_t n = 0;
  // The range is checked before the cast, so the status is one of the enumerators; a new one after
  // kError needs this bound moved.
  if (!U8(&status) || status > static_cast<uint8_t>(CallStatus::kError) || !U32(&n) ||
      !PlausibleCount(n, data_.size() - at_))
    return ok_ = false;
  r->status = static_cast<CallStatus>(status);
  r->results.assign(n, ScriptValue{});
  for (ScriptValue& v : r->results)
    if (!Value(&v)) return false;
  return Text(&r->message);
}

bool Reader::Reply(LoadReply* r) {
  uint8_t result = 0;
  uint32_t n = 0;
  if (!U8(&result) || result > 1 || !U32(&n) || !PlausibleCount(n, data_.size() - at_)) return ok_ = false;
  r->result = result;
  r->errors.assign(n, std::string());
  for (std::string& e : r->errors)
    if (!Text(&e)) return false;
  return true;
}

bool Reader::Reply(GlobalReply* r) {
  uint8_t result = 0;
  uint32_t value = 0;
  if (!U8(&result) || result > 1 || !U32(&value) || !Text(&r->error)) return ok_ = false;
  r->result = result;
  r->value = static_cast<int32_t>(value);
  return true;
}

uint32_t MessageLength(const unsigned char header[4]) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

}  // namespace kestrum::wire
