// The vendor sector command (0xF1 .. 0xAC) answered straight from a medium: just enough of a
// controller for the raw-sector paths, without the emulated controller's session rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/target.h"

namespace kestrum::sim {

class SectorModel : public CommandModel {
 public:
  explicit SectorModel(std::shared_ptr<Medium> m) : medium_(std::move(m)) {}
  std::optional<TargetReply> Execute(const TargetCommand& c) override {
    if (c.cdb[0] != 0xF1 || c.cdb[15] != 0xAC) return std::nullopt;
    const uint32_t lba = (uint32_t{c.cdb[2]} << 24) | (uint32_t{c.cdb[3]} << 16) | (uint32_t{c.cdb[4]} << 8) | c.cdb[5];
    const uint32_t bytes = ((uint32_t{c.cdb[7]} << 8) | c.cdb[8]) * 512u;
    if (c.data.size() < bytes) return TargetReply::Check(5, 0x24, 0);
    const bool ok = c.cdb[14] ? medium_->Write(lba, c.data.first(bytes)) : medium_->Read(lba, c.data.first(bytes));
    return ok ? TargetReply::Good(bytes) : TargetReply::Check(5, 0x21, 0);
  }

 private:
  std::shared_ptr<Medium> medium_;
};

}  // namespace kestrum::sim
