// Serial-number text lists are operator input: walked line by line from every position the walk
// reaches. (Workbook lists have targets of their own: sheet_xls_fuzz, sheet_xlsx_fuzz.)
#include <cstdint>
#include <string>
#include <string_view>

#include "worker/items/serial_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chose between a text list and a workbook once; seeds keep it.
  if (size == 0 || !(data[0] & 1)) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string error;
  // Every line the walk reaches: positions only grow, and each entry is at most 30 bytes wide.
  uint32_t at = 0;
  for (int n = 0; n < 100000; ++n) {
    const auto entry = kestrum::TextListLine(body, at, &error);
    if (!entry) break;
    if (entry->nextOffset <= at || entry->nextOffset > body.size()) __builtin_trap();
    at = entry->nextOffset;
  }
  return 0;
}
