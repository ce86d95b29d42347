// A device that answers bulk-only exchanges with whatever the input says: the transport must never
// report more bytes than asked, nor a command as done that the status wrapper did not confirm.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/bot.h"

namespace {

using namespace kestrum::device;

class FuzzPipe : public BulkPipe {
 public:
  FuzzPipe(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  int BulkWrite(uint8_t, const uint8_t* data, int length, int) override {
    if (length == static_cast<int>(kCbwSize)) std::memcpy(&lastTag_, data + 4, 4);
    return Outcome(length);
  }
  int BulkRead(uint8_t, uint8_t* data, int length, int) override {
    const int n = Outcome(length);
    if (n <= 0) return n;
    // Sometimes a well-formed status wrapper for the command in flight, to reach the later checks.
    if (n == static_cast<int>(kCswSize) && Take() & 1) {
      auto csw = BuildCsw(lastTag_, Take(), Take() % 4);
      std::memcpy(data, csw.data(), csw.size());
      return n;
    }
    for (int i = 0; i < n; ++i) data[i] = Take();
    return n;
  }
  int ClearHalt(uint8_t) override { return 0; }
  int MassStorageReset(uint8_t) override { return 0; }
  bool Done() const { return p_ >= end_; }

 private:
  uint8_t Take() { return p_ < end_ ? *p_++ : 0; }
  int Outcome(int length) {
    switch (Take() % 6) {
      case 0: return -EPIPE;
      case 1: return -ETIMEDOUT;
      case 2: return length > 0 ? Take() % (length + 1) : 0;
      default: return length;
    }
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t lastTag_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto pipe = std::make_unique<FuzzPipe>(data, size);
  FuzzPipe* raw = pipe.get();
  BotTransport t(std::move(pipe), BotEndpoints{}, "fuzz");
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 64 && !raw->Done(); ++i) {
    const std::size_t len = (i * 517) % buf.size();
    Command c = MakeCommand(Cdb{static_cast<uint8_t>(i % 2 ? 0x28 : 0x2A)}, std::span(buf).first(len),
                            i % 2 ? DataDirection::In : DataDirection::Out);
    const CommandResult r = t.Execute(c);
    if (r.bytesMoved > r.requested || r.requested != len) std::abort();
    if (r.Done() && !r.carried) std::abort();
  }
  return 0;
}
