// An in-process workbook fuzz target: the input is written to a file of the fuzzing process's own
// and parsed in this process, as the workbook reader parses the operator's list, so that the
// sanitizers see every access the parser makes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/temp_folder.h"
#include "worker/items/sheets/sheet_parse.h"

namespace kestrum::fuzz {

template <typename Parse>
int ParseWorkbook(const uint8_t* data, size_t size, const char* name, Parse parse) {
  static const std::string path = TempFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string error;
  const auto column = parse(path, &error);
  // A column is never longer than a sheet, and a refusal always says why.
  if (column ? column->size() > sheets::kMaxRows : error.empty()) __builtin_trap();
  std::remove(path.c_str());
  return 0;
}

}  // namespace kestrum::fuzz
