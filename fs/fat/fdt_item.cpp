// FAT directory entries: the 32-byte 8.3 entry, long-name entries and their builders.
#include <cstring>

#include "fs/fat/fdt.h"
#include "fs/fs_time.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// Built byte by byte, so the result does not depend on the host's byte order and p may be odd, as
// the long-name characters at offset 1 are.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// These four work on ASCII letters only. Bytes from 0x80 up in an ANSI name pass through
// unchanged.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }

// timeAt is -1 for a stamp that has a date but no time, which then counts as midnight. When the
// fields hold no valid date the result is false and out is zeroed.
bool EntryTime(const uint8_t* raw, int dateAt, int timeAt, FsFileTime* out) {
  // The files of a folder written together share their stamps: the last one of each field is kept.
  struct Last {
    // This starting value cannot pass for a converted stamp: its date half has month 15, so ok =
    // false is already the right answer for it.
    uint32_t stamp = 0xFFFFFFFF;
    bool ok = false;
    FsFileTime time;
  };
  // One set per thread, so no lock is needed.
  thread_local Last last[3];  // creation, access, write
  Last& l = last[dateAt == 16 ? 0 : dateAt == 18 ? 1 : 2];
  const uint16_t time = timeAt >= 0 ? Le16(raw + timeAt) : 0;
  const uint16_t date = Le16(raw + dateAt);
  const uint32_t stamp = uint32_t{date} << 16 | time;
  if (stamp != l.stamp) {
    FsSystemTime st;
    l.ok = UnpackDosDateTime(date, time, &st) && SystemTimeToFileTime(st, &l.time);
    if (!l.ok) l.time = FsFileTime{};
    l.stamp = stamp;
  }
  *out = l.time;
  return l.ok;
}

}  // namespace

uint8_t FdtKindFromAttributes(uint8_t a) {
  // A long-name entry is exactly read-only + hidden + system + label among the low six bits.
  if ((a & 0x3F) == 0x0F) return kFdtLongName;
  // Both whole-value tests must precede the single-bit ones: 0x0F contains 0x08 and would read as
  // a volume label, 0x3F contains 0x10 and would read as a directory.
  if ((a & 0x3F) == 0x3F) return kFdtLongNameDir;
  if (a & 0x10) return kFdtDirectory;
  if (a & 0x08) return kFdtVolumeLabel;
  return kFdtFile;
}

// The item points into the caller's entry bytes and does not own them. The display name is built
// once, here, and stays empty for free and long-name entries. For example README and TXT with case
// flags 0x18 give "readme.txt".
CFdtItem::CFdtItem(uint8_t* raw, int32_t entryIndex)
    : raw_(raw), entryIndex_(entryIndex), kind_(FdtKindFromAttributes(raw[11])), firstByte_(raw[0]) {
  if (firstByte_ == 0x00 || firstByte_ == 0xE5) return;
  if (kind_ != kFdtFile && kind_ != kFdtDirectory && kind_ != kFdtVolumeLabel) return;
  const uint8_t caseFlags = raw[12];
  const bool label = kind_ == kFdtVolumeLabel;
  size_t n = 0;
  for (int i = 0; i < 8; ++i) {
    char c = static_cast<char>(raw[i]);
    if (i == 0 && raw[i] == 0x05) c = static_cast<char>(0xE5);  // the stand-in for a lead byte 0xE5
    // In file names spaces are only padding; a label may contain them, so there just the trailing
    // ones are cut.
    if (c == ' ' && !label) continue;
    displayName_[n++] = (!label && (caseFlags & 0x08)) ? Lower(c) : c;
  }
  // A label uses all 11 bytes as one run, with no dot between the eighth and the ninth.
  if (label) {
    for (int i = 8; i < 11; ++i) displayName_[n++] = static_cast<char>(raw[i]);
    while (n > 0 && displayName_[n - 1] == ' ') --n;
    displayName_[n] = 0;
    return;
  }
  if (raw[8] != ' ' || raw[9] != ' ' || raw[10] != ' ') {
    displayName_[n++] = '.';
    for (int i = 8; i < 11; ++i) {
      const char c = static_cast<char>(raw[i]);
      if (c == ' ') continue;
      displayName_[n++] = (caseFlags & 0x10) ? Lower(c) : c;
    }
  }
  displayName_[n] = 0;
}

// IsDeleted reads the copy in firstByte_, so both must change together. This touches only the
// buffer and does not mark the record dirty.
void CFdtItem::SetDeleted() {
  raw_[0] = 0xE5;
  firstByte_ = 0xE5;
}

uint32_t CFdtItem::GetFirstCluster() const {
  const uint32_t high = highWord_ ? Le16(raw_ + 20) : 0;
  return high << 16 | Le16(raw_ + 26);
}

// Cluster 0x12345 is stored as high word 0x0001 and low word 0x2345. Without a meaningful high
// word that field is zeroed, and GetFirstCluster ignores it too.
void CFdtItem::SetFirstCluster(uint32_t cluster) {
  Put16(raw_ + 20, highWord_ ? static_cast<uint16_t>(cluster >> 16) : 0);
  Put16(raw_ + 26, static_cast<uint16_t>(cluster));
}

bool CFdtItem::GetCreationTime(FsFileTime* out) const { return EntryTime(raw_, 16, 14, out); }
bool CFdtItem::GetLastAccessTime(FsFileTime* out) const { return EntryTime(raw_, 18, -1, out); }
bool CFdtItem::GetLastWriteTime(FsFileTime* out) const { return EntryTime(raw_, 24, 22, out); }

uint32_t CFdtItem::GetFileSize() const {
  // The top byte is widened before the shift, as 0x80 or more shifted by 24 would not fit a signed
  // int.
  return raw_[28] | raw_[29] << 8 | raw_[30] << 16 | static_cast<uint32_t>(raw_[31]) << 24;
}

// Keeps the low 32 bits: a size of 0x100000000 would be stored as 0, so the caller has to hold the
// limit.
void CFdtItem::SetFileSize(uint64_t size, uint32_t /*unused*/) {
  const auto v = static_cast<uint32_t>(size);
  raw_[28] = static_cast<uint8_t>(v);
  raw_[29] = static_cast<uint8_t>(v >> 8);
  raw_[30] = static_cast<uint8_t>(v >> 16);
  raw_[31] = static_cast<uint8_t>(v >> 24);
}

int CFdtItem::GetShortDisplayName(char* out) const {
  std::memcpy(out, displayName_, std::strlen(displayName_) + 1);
  return 1;
}

// out needs room for 14 units. An entry filled with 13 characters carries no terminator, so one is
// added here.
int CFdtItem::GetLfnChars(char16_t* out) const {
  static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  int n = 0;
  for (int offset : kOffsets) {
    const char16_t c = Le16(raw_ + offset);
    if (c == 0x0000 || c == 0xFFFF) break;
    out[n++] = c;
  }
  out[n] = 0;
  return 1;
}

// out needs room for LongName().size() + 1 units.
int CFdtItem::GetName(char16_t* out) const {
  if (longName_.empty()) return 0;
  std::memcpy(out, longName_.c_str(), (longName_.size() + 1) * sizeof(char16_t));
  return 1;
}

std::u16string CFdtItem::ShownName() const {
  if (!longName_.empty()) return longName_;
  return AnsiToUtf16(displayName_);
}

// ---- builders ----

void BuildShortName(const std::string& ansiName, uint8_t* entry) {
  std::memset(entry, ' ', 11);
  // With no dot, find gives npos and substr takes the whole name as the base.
  const size_t dot = ansiName.find('.');
  const std::string base = ansiName.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : ansiName.substr(dot + 1);
  for (size_t i = 0; i < base.size() && i < 8; ++i) entry[i] = static_cast<uint8_t>(Upper(base[i]));
  for (size_t i = 0; i < ext.size() && i < 3; ++i) entry[8 + i] = static_cast<uint8_t>(Upper(ext[i]));
  // A first byte of 0xE5 would mark the entry deleted; the CFdtItem constructor turns 0x05 back.
  if (entry[0] == 0xE5) entry[0] = 0x05;
  // A part shown in lower case holds lower-case letters and no upper-case ones.
  auto lowerOnly = [](const std::string& s) {
    bool lower = false;
    for (char c : s) {
      if (IsUpper(c)) return false;
      lower |= IsLower(c);
    }
    return lower;
  };
  // "readme.TXT" gets 0x08 and reads back unchanged. "Readme.txt" gets only 0x10 and would read
  // back as "README.txt", so mixed case needs a long name to survive.
  uint8_t flags = 0;
  if (lowerOnly(base)) flags |= 0x08;
  if (lowerOnly(ext)) flags |= 0x10;
  entry[12] = flags;
}

static void StampNew(uint8_t* entry, bool isFile) {
  entry[11] = isFile ? 0x00 : 0x10;
  // The clock is read once, so the three stamps agree.
  const FsSystemTime now = GetLocalTime();
  PackDosEntryTimes(entry, &now, &now, &now);
  entry[13] = 0x26;
}

void MakeShortEntry(std::vector<FatEntryBytes>& entries, const std::string& ansiName, bool isFile) {
  FatEntryBytes e{};
  BuildShortName(ansiName, e.data());
  StampNew(e.data(), isFile);
  entries.push_back(e);
}

// name11 must already be in stored form, padded with spaces. The case flags stay 0, so the name is
// shown as stored.
void MakeShortEntryRaw(std::vector<FatEntryBytes>& entries, const uint8_t* name11, bool isFile) {
  FatEntryBytes e{};
  std::memcpy(e.data(), name11, 11);
  StampNew(e.data(), isFile);
  entries.push_back(e);
}

// Must use the same offsets as GetLfnChars. All 13 units are written, so the caller supplies the
// terminator and padding of a short last piece.
void PackLfnChars(const char16_t* chars13, uint8_t* entry) {
  static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) Put16(entry + kOffsets[i], chars13[i]);
}

void MakeLfnEntry(std::vector<FatEntryBytes>& entries, uint32_t ordinal, const char16_t* chars13,
                  uint8_t lastFlag, uint8_t checksum, bool /*isFile*/) {
  FatEntryBytes e{};
  PackLfnChars(chars13, e.data());
  // Ordinal 2 with a lastFlag of 0x40 gives 0x42. Ordinals stop at 20, so the sum never carries
  // into the flag.
  e[0] = static_cast<uint8_t>(ordinal + lastFlag);
  e[11] = 0x0F;
  e[12] = 0;
  e[13] = checksum;
  entries.push_back(e);
}

// A null time leaves its field as it was. Last access keeps only the date, its time being dropped.
void PackDosEntryTimes(uint8_t* entry, const FsSystemTime* creation, const FsSystemTime* lastWrite,
                       const FsSystemTime* lastAccess) {
  uint16_t date, time;
  if (creation) {
    PackDosDateTime(*creation, &date, &time);
    Put16(entry + 14, time);
    Put16(entry + 16, date);
  }
  if (lastWrite) {
    PackDosDateTime(*lastWrite, &date, &time);
    Put16(entry + 22, time);
    Put16(entry + 24, date);
  }
  if (lastAccess) {
    PackDosDateTime(*lastAccess, &date, &time);
    Put16(entry + 18, date);
  }
}

// A time that fails to convert is treated like a null one: its old stamp stays.
void SetFatEntryTimes(const FsFileTime* creation, uint8_t* entry, const FsFileTime* lastWrite,
                      const FsFileTime* lastAccess) {
  FsSystemTime c, w, a;
  const bool hc = creation && FileTimeToSystemTime(*creation, &c);
  const bool hw = lastWrite && FileTimeToSystemTime(*lastWrite, &w);
  const bool ha = lastAccess && FileTimeToSystemTime(*lastAccess, &a);
  PackDosEntryTimes(entry, hc ? &c : nullptr, hw ? &w : nullptr, ha ? &a : nullptr);
}

// Length counts UTF-16 units, so a surrogate pair takes two of the 255. Trailing spaces and
// periods are not refused here.
bool IsValidLongName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxLongNameChars) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\':
      case u'|':
        return false;
      default: break;
    }
  }
  return true;
}

char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign, and 32 below it lies the multiplication sign, not its capital. 0xFF
  // is left out because its capital is outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  // Final sigma, 0x3C2, has no capital 32 below it and so stays distinct from the ordinary sigma.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  // These capitals lie 80 below: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
  return c;
}

std::u16string FoldName(const std::u16string& name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

}  // namespace kestrum
