/*
 * Turns a log into display text with link positions, reads the request out of a link's line, and
 * computes the sector the test should have written for comparison. ParseDetailLine takes what
 * LineOfLink cuts out and chooses between two line formats by the text before the link;
 * ExpectedSector later uses that choice to pick the pattern generator. CompareModel then holds
 * both sectors and answers per cell. The functions keep no state between calls, and lines that do
 * not parse come back as a refusal.
 */
#include "app/dialogs/log_model.h"

#include <cstdio>

#include "worker/patterns/h2_pattern.h"
#include "worker/patterns/machine_pattern.h"

namespace kestrum {

namespace {

constexpr uint32_t kSectorsPerH2File = static_cast<uint32_t>(h2::kFileBytes / h2::kSectorBytes);

Refusal ReadFail() { return Refusal{DialogText(kStrReadDataFail), "", MessageIcon::kError, 0}; }

// A decimal number at text[pos...], with an optional sign; nothing when there are no digits or
// it does not fit 63 bits.
std::optional<int64_t> DecimalAt(std::u16string_view text, std::size_t pos) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  int64_t v = 0;
  std::size_t digits = 0;
  for (; pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9'; ++pos, ++digits) {
    // Tested before multiplying so that v * 10 + 9 cannot overflow. The bound is
    // 922337203685477579, so a few values just under the 63-bit limit are refused as well.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (text[pos] - u'0');
  }
  if (digits == 0) return std::nullopt;
  return negative ? -v : v;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Hexadecimal digits at pos up to a blank or the line's end; nothing for no digits, another
// character or more than 8 digits.
std::optional<uint32_t> HexWordAt(std::u16string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == u' ') ++pos;
  uint32_t v = 0;
  std::size_t digits = 0;
  for (; pos < text.size() && text[pos] != u' ' && text[pos] != u'\r' && text[pos] != u'\n'; ++pos) {
    const int d = HexValue(text[pos]);
    // Eight digits fill 32 bits, and leading zeros count: 000000001 is refused though its value is
    // 1.
    if (d < 0 || ++digits > 8) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (digits == 0) return std::nullopt;
  return v;
}

// The number after the last blank before `marker`.
std::optional<int64_t> NumberBefore(std::u16string_view line, std::u16string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::u16string_view::npos) return std::nullopt;
  // In "file 12.h2w " the last blank before the marker is at 4, so reading starts at 5 and gives
  // 12; with no blank it starts at 0.
  const std::size_t blank = line.substr(0, at).find_last_of(u' ');
  return DecimalAt(line, blank == std::u16string_view::npos ? 0 : blank + 1);
}

}  // namespace

std::u16string DisplayText(std::u16string_view log) {
  std::u16string out;
  out.reserve(log.size());
  // Copied in runs between the "\r\n" pairs: logs run to megabytes.
  std::size_t from = 0;
  // Only the "\r\n" pairs lose their "\r"; a lone one stays. "a\r\nb" is copied as "a" and then
  // "\nb".
  for (std::size_t cr = log.find(u"\r\n"); cr != std::u16string_view::npos; cr = log.find(u"\r\n", from)) {
    out.append(log.substr(from, cr - from));
    from = cr + 1;  // the "\n" starts the next run
  }
  out.append(log.substr(from));
  return out;
}

std::vector<std::size_t> FindDetailLinks(std::u16string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(kDetailWord); at != std::u16string_view::npos;
       at = text.find(kDetailWord, at + 1)) {
    out.push_back(at);
  }
  return out;
}

LinkLine LineOfLink(std::u16string_view text, std::size_t pos) {
  LinkLine out;
  if (pos > text.size()) return out;
  // At pos 0, pos - 1 would wrap and rfind would search the whole text, taking a later line end
  // for the one before.
  const std::size_t nl = pos == 0 ? std::u16string_view::npos : text.rfind(u'\n', pos - 1);
  const std::size_t start = nl == std::u16string_view::npos ? 0 : nl + 1;
  std::size_t end = text.find(u'\n', pos);
  if (end == std::u16string_view::npos) end = text.size();
  // The line can be cut but linkInLine is not, so a link beyond the cut no longer matches in
  // ParseDetailLine and is refused.
  out.line = std::u16string(text.substr(start, std::min(end - start, kDetailLineChars)));
  out.linkInLine = pos - start;
  return out;
}

std::optional<Refusal> ParseDetailLine(std::u16string_view line, std::size_t linkInLine, DetailRequest* out) {
  // The range test comes first because substr throws when its start is past the end.
  if (linkInLine > line.size() || line.substr(linkInLine, kDetailWord.size()) != kDetailWord) return ReadFail();
  const std::optional<uint32_t> token = HexWordAt(line, linkInLine + kDetailWord.size());
  if (!token || *token == 0 || TokenSlot(*token) < 0) return ReadFail();
  // Filled locally and copied to out at the end, so a refusal leaves the caller's request
  // untouched. h5Length is not set here.
  DetailRequest r;
  r.token = *token;
  const std::u16string_view head = line.substr(0, linkInLine);
  if (head.find(u".h2w ") != std::u16string_view::npos) {
    r.kind = DetailKind::kH2;
    const std::optional<int64_t> file = NumberBefore(head, u".h2w ");
    if (!file || *file < 1 || *file > UINT32_MAX) return ReadFail();
    int64_t sector = 0;  // a read-error line names no sector: the file's first
    const std::size_t at = head.find(u", at ");
    if (at != std::u16string_view::npos) {
      // The 5 skips ", at ": from "3.h2w , at 17" the file is 3 and the sector 17.
      const std::optional<int64_t> s = DecimalAt(head, at + 5);
      if (!s) return ReadFail();
      sector = *s;
    }
    if (sector < 0 || sector >= kSectorsPerH2File) return ReadFail();
    r.fileNumber = static_cast<uint32_t>(*file);
    r.sector = static_cast<uint32_t>(sector);
  } else {
    r.kind = DetailKind::kMachine;
    const std::optional<int64_t> start = NumberBefore(head, u", Len");
    if (start && (*start < 0 || *start > UINT32_MAX)) return ReadFail();
    r.sector = start ? static_cast<uint32_t>(*start) : 0;
    const std::size_t at = head.find(u"InitData = ");
    uint32_t init = 0;
    if (at != std::u16string_view::npos) {
      const std::optional<uint32_t> v = HexWordAt(head, at + 11);
      if (!v) return ReadFail();
      init = *v;
    }
    // A missing InitData and a written 0 both end up as this fixed value.
    r.initData = init == 0 ? 0x047ECE11u : init;
  }
  *out = r;
  return std::nullopt;
}

SectorBytes ExpectedH2Sector(uint32_t fileNumber, uint32_t sector) {
  SectorBytes out{};
  h2::FillSector(h2::SectorOffset(fileNumber, sector), std::span<uint8_t, kSectorBytes>(out));
  return out;
}

// kOk and kFailed share the plain text, so callers test for kOk first, as OnReadDone does.
Refusal ReadRefusal(ReadStatus status) {
  switch (status) {
    case ReadStatus::kGone:
      return Refusal{DialogText(kStrReadDataFail) + " " + DialogText(kStrDetailGone), "", MessageIcon::kError, 0};
    case ReadStatus::kBusy:
      return Refusal{DialogText(kStrReadDataFail) + " " + DialogText(kStrDetailBusy), "", MessageIcon::kError, 0};
    case ReadStatus::kOk:
    case ReadStatus::kFailed:
      break;
  }
  return ReadFail();
}

CompareModel::CompareModel(const SectorBytes& written, const SectorBytes& read) : written_(written), read_(read) {}

// Cells outside the sector count as equal, matching the empty text CellText gives for them.
bool CompareModel::Differs(int row, int column) const {
  const std::size_t i = static_cast<std::size_t>(row * kColumns + column);
  return i < kSectorBytes && written_[i] != read_[i];
}

std::size_t CompareModel::DifferenceCount() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kSectorBytes; ++i) n += written_[i] != read_[i];
  return n;
}

std::u16string CompareModel::CellText(const SectorBytes& bytes, int row, int column) {
  const std::size_t i = static_cast<std::size_t>(row * kColumns + column);
  if (i >= kSectorBytes) return {};
  static const char16_t kDigits[] = u"0123456789abcdef";
  // The high four bits come first: 0xA5 gives "a5".
  return {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
}

}  // namespace kestrum

namespace kestrum {

SectorBytes ExpectedMachineSector(uint32_t startSector, uint32_t initData, uint32_t h5Length) {
  SectorBytes out{};
  machine::MachinePattern pattern(initData, h5Length);
  // The pattern is positioned before filling, as FillSector takes no sector number.
  pattern.Seek(startSector);
  pattern.FillSector(std::span<uint8_t, kSectorBytes>(out));
  return out;
}

SectorBytes ExpectedSector(const DetailRequest& request) {
  return request.kind == DetailKind::kH2 ? ExpectedH2Sector(request.fileNumber, request.sector)
                                         : ExpectedMachineSector(request.sector, request.initData, request.h5Length);
}

}  // namespace kestrum
