// What the settings dialogs share below their widgets: the refusal a handler gives back instead of
// showing a message box, the number and text readers that stand in for the framework's data
// exchange (a value that does not fit its field is refused, never cut or wrapped), and the ids
// of the string-table entries the dialogs show. Plain C++; the Qt layer only shows refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

inline constexpr const char* kApplicationName = "Kestrum";

enum class MessageIcon { kInformation, kError, kQuestion };

// A handler's refusal: the message box to show and the control that gets the focus. An empty
// text means "no message, focus only".
struct Refusal {
  std::string text;     // UTF-8
  std::string caption;  // empty: the application's name
  MessageIcon icon = MessageIcon::kInformation;
  int focus = 0;        // control id; 0 none
};

// String-table ids of the texts the dialogs share (the dialogs' own texts are template id * 10000
// + control id: 1330000 + id the settings dialog, 1320000 login, 1420000 serial rule, 1430000 bins).
enum DialogStringId : uint32_t {
  kStrOk = 1300001,
  kStrCancel = 1300002,
  kStrEnterInteger = 1300003,       // "Please enter an integer."
  kStrEnterIntegerRange = 1300004,  // "... between {1} and {2}."
  kStrEnterNumber = 1300005,        // a double
  kStrPathTooLong = 1300006,        // {1} the limit
  kStrTextTooLong = 1300007,        // {1} the limit
  kStrHexTooLong = 1300008,         // {1} the digits
  kStrScriptName = 1300009,         // {1} the script folder
  kStrListExtension = 1300010,
  kStrIpAddress = 1300011,
  kStrShowSecret = 1300012,
  kStrNotAvailable = 1300013,
  kStrScriptOutside = 1300015,      // {1} the script folder
  kStrLinkedSettingsGone = 32906,   // {1} the linked settings file the station ran on, gone
};

// "Save data fail!" over what could not be saved and why, in the calling thread's language.
std::string SaveFailureText(const std::string& why);

// What the operator is told of a save that returned `saved` (not 0): a linked file the station ran
// on that is gone and was not made again (its path given), or SaveFailureText.
std::string SaveResultText(int saved, const std::string& why, const std::string& linkedPath);

// The string-table text with {1}, {2}, ... replaced by the arguments.
std::string DialogText(uint32_t id, const std::vector<std::string>& args = {});
// Replaces {1}, {2}, ... in text.
std::string SubstituteArgs(std::string_view text, const std::vector<std::string>& args);

// Reads an unsigned decimal number (digits only, surrounding blanks allowed). An empty text is 0
// when emptyIsZero, else refused as not a number. A value outside min..max is refused with the
// range message. focus is the control the refusal points at.
std::optional<Refusal> ReadDecimal(std::u16string_view text, uint64_t min, uint64_t max,
                                   bool emptyIsZero, int focus, uint64_t* value);
// Reads at most maxDigits hexadecimal digits (either case) into a value of at most 32 bits; an
// empty text is 0. More digits, or other characters, are refused.
std::optional<Refusal> ReadHex(std::u16string_view text, int maxDigits, int focus, uint32_t* value);
// Reads a decimal number with an optional point ("12", "1.5", ".5"); anything else is refused.
std::optional<Refusal> ReadDouble(std::u16string_view text, int focus, double* value);
// Refuses text that would not fit a field of capacity code units with its terminator.
std::optional<Refusal> CheckFits(std::u16string_view text, std::size_t capacity, int focus,
                                 bool isPath);

// The folder a file or folder chooser opens in: the folder the field's path names, or the one
// its file lies in, while that folder exists; else the station folder.
std::string ChooserFolder(std::string_view fieldPath);

// "%X", "%04X", "%u" and "%.15g" as the dialogs show numbers.
std::u16string HexText(uint32_t value, int minDigits);
std::u16string DecimalText(uint64_t value);
std::u16string DoubleText(double value);

// True when every character of text is in allowed.
bool AllCharsIn(std::u16string_view text, std::u16string_view allowed);

// A COLORREF (0x00BBGGRR) as its three channels.
inline int ColorRed(uint32_t c) { return static_cast<int>(c & 0xFF); }
inline int ColorGreen(uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
inline int ColorBlue(uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
inline uint32_t MakeColorRef(int r, int g, int b) {
  return static_cast<uint32_t>(r & 0xFF) | static_cast<uint32_t>(g & 0xFF) << 8 |
         static_cast<uint32_t>(b & 0xFF) << 16;
}

}  // namespace kestrum
