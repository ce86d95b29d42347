/*
 * Packs a column of cells, or an error text, into one byte string and unpacks it again. An answer
 * is kAnswerMagic, a kind byte C or E, a 32-bit count and the payload. The Encode functions write
 * the layout that DecodeAnswer reads, so both sides must change together.
 */
#include "worker/items/sheets/sheet_answer.h"

#include <cstdint>

namespace kestrum::sheets {

namespace {

void PutU32(std::string& out, uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool GetU32(const std::string& in, std::size_t* at, uint32_t* v) {
  // Needs *at to be no more than in.size(), or the subtraction would wrap round.
  if (in.size() - *at < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v |= uint32_t{static_cast<uint8_t>(in[*at + static_cast<std::size_t>(i)])} << (8 * i);
  *at += 4;
  return true;
}

}  // namespace

std::string EncodeColumn(const std::vector<std::string>& column) {
  std::string out(kAnswerMagic, sizeof kAnswerMagic);
  out.push_back('C');
  PutU32(out, static_cast<uint32_t>(column.size()));
  for (const std::string& cell : column) {
    PutU32(out, static_cast<uint32_t>(cell.size()));
    out += cell;
  }
  return out;
}

std::string EncodeError(const std::string& error) {
  std::string out(kAnswerMagic, sizeof kAnswerMagic);
  out.push_back('E');
  PutU32(out, static_cast<uint32_t>(error.size()));
  return out + error;
}

std::optional<std::vector<std::string>> DecodeAnswer(const std::string& bytes, std::string* error, bool* refused) {
  *refused = false;
  const auto broken = [&] {
    *error = "the workbook reader gave no whole answer";
    return std::nullopt;
  };
  if (bytes.size() < sizeof kAnswerMagic + 1 || bytes.compare(0, sizeof kAnswerMagic, kAnswerMagic, sizeof kAnswerMagic) != 0)
    return broken();
  std::size_t at = sizeof kAnswerMagic + 1;
  uint32_t n = 0;
  if (!GetU32(bytes, &at, &n)) return broken();
  if (bytes[sizeof kAnswerMagic] == 'E') {
    if (bytes.size() - at != n) return broken();
    *error = bytes.substr(at);
    *refused = true;
    return std::nullopt;
  }
  // For a column n counts rows, not bytes; it is checked before it sizes the vector.
  if (bytes[sizeof kAnswerMagic] != 'C' || n > kMaxAnswerRows) return broken();
  std::vector<std::string> column(n);
  for (std::string& cell : column) {
    uint32_t length = 0;
    // The length is compared with the bytes left, because assign would quietly cut a cell that
    // runs past the end.
    if (!GetU32(bytes, &at, &length) || bytes.size() - at < length) return broken();
    cell.assign(bytes, at, length);
    at += length;
  }
  if (at != bytes.size()) return broken();
  return column;
}

}  // namespace kestrum::sheets
