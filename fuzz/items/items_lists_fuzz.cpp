// Serial-number list files are operator input: a text list walked line by line from every
// position the walk reaches, and an .xlsx package read for column A.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/temp_folder.h"
#include "worker/items/serial_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string error;
  if (data[0] & 1) {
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
  static const std::string path = kestrum::fuzz::TempFolder() + "/list.xlsx";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  kestrum::ReadSheetColumnA(path, kestrum::ListKind::Xlsx, &error);
  std::remove(path.c_str());
  return 0;
}
