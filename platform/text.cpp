/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page one code point at a time. DecodeUtf8
 * and AppendUtf8 do the UTF-8 work, and iconv does the mapping to and from ANSI bytes. UTF-8 is
 * the hub: UTF-16 to ANSI and back both pass through it. The code page is one process-wide atomic
 * that each non-ASCII ANSI conversion reads anew, while the iconv converters belong to the calling
 * thread. The helpers at the end handle fixed-size records, bounded printf and comparison without
 * case.
 */
#include "platform/text.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrum {
namespace {

// 0 means not chosen yet: the first AnsiCodePage call then fills it from the locale.
std::atomic<int> g_codePage{0};

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The branch sets the sequence length and each further byte carries six bits. For U+20AC the
// three-byte branch gives 0xE2, 0x82, 0xAC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD and advance one byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Gives 0 for bytes that cannot start a sequence: the continuation bytes 0x80 to 0xBF, and 0xC0
  // and 0xC1, which could only begin overlong forms. Bytes from 0xF8 up come out as 3 here, so the
  // next line resets them.
  int len = (b0 >= 0xF0 && b0 < 0xF8) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC2 && b0 < 0xE0) ? 2 : 0;
  if (b0 >= 0xF8) len = 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
  // bytes.
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values past Unicode's end and encoded surrogates. E0 80 80 decodes to
  // 0, below the 0x800 minimum for three bytes, so it is invalid.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

const char* IconvName(int codePage) { return codePage == 936 ? "GBK" : "CP1252"; }

// One converter per thread, direction and code page: iconv_open is too dear per call.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// An iconv descriptor holds conversion state and must not be used by two threads at once, hence
// thread_local. A thread's first call opens both converters, whichever page it asks for.
Converter& ToUtf8(int cp) {
  thread_local Converter gbk("UTF-8", IconvName(936));
  thread_local Converter latin("UTF-8", IconvName(1252));
  return cp == 936 ? gbk : latin;
}
Converter& FromUtf8(int cp) {
  thread_local Converter gbk(IconvName(936), "UTF-8");
  thread_local Converter latin(IconvName(1252), "UTF-8");
  return cp == 936 ? gbk : latin;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the offset into two halves: U+1F600 becomes 0xF600, then the
      // pair 0xD83D 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // falls through to the replacement below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

int AnsiCodePageFromLocale() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    // The first non-empty variable decides alone: LC_ALL=C gives 1252 even when LANG is
    // zh_CN.UTF-8. Only the prefix is compared, so any encoding suffix matches.
    if (v && *v) return std::strncmp(v, "zh_CN", 5) == 0 || std::strncmp(v, "zh_SG", 5) == 0 ? 936 : 1252;
  }
  return 1252;
}

int AnsiCodePage() {
  int cp = g_codePage.load(std::memory_order_relaxed);
  if (cp == 0) {
    cp = AnsiCodePageFromLocale();
    int expected = 0;
    // Stores the locale's choice only if the value is still 0, so a SetAnsiCodePage running at the
    // same time is not overwritten. The reload returns whichever value won.
    g_codePage.compare_exchange_strong(expected, cp);
    cp = g_codePage.load();
  }
  return cp;
}

void SetAnsiCodePage(int codePage) {
  if (codePage == 936 || codePage == 1252) g_codePage.store(codePage);
}

std::string AnsiStringToWide(std::string_view ansi) {
  auto nul = ansi.find('\0');
  if (nul != std::string_view::npos) ansi = ansi.substr(0, nul);
  // ASCII bytes mean the same in both code pages, so plain text needs no converter.
  if (IsAscii(ansi)) return std::string(ansi);
  Converter& conv = ToUtf8(AnsiCodePage());
  std::string out;
  if (!conv.Ok()) {
    for (unsigned char c : ansi) AppendUtf8(out, c < 0x80 ? c : 0xFFFD);
    return out;
  }
  // The converter outlives the call, so state left by an earlier conversion is cleared first.
  iconv(conv.Get(), nullptr, nullptr, nullptr, nullptr);
  std::string in(ansi);
  char* src = in.data();
  std::size_t srcLeft = in.size();
  std::vector<char> buf(in.size() * 4 + 8);
  while (srcLeft > 0) {
    char* dst = buf.data();
    std::size_t dstLeft = buf.size();
    std::size_t r = iconv(conv.Get(), &src, &srcLeft, &dst, &dstLeft);
    // Appended before the error check, because iconv may have converted good text ahead of the
    // byte it stopped at.
    out.append(buf.data(), dst);
    if (r == static_cast<std::size_t>(-1)) {
      // iconv has already moved src past what it consumed, so the loop just resumes with an empty
      // buffer.
      if (errno == E2BIG) continue;
      // Invalid or truncated sequence: one replacement character per bad byte.
      AppendUtf8(out, 0xFFFD);
      // On an error src stands at the start of the bad sequence; stepping over one byte guarantees
      // progress.
      ++src;
      --srcLeft;
      iconv(conv.Get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::u16string AnsiToUtf16(std::string_view ansi) { return Utf8ToUtf16(AnsiStringToWide(ansi)); }

// Converts each code point by itself, so an unmappable character costs exactly one '?' and its
// neighbours are kept. In 1252, C3 A9 becomes the single byte E9.
std::string WideToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  Converter& conv = FromUtf8(AnsiCodePage());
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    // A U+FFFD already present in the text ends as '?' just like an undecodable byte.
    if (cp == 0xFFFD || !conv.Ok()) {
      out += '?';
      continue;
    }
    // iconv's signature wants a non-const pointer, though it does not write to the input.
    char* src = const_cast<char*>(utf8.data() + start);
    std::size_t srcLeft = i - start;
    char buf[8];
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    iconv(conv.Get(), nullptr, nullptr, nullptr, nullptr);
    if (iconv(conv.Get(), &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1))
      out += '?';
    else
      out.append(buf, dst);
  }
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) { return WideToAnsi(Utf16ToUtf8(utf16)); }

std::vector<char> WideToAnsiAlloc(std::string_view utf8) {
  std::string ansi = WideToAnsi(utf8);
  auto nul = ansi.find('\0');
  if (nul != std::string::npos) ansi.resize(nul);
  std::vector<char> out(ansi.size() + 2, '\0');
  std::memcpy(out.data(), ansi.data(), ansi.size());
  return out;
}

int MultiByteToWideBuf(const char* ansi, char16_t* buffer, std::size_t bufferChars) {
  if (!ansi || !buffer) return 0;
  std::u16string w = AnsiToUtf16(ansi);
  // The terminator counts, so even an empty text needs one character of room.
  if (w.size() + 1 > bufferChars) return 0;
  std::memcpy(buffer, w.data(), w.size() * sizeof(char16_t));
  buffer[w.size()] = u'\0';
  return 1;
}

std::string FormatWideBuffer(const char* format, ...) {
  constexpr std::size_t kSize = 32768;
  std::string out(kSize, '\0');
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out.data(), kSize, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had: 40000 is clamped to the 32767
  // characters really written. A negative result gives an empty string.
  out.resize(n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kSize - 1));
  return out;
}

std::u16string ReadFixedText(const char16_t* field, std::size_t count) {
  std::size_t n = 0;
  while (n < count && field[n] != u'\0') ++n;
  return std::u16string(field, n);
}

std::string ReadFixedTextUtf8(const char16_t* field, std::size_t count) {
  return Utf16ToUtf8(ReadFixedText(field, count));
}

void WriteFixedText(char16_t* field, std::size_t count, std::u16string_view text) {
  if (count == 0) return;
  // Keeps the last place for the terminator. With count 3 and a text of 'a' plus a surrogate pair,
  // n starts at 2 and the check below lowers it to 1.
  std::size_t n = std::min(text.size(), count - 1);
  // Never split a surrogate pair at the cut.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  // Clears the whole rest of the field, so nothing of a longer earlier text remains in the record.
  for (std::size_t i = n; i < count; ++i) field[i] = u'\0';
}

void WriteFixedTextUtf8(char16_t* field, std::size_t count, std::string_view utf8) {
  WriteFixedText(field, count, Utf8ToUtf16(utf8));
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 sequences lie outside 'A' to 'Z' and pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
  std::u16string wa = Utf8ToUtf16(a), wb = Utf8ToUtf16(b);
  // The folding below maps one unit to one unit, so texts of different length can never match.
  if (wa.size() != wb.size()) return false;
  auto fold = [](char16_t c) -> char16_t {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    // 0xD7 is the multiplication sign, which has no lower case; adding 32 would make it equal to
    // the division sign.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
    if (c >= 0x0391 && c <= 0x03A9) return static_cast<char16_t>(c + 32);  // Greek
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 32);  // Cyrillic
    if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);  // full-width Latin
    return c;
  };
  for (std::size_t i = 0; i < wa.size(); ++i)
    if (fold(wa[i]) != fold(wb[i])) return false;
  return true;
}

}  // namespace kestrum
