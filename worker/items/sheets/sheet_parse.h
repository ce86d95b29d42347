// Column A of a workbook's first sheet, parsed in the calling process: .xls through freexl, .xlsx
// through libzip and pugixml. The libraries are not trusted with outside files in the station:
// only the workbook reader (kestrum-sheet-reader, a child without privileges that the
// serial-number item starts) and the fuzz targets call these.
//
// The column comes by row index (rows without a cell in column A hold ""); numbers read as a
// general cell shows them ("12345", not "12345.0"). nullopt with *error (which does not name the
// file) when the file is not a readable workbook of its kind or goes past a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::sheets {

constexpr std::size_t kMaxRows = 1u << 20;  // the most rows a sheet of either kind has

std::optional<std::vector<std::string>> ParseXls(const std::string& path, std::string* error);
std::optional<std::vector<std::string>> ParseXlsx(const std::string& path, std::string* error);

}  // namespace kestrum::sheets
