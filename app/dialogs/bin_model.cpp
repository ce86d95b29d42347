/*
 * Lets the operator edit the bin table on a working copy: the constructor turns each record entry
 * into text and a colour, and only Store writes back, so dropping the model drops the edits. Sort,
 * Sorted, Validate and Store all read the minima through ReadMin, so they agree on what counts as
 * a number.
 */
#include "app/dialogs/bin_model.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace kestrum {

BinDialogModel::BinDialogModel(SettingsRecord& editing) : record_(&editing) {
  // A stored mode of 3 or more becomes -1, no selection, which Validate refuses until one is
  // chosen.
  colorMode_ = editing.binColorMode < kBinColorModes ? static_cast<int>(editing.binColorMode) : -1;
  for (int i = 0; i < kBinCount; ++i) {
    rows_[static_cast<std::size_t>(i)].minText = DecimalText(editing.bins[i].minCapacityMb);
    rows_[static_cast<std::size_t>(i)].color = editing.bins[i].color;
  }
}

std::optional<Refusal> BinDialogModel::ReadMin(int i, uint32_t* value) const {
  uint64_t v = 0;
  // The row number selects the edit to focus: row 7 gives 50007. On a refusal *value is left
  // alone.
  if (auto refusal = ReadDecimal(Row(i).minText, 0, UINT32_MAX, false, kBinEditBase + i, &v)) {
    return refusal;
  }
  *value = static_cast<uint32_t>(v);
  return std::nullopt;
}

std::optional<Refusal> BinDialogModel::Sort() {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (int i = 0; i < kBinCount; ++i) {
    uint32_t v = 0;
    // Every row is read before one is written, so a refusal leaves the whole table as it was.
    if (auto refusal = ReadMin(i, &v)) return refusal;
    pairs.emplace_back(v, Row(i).color);
  }
  // Minima 0, 500, 1000, 500 become 1000, 500, 500, 0, each keeping its colour.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (int i = 0; i < kBinCount; ++i) {
    rows_[static_cast<std::size_t>(i)] = {DecimalText(pairs[static_cast<std::size_t>(i)].first),
                                          pairs[static_cast<std::size_t>(i)].second};
  }
  return std::nullopt;
}

bool BinDialogModel::Sorted() const {
  uint32_t previous = UINT32_MAX;
  for (int i = 0; i < kBinCount; ++i) {
    uint32_t v = 0;
    if (ReadMin(i, &v)) return true;  // Validate() refuses first
    // Equal neighbours pass; 500, 0, 100 fails at 100, since an empty row may not stand before a
    // filled one.
    if (v > previous) return false;
    previous = v;
  }
  return true;
}

int BinDialogModel::ClampScroll(int position) { return std::clamp(position, 0, kBinMaxScroll); }

std::optional<Refusal> BinDialogModel::Validate() const {
  for (int i = 0; i < kBinCount; ++i) {
    uint32_t v = 0;
    if (auto refusal = ReadMin(i, &v)) return refusal;
  }
  if (colorMode_ < 0 || colorMode_ >= kBinColorModes) {
    return Refusal{DialogText(1430002), "", MessageIcon::kInformation, kBinColorMode};
  }
  return std::nullopt;
}

Refusal BinDialogModel::SortQuestion() const {
  return Refusal{DialogText(1430001), "", MessageIcon::kQuestion, kBinSort};
}

void BinDialogModel::Store() {
  // The cast would make 4294967295 of -1, hence the need for Validate first.
  if (record_->binColorMode != static_cast<uint32_t>(colorMode_)) {
    record_->binColorMode = static_cast<uint32_t>(colorMode_);
  }
  for (int i = 0; i < kBinCount; ++i) {
    uint32_t v = 0;
    // A minimum that does not read leaves both the old minimum and the old colour in the record.
    if (ReadMin(i, &v)) continue;
    if (record_->bins[i].minCapacityMb != v) record_->bins[i].minCapacityMb = v;
    if (record_->bins[i].color != Row(i).color) record_->bins[i].color = Row(i).color;
  }
}

}  // namespace kestrum
