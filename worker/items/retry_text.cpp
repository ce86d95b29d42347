/*
 * Turns the text the retry test takes in into numbers, and register bytes into text for its log. A
 * detail file is first brought to UTF-8 and split into lines; each line is then searched for the
 * fixed words around its file and sector numbers. Malformed input is reported by false or -1,
 * never by an exception of the parsing itself. No state is kept between calls.
 */
#include "worker/items/retry_text.h"

#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace kestrum {

namespace {

constexpr std::size_t kMaxLineChars = 258;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text between the two markers must be a plain decimal number and nothing else: "data at
// 12.h2w" gives 12, while an extra space, a sign before the digits or a value above INT32_MAX
// gives -1. `after` is looked for only behind `before`.
int32_t NumberBetween(std::string_view line, std::string_view before, std::string_view after) {
  const auto at = line.find(before);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = line.substr(at + before.size());
  const auto end = rest.find(after);
  if (end == std::string_view::npos) return -1;
  rest = rest.substr(0, end);
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || v < 0 || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

}  // namespace

// "01,0A" gives 1 and 10. On false, *registers may hold the tokens read so far, so callers must
// not use it.
bool ParseRegisterList(std::string_view text, std::vector<uint8_t>* registers, std::string* why) {
  registers->clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view token = Trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    // An empty token is refused, so "1,,2" and a trailing comma both fail.
    if (token.empty() || token.size() > 2) {
      *why = "\"" + std::string(token) + "\" is not a register number";
      return false;
    }
    int v = 0;
    for (char c : token) {
      const int d = HexDigit(c);
      if (d < 0) {
        *why = "\"" + std::string(token) + "\" is not a register number";
        return false;
      }
      // Two digits give at most 255, so the cast to a byte below loses nothing.
      v = v * 16 + d;
    }
    registers->push_back(static_cast<uint8_t>(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Counted only after the loop, so a malformed token is reported ahead of a list that is too
  // long.
  if (registers->empty() || registers->size() > 3) {
    *why = "Reg is too much!";
    return false;
  }
  return true;
}

std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i) out += separator;
    out += b;
  }
  return out;
}

std::vector<std::string> DetailFileLines(std::string_view bytes) {
  bool utf16 = false;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    utf16 = true;
    bytes.remove_prefix(2);
  } else if (bytes.size() >= 2 && bytes[1] == '\0') {
    utf16 = true;   // no mark: ASCII text in UTF-16LE has a zero in every second byte
  }
  std::string text;
  if (utf16) {
    std::u16string w;
    // An odd last byte, half a character, is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    text = Utf16ToUtf8(w);
  } else {
    text.assign(bytes);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A line end at the very end of the text adds no empty line after it.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cut counts bytes of the converted UTF-8 text, not characters.
    if (line.size() > kMaxLineChars) line.resize(kMaxLineChars);
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

int32_t ParseH2FileNumber(std::string_view line) { return NumberBetween(line, "data at ", ".h2w"); }
int32_t ParseFailSector(std::string_view line) { return NumberBetween(line, ", at ", " sector"); }

// Both outputs are set even on false, with -1 for the part that was not found.
bool ParseDetailLine(std::string_view line, int32_t* file, int32_t* sector) {
  *file = ParseH2FileNumber(line);
  *sector = ParseFailSector(line);
  return *file >= 0 && *sector >= 0;
}

}  // namespace kestrum
