// Operator .xlsx serial-number lists through libzip and pugixml.
#include "fuzz/items/sheet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kestrum::fuzz::ParseWorkbook(data, size, "list.xlsx", kestrum::sheets::ParseXlsx);
}
