// Text conversions between UTF-8 (the program's texts), UTF-16 (fixed records and volume names)
// and the system ANSI code page (single-byte texts on drives, in list files and short FAT names).
// All functions are thread-safe. The code page is chosen once at start (SetAnsiCodePage) and
// never changes with a run-time language switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// UTF-8 <-> UTF-16. Invalid input is replaced with U+FFFD, never rejected.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// The system ANSI code page: 936 (GBK) or 1252. Chosen from the locale at start unless a station
// setting overrides it.
int AnsiCodePage();
void SetAnsiCodePage(int codePage);         // 936 or 1252; other values are ignored
int AnsiCodePageFromLocale();                // 936 under zh_CN, else 1252

// ANSI bytes -> UTF-8. Conversion stops at the first NUL byte. Unmappable bytes become U+FFFD.
std::string AnsiStringToWide(std::string_view ansi);
inline std::string AnsiToWide(std::string_view ansi) { return AnsiStringToWide(ansi); }
// ANSI bytes -> UTF-16, stopping at the first NUL.
std::u16string AnsiToUtf16(std::string_view ansi);
// UTF-8 -> ANSI bytes. Unmappable characters become '?'.
std::string WideToAnsi(std::string_view utf8);
std::string Utf16ToAnsi(std::u16string_view utf16);
// UTF-8 -> a zero-filled buffer: the ANSI text, its terminator, and one spare zero byte.
std::vector<char> WideToAnsiAlloc(std::string_view utf8);

// ANSI text converted to UTF-16 into buffer[bufferChars], terminator included. Returns 1, or 0
// when it does not fit (nothing written then).
int MultiByteToWideBuf(const char* ansi, char16_t* buffer, std::size_t bufferChars);

// printf into a bounded buffer of 32768 characters; longer results are cut.
std::string FormatWideBuffer(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fixed char16_t fields of records: read stops at the first NUL or the field's end, whichever
// comes first; write pads with NULs and always leaves a terminator (cuts to count-1 characters).
std::u16string ReadFixedText(const char16_t* field, std::size_t count);
std::string ReadFixedTextUtf8(const char16_t* field, std::size_t count);
void WriteFixedText(char16_t* field, std::size_t count, std::u16string_view text);
void WriteFixedTextUtf8(char16_t* field, std::size_t count, std::string_view utf8);

// Case-insensitive comparison of UTF-8 texts (ASCII and Latin letters), as Win32 lstrcmpi.
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

}  // namespace kestrum
