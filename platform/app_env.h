// The station folder, string tables and the few process-wide facts everything asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// The station folder with a trailing '/': set by --station DIR or KESTRUM_STATION, else
// $XDG_DATA_HOME/kestrum/ (~/.local/share/kestrum/). Created on first use.
std::string GetAppFolder();
// Overrides the folder (for --station and tests); empty resets to the environment's choice.
void SetAppFolder(const std::string& folder);
// Reads --station DIR from the command line (removing nothing) and applies it.
void InitAppFolderFromArgs(int argc, char** argv);
// Whether the station may trust folder: a directory owned by the user (or by root) that others
// cannot write, since what it holds (code.bin, scripts, settings) goes to drives and runs. False
// with *error saying what is wrong and how to mend it.
bool CheckStationFolder(const std::string& folder, std::string* error);
// Removes the temporary files of saves ("NAME.tmp.PID.N") that processes no longer running left in
// folder and in its Exception/ report folders. The number removed.
int RemoveStaleTempFiles(const std::string& folder);

// Chooses the language calls: on Linux the modern ones always apply.
inline bool IsVistaOrLaterWorkstation() { return true; }

constexpr uint16_t kLangEnglish = 1033;
constexpr uint16_t kLangChinese = 2052;

// The string table of the calling thread's current language (UTF-8, at most 1023 characters);
// an id without an entry gives "".
std::string LoadResString(uint32_t id);
std::string LoadResString(uint32_t id, uint16_t language);
// The calling thread's text of id with {1}, {2}, ... replaced by args.
std::string LoadResText(uint32_t id, const std::vector<std::string>& args);
void SetThreadUiLanguage(uint16_t language);   // 1033 or 2052; others fall back to 1033
uint16_t GetThreadUiLanguage();
// The user's language from the environment (LC_ALL, LC_MESSAGES, LANG): 2052 for zh*, else 1033.
uint16_t UserDefaultUiLanguage();
// The interface language of a POSIX locale name ("zh_CN.UTF-8" -> 2052, anything else 1033).
uint16_t LanguageOfLocale(std::string_view locale);

}  // namespace kestrum
