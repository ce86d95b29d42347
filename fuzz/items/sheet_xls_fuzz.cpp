// Operator .xls serial-number lists, read as the station reads them: by the workbook reader, a
// child built with the same sanitizers. The .xls library itself mishandles crafted files
// (tests/worker_items/sheets/): in the child that is a failed list, and what is fuzzed here is the
// station's side of it, which must take back a column or a clear refusal and nothing else. The
// xlsx parsers, which are the station's own code over libzip and pugixml, are fuzzed in-process
// (sheet_xlsx_fuzz).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/temp_folder.h"
#include "worker/items/serial_number.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KESTRUM_SHEET_READER", KESTRUM_SHEET_READER_BUILT, 1);
  kestrum::SetSheetReaderTimeoutMs(5000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kestrum::fuzz::TempFolder() + "/list.xls";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string error;
  const auto column = kestrum::ReadSheetColumnA(path, kestrum::ListKind::Xls, &error);
  if (column ? column->size() > (1u << 20) : error.rfind(path + ": ", 0) != 0) __builtin_trap();
  // A reader that is not there or cannot start is the build's fault, not the input's.
  if (!column && error.find("the workbook reader kestrum-sheet-reader is not there") != std::string::npos) std::abort();
  std::remove(path.c_str());
  return 0;
}
