// Texts of the test retry: the register list of the assign mode, the failure-detail file and
// its lines, and the hexadecimal form of register bytes. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// "01,05" names registers 1 and 5: one to three comma-separated tokens of one or two
// hexadecimal digits. false with the reason ("Reg is too much!" for none or more than three).
bool ParseRegisterList(std::string_view text, std::vector<uint8_t>* registers, std::string* why);

// "%02X" per byte with the separator between them.
std::string BytesToHex(std::span<const uint8_t> bytes, std::string_view separator);

// The lines of a failure-detail file (UTF-16LE with or without a byte-order mark, or 8-bit
// text), without their line ends, each cut to 258 characters.
std::vector<std::string> DetailFileLines(std::string_view bytes);

// The file number after "data at " (up to ".h2w") and the sector between ", at " and " sector"
// of a verify-failure line; -1 where the line has none.
int32_t ParseH2FileNumber(std::string_view line);
int32_t ParseFailSector(std::string_view line);
bool ParseDetailLine(std::string_view line, int32_t* file, int32_t* sector);

}  // namespace kestrum
