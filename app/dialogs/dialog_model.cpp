/*
 * Turns typed UTF-16 text into checked numbers, formats numbers for the edits and builds the
 * messages for what is refused. The readers trim the text, check it character by character and
 * write their output only on success; otherwise they return a Refusal carrying the message and the
 * control to focus. Message texts come from the string table through DialogText, which fills in
 * the arguments. Nothing here keeps state between calls.
 */
#include "app/dialogs/dialog_model.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/app_env.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace kestrum {

// Works in a single pass, so an argument that itself contains "{1}" is inserted as it stands and
// not expanded again. Only {1} to {9} are recognised, and a number without an argument stays in
// the text: "{3}" with two arguments remains "{3}".
std::string SubstituteArgs(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
        text[i + 2] == '}') {
      const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      if (n < args.size()) {
        out += args[n];
        // Together with the loop's own step this skips the three characters of the placeholder.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string DialogText(uint32_t id, const std::vector<std::string>& args) {
  return SubstituteArgs(LoadResString(id), args);
}

std::string SaveFailureText(const std::string& why) {
  const std::string fail = LoadResString(kStrSaveDataFail);
  return why.empty() ? fail : fail + "\n" + why;
}

std::string SaveResultText(int saved, const std::string& why, const std::string& linkedPath) {
  return saved == kSaveLinkedFileGone ? DialogText(kStrLinkedSettingsGone, {linkedPath}) : SaveFailureText(why);
}

std::string ChooserFolder(std::string_view fieldPath) {
  const auto isFolder = [](const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Only a whole path leads somewhere: a relative one would name a place under whatever the
  // working folder happens to be.
  if (!fieldPath.empty() && fieldPath.front() == '/') {
    std::string path(fieldPath);
    if (isFolder(path)) return path;
    const auto slash = path.find_last_of('/');
    // "/data" has its only slash at 0, where substr would give an empty path, so the root is named
    // outright; "/data/a.txt" gives "/data". Just one level up is tried.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (isFolder(parent)) return parent;
  }
  return GetAppFolder();
}

namespace {

// Returns a view into the caller's text, which must outlive it. Only spaces and tabs are removed,
// not line breaks.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

Refusal Refuse(std::string text, int focus) {
  Refusal r;
  r.text = std::move(text);
  r.focus = focus;
  return r;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::optional<Refusal> ReadDecimal(std::u16string_view text, uint64_t min, uint64_t max,
                                   bool emptyIsZero, int focus, uint64_t* value) {
  text = Trim(text);
  const Refusal range = Refuse(
      DialogText(kStrEnterIntegerRange, {std::to_string(min), std::to_string(max)}), focus);
  if (text.empty()) {
    if (!emptyIsZero) return Refuse(DialogText(kStrEnterInteger), focus);
    // Counting an empty text as 0 does not excuse it from the range.
    if (min > 0) return range;
    *value = 0;
    return std::nullopt;
  }
  uint64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return Refuse(DialogText(kStrEnterInteger), focus);
    // Stops before the multiplication can wrap: v up to 1844674407370955160 gives at most
    // 18446744073709551609 after the next digit.
    if (v > (UINT64_MAX - 9) / 10) return range;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (v < min || v > max) return range;
  *value = v;
  return std::nullopt;
}

std::optional<Refusal> ReadHex(std::u16string_view text, int maxDigits, int focus, uint32_t* value) {
  text = Trim(text);
  // Leading zeros count as digits here, trimmed blanks do not.
  if (text.size() > static_cast<std::size_t>(maxDigits)) {
    return Refuse(DialogText(kStrHexTooLong, {std::to_string(maxDigits)}), focus);
  }
  uint32_t v = 0;
  for (char16_t c : text) {
    const int d = HexDigit(c);
    if (d < 0) return Refuse(DialogText(kStrHexTooLong, {std::to_string(maxDigits)}), focus);
    // Each digit moves the value up four bits: "1aF" goes 0x1, 0x1A, 0x1AF, which is 431. Eight
    // digits fill the 32 bits, so maxDigits must not exceed 8.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return std::nullopt;
}

std::optional<Refusal> ReadDouble(std::u16string_view text, int focus, double* value) {
  text = Trim(text);
  std::string ascii;
  int points = 0, digits = 0;
  for (char16_t c : text) {
    if (c == u'.') {
      ++points;
    } else if (c >= u'0' && c <= u'9') {
      ++digits;
    } else {
      // Signs and exponents end here too, so "-1" and "1e5" are refused.
      return Refuse(DialogText(kStrEnterNumber), focus);
    }
    ascii += static_cast<char>(c);
  }
  // A lone "." has no digit and "1.2.3" has two points; both pass the loop above.
  if (digits == 0 || points > 1) return Refuse(DialogText(kStrEnterNumber), focus);
  const double v = std::strtod(ascii.c_str(), nullptr);
  // Several hundred digits overflow a double to infinity, which is refused like any other text
  // that is no number.
  if (!std::isfinite(v)) return Refuse(DialogText(kStrEnterNumber), focus);
  *value = v;
  return std::nullopt;
}

std::optional<Refusal> CheckFits(std::u16string_view text, std::size_t capacity, int focus,
                                 bool isPath) {
  // The zero test comes first because capacity - 1 would wrap; a capacity of 0 means no limit. A
  // capacity of 260 allows 259 units, and the message names 259.
  if (capacity == 0 || text.size() <= capacity - 1) return std::nullopt;
  return Refuse(DialogText(isPath ? kStrPathTooLong : kStrTextTooLong, {std::to_string(capacity - 1)}),
                focus);
}

// minDigits pads with zeros and never cuts: 0x1F with 4 gives "001F", 0x12345 with 4 gives
// "12345".
std::u16string HexText(uint32_t value, int minDigits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", minDigits, value);
  return Utf8ToUtf16(buffer);
}

std::u16string DecimalText(uint64_t value) { return Utf8ToUtf16(std::to_string(value)); }

std::u16string DoubleText(double value) {
  char buffer[64];
  // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 shows as 0.3.
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return Utf8ToUtf16(buffer);
}

// An empty text passes.
bool AllCharsIn(std::u16string_view text, std::u16string_view allowed) {
  for (char16_t c : text) {
    if (allowed.find(c) == std::u16string_view::npos) return false;
  }
  return true;
}

}  // namespace kestrum
