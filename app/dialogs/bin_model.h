// The bin table dialog without widgets: 80 rows of a minimum capacity (as typed) and a colour, the
// colour mode, Sort, and the OK that writes the table. The workers take the first bin whose
// minimum a drive reaches and stop at an empty entry, so OK asks before saving a table that is
// not in that order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

enum BinControl : int {
  kBinFrame = 1074,
  kBinScroll = 1075,
  kBinSort = 1009,
  kBinColorMode = 1081,
  kBinEditBase = 50000,  // + row
};

inline constexpr int kBinEditDigits = 10;
inline constexpr int kBinColorModes = 3;
inline constexpr int kBinLinesShown = 10;                       // lines of two rows
inline constexpr int kBinMaxScroll = kBinCount / 2 - kBinLinesShown;  // 30

struct BinRowState {
  std::u16string minText;  // as the edit shows it
  uint32_t color = 0;
};

class BinDialogModel {
 public:
  explicit BinDialogModel(SettingsRecord& editing);

  int ColorMode() const { return colorMode_; }  // -1: none selected
  void SetColorMode(int index) { colorMode_ = index; }
  const BinRowState& Row(int i) const { return rows_[static_cast<std::size_t>(i)]; }
  void SetMinText(int i, std::u16string text) { rows_[static_cast<std::size_t>(i)].minText = std::move(text); }
  void SetColor(int i, uint32_t color) { rows_[static_cast<std::size_t>(i)].color = color; }

  // Largest minimum first, empty rows last; rows with equal minima keep their order. A refusal
  // when a minimum does not read as a number of the field (an emptied edit is no number).
  std::optional<Refusal> Sort();
  // True when the rows are in the order the lookup needs (minima never rising).
  bool Sorted() const;

  // The first line shown (0 to 30) after a scroll to position.
  static int ClampScroll(int position);

  // OK's checks; when it returns nothing, NeedsSortQuestion() tells whether to ask first.
  std::optional<Refusal> Validate() const;
  bool NeedsSortQuestion() const { return !Sorted(); }
  Refusal SortQuestion() const;
  // Writes the colour mode and the 80 entries (only those that changed). Call after Validate().
  void Store();

 private:
  std::optional<Refusal> ReadMin(int i, uint32_t* value) const;

  SettingsRecord* record_;
  int colorMode_;
  std::array<BinRowState, kBinCount> rows_;
};

}  // namespace kestrum
