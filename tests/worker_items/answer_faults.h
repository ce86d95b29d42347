// A command model put in front of a simulated drive that answers a command otherwise than the
// drive would: the n-th command that matches (or every one) is refused with nothing done, done but
// answered with CHECK CONDITION over the whole data phase, cut short (the bytes past the cut left
// as the host gave them), or answered with a value changed. Every other command goes its ordinary
// way, to the emulated controller and the generic model behind it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/controller/emulated_controller.h"
#include "sim/target.h"
#include "worker/protocol/protocol.h"

namespace kestrum::testing {

enum class Answer { kRefused, kCheckWithData, kShort, kValue };

inline const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::kRefused: return "refused";
    case Answer::kCheckWithData: return "CHECK CONDITION with data";
    case Answer::kShort: return "cut short";
    default: return "a wrong value";
  }
}

using CdbMatch = std::function<bool(const sim::Cdb&)>;

struct AnswerFault {
  CdbMatch matches;
  uint32_t nth = 1;                                  // 1: the first matching command; 0: every one
  Answer answer = Answer::kRefused;
  uint32_t shortBytes = 0;                           // kShort: bytes moved; 0 moves half
  std::function<void(std::span<uint8_t>)> change;    // alters the data answered (what of it came)
};

class FaultyAnswers final : public sim::CommandModel {
 public:
  // Goes in front of the target's models (AddModel), so it sees every command first.
  static std::shared_ptr<FaultyAnswers> Install(sim::SimTarget& target,
                                                std::shared_ptr<sim::EmulatedController> controller,
                                                AnswerFault fault) {
    auto model = std::shared_ptr<FaultyAnswers>(new FaultyAnswers(target, std::move(controller), std::move(fault)));
    target.AddModel(model);
    return model;
  }

  std::optional<sim::TargetReply> Execute(const sim::TargetCommand& c) override {
    if (!fault_.matches || !fault_.matches(c.cdb)) return std::nullopt;
    if (++seen_ != fault_.nth && fault_.nth != 0) return std::nullopt;
    fired_ = true;
    if (fault_.answer == Answer::kRefused) return sim::TargetReply::Check(0x05, 0x24, 0x00);
    // Part of an outgoing data phase arrived: the drive does nothing with it.
    if (fault_.answer == Answer::kShort && c.direction == device::DataDirection::Out)
      return sim::TargetReply::Good(static_cast<uint32_t>(
          fault_.shortBytes ? std::min<std::size_t>(fault_.shortBytes, c.data.size()) : c.data.size() / 2));
    const std::vector<uint8_t> given(c.data.begin(), c.data.end());
    std::optional<sim::TargetReply> r = controller_->Execute(c);
    if (!r) r = target_.Generic().Execute(c);
    if (!r) return r;
    switch (fault_.answer) {
      case Answer::kCheckWithData:
        // The data the drive would have answered (or, with a change, garbage), all of it, under
        // a failed status.
        if (fault_.change) fault_.change(c.data);
        *r = sim::TargetReply::Check(0x03, 0x11, 0x00, static_cast<uint32_t>(c.data.size()));
        break;
      case Answer::kShort: {
        const std::size_t cut =
            std::min<std::size_t>(fault_.shortBytes ? fault_.shortBytes : c.data.size() / 2, c.data.size());
        if (fault_.change) fault_.change(c.data);
        if (c.direction == device::DataDirection::In)
          std::copy(given.begin() + static_cast<std::ptrdiff_t>(cut), given.end(),
                    c.data.begin() + static_cast<std::ptrdiff_t>(cut));
        r->bytesMoved = static_cast<uint32_t>(cut);
        break;
      }
      case Answer::kValue:
        if (fault_.change) fault_.change(c.data);
        break;
      default:
        break;
    }
    return r;
  }

  // Whether the n-th matching command came.
  bool Fired() const { return fired_.load(); }
  // Matching commands seen so far.
  uint32_t Seen() const { return seen_.load(); }

 private:
  FaultyAnswers(sim::SimTarget& target, std::shared_ptr<sim::EmulatedController> controller, AnswerFault fault)
      : target_(target), controller_(std::move(controller)), fault_(std::move(fault)) {}
  sim::SimTarget& target_;
  std::shared_ptr<sim::EmulatedController> controller_;
  AnswerFault fault_;
  std::atomic<uint32_t> seen_{0};
  std::atomic<bool> fired_{false};
};

// A change that answers the big-endian u32 at `at` with `value` (a capacity, a last block).
inline std::function<void(std::span<uint8_t>)> AnswerBe32(std::size_t at, uint32_t value) {
  return [at, value](std::span<uint8_t> d) { vendor::PutBe32(&d[at], value); };
}

// Matchers for the reads of the controller protocol.
inline bool IsVendor(const sim::Cdb& c, uint8_t op) { return c[0] == 0xF1 && c[15] == op; }
inline CdbMatch RegisterRead(uint16_t address) {
  return [address](const sim::Cdb& c) { return IsVendor(c, 0xB1) && ((c[1] << 8) | c[2]) == address; };
}
inline CdbMatch RegisterWrite(uint16_t address) {
  return [address](const sim::Cdb& c) { return IsVendor(c, 0xA2) && ((c[3] << 8) | c[4]) == address; };
}
inline bool IsReadCapacity(const sim::Cdb& c) { return c[0] == vendor::kScsiReadCapacity10; }
inline bool IsBlockRead(const sim::Cdb& c) { return IsVendor(c, 0xD4); }
inline bool IsKeyRead(const sim::Cdb& c) { return IsVendor(c, 0xA0) && c[1] == 0 && ((c[3] << 8) | c[4]) == 0x40; }
inline bool IsSectorRead(const sim::Cdb& c) {
  return IsVendor(c, 0xAC) && c[14] == 0 && !(c[2] == 0xFF && c[3] == 0xFF && c[4] == 0xFF && c[5] == 0xFF);
}

// What a read is, as one table of the reads an item makes names it: "B1 35D4", "READ CAPACITY",
// "D4", "A0 key", "AC read", ...; empty for a command that is no read.
inline std::string ReadKind(const sim::Cdb& c) {
  char name[32];
  if (IsReadCapacity(c)) return "READ CAPACITY";
  if (c[0] != 0xF1) return "";
  switch (c[15]) {
    case 0xB1:
      std::snprintf(name, sizeof name, "B1 %02X%02X", c[1], c[2]);
      return name;
    case 0xD4: return "D4";
    case 0xA0:
      if (c[1] == 1) return "A0 flash id";
      return ((c[3] << 8) | c[4]) == 0x40 ? "A0 key" : "A0 info";
    case 0xAC:
      if (c[14] != 0) return "";
      return IsSectorRead(c) ? "AC read" : "AC password read";
    default:
      return "";
  }
}

inline CdbMatch KindMatch(const std::string& kind) {
  return [kind](const sim::Cdb& c) { return ReadKind(c) == kind; };
}

}  // namespace kestrum::testing
