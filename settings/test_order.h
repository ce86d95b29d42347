// The test items a run walks, in order: every enabled entry of testOrder. The item run and the
// window's test-item list both read it here, so the list shows exactly what a run does.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/record.h"

namespace kestrum {

inline std::vector<uint16_t> TestItemsToRun(const SettingsRecord& record) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < kTestItemCount; ++i) {
    const uint32_t entry = record.testOrder[i];
    if (entry & kTestOrderEnabled) ids.push_back(static_cast<uint16_t>(entry & 0xFFFF));
  }
  return ids;
}

}  // namespace kestrum
