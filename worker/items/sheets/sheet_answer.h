// The workbook reader's answer on its standard output, read back by the serial-number item.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::sheets {

constexpr std::size_t kMaxAnswerRows = 1u << 20;  // as many as a sheet of either kind has

// What the reader hands back on its standard output: "KSR1", then 'C', a u32 row count and per
// row a u32 length and the bytes; or 'E', a u32 length and the error text. Little-endian.
constexpr char kAnswerMagic[4] = {'K', 'S', 'R', '1'};
std::string EncodeColumn(const std::vector<std::string>& column);
std::string EncodeError(const std::string& error);
// nullopt with *error when the bytes are no whole answer; an 'E' answer gives nullopt with its
// text in *error and *refused set.
std::optional<std::vector<std::string>> DecodeAnswer(const std::string& bytes, std::string* error, bool* refused);

}  // namespace kestrum::sheets
