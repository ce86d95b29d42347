// Cuts a machine's byte stream into frames.
//
// Text frames run from "@" to the first "+" after it, hex frames from a NUL byte to the first TAB
// after it; both delimiters belong to the frame. Bytes outside frames are dropped. A frame longer
// than the limit (258 bytes in text mode, 259 in hex mode) is never delivered: once it outgrows
// the limit its bytes are discarded up to its end byte, so the parser never holds more than one
// frame's worth of bytes however long a peer streams without an end byte. Every complete frame of
// a chunk is delivered at once, and a frame split over chunks is joined.
//
// One parser belongs to one reader thread; it is not shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestrum {

constexpr std::size_t kLinkTextFrameMax = 258;
constexpr std::size_t kLinkHexFrameMax = 259;

class FrameParser {
 public:
  // hexMode nonzero selects the NUL..TAB framing, 0 the "@".."+" framing.
  explicit FrameParser(int hexMode)
      : start_(hexMode ? 0x00 : 0x40),
        end_(hexMode ? 0x09 : 0x2B),
        limit_(hexMode ? kLinkHexFrameMax : kLinkTextFrameMax) {}

  // Feeds one received chunk; onFrame(std::span<const uint8_t>) runs for every frame completed
  // by it, in order. The span is valid only during the call.
  template <typename OnFrame>
  void Feed(std::span<const uint8_t> chunk, OnFrame&& onFrame) {
    const uint8_t* p = chunk.data();
    const uint8_t* const e = p + chunk.size();
    while (p < e) {
      switch (state_) {
        case State::kIdle: {
          auto* s = static_cast<const uint8_t*>(std::memchr(p, start_, e - p));
          if (s == nullptr) return;
          frame_[0] = start_;
          used_ = 1;
          state_ = State::kInFrame;
          p = s + 1;
          break;
        }
        case State::kInFrame: {
          auto* f = static_cast<const uint8_t*>(std::memchr(p, end_, e - p));
          std::size_t take = (f != nullptr ? f + 1 : e) - p;
          if (used_ + take > limit_) {
            // Too long to be delivered: forget it and skip to its end byte.
            ++oversizeDropped_;
            used_ = 0;
            state_ = State::kSkipping;
            break;
          }
          std::memcpy(frame_.data() + used_, p, take);
          used_ += take;
          p += take;
          if (f != nullptr) {
            state_ = State::kIdle;
            ++framesDelivered_;
            onFrame(std::span<const uint8_t>(frame_.data(), used_));
            used_ = 0;
          }
          break;
        }
        case State::kSkipping: {
          auto* f = static_cast<const uint8_t*>(std::memchr(p, end_, e - p));
          if (f == nullptr) return;
          p = f + 1;
          state_ = State::kIdle;
          break;
        }
      }
    }
  }

  // Bytes held for a frame not yet complete (never more than the limit).
  std::size_t Pending() const { return used_; }
  // True while the bytes of an oversize frame are being discarded up to its end byte.
  bool Skipping() const { return state_ == State::kSkipping; }
  std::size_t Limit() const { return limit_; }
  uint64_t FramesDelivered() const { return framesDelivered_; }
  // Oversize frames given up so far (each counted once, when it outgrew the limit).
  uint64_t OversizeDropped() const { return oversizeDropped_; }

 private:
  enum class State { kIdle, kInFrame, kSkipping };

  const uint8_t start_;
  const uint8_t end_;
  const std::size_t limit_;
  State state_ = State::kIdle;
  std::size_t used_ = 0;
  uint64_t framesDelivered_ = 0;
  uint64_t oversizeDropped_ = 0;
  std::array<uint8_t, kLinkHexFrameMax> frame_{};
};

}  // namespace kestrum
