#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/app_env.h"
#include "platform/strings_table.h"

namespace kestrum {
namespace {
thread_local uint16_t t_language = 0;
}

std::string LoadResString(uint32_t id, uint16_t language) {
  unsigned long count = 0;
  const StringEntry* table = StringTableFor(language == kLangChinese ? kLangChinese : kLangEnglish, &count);
  const StringEntry* end = table + count;
  const StringEntry* it = std::lower_bound(
      table, end, id, [](const StringEntry& e, uint32_t v) { return e.id < v; });
  if (it == end || it->id != id) return {};
  std::string text = it->text;
  // The loader's buffer holds 1024 characters with the terminator; cut on a character boundary.
  if (text.size() > 1023 * 3) text.resize(1023 * 3);
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > 1023) break;
  }
  text.resize(i);
  return text;
}

std::string LoadResString(uint32_t id) { return LoadResString(id, GetThreadUiLanguage()); }

std::string LoadResText(uint32_t id, const std::vector<std::string>& args) {
  const std::string text = LoadResString(id);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}' &&
        static_cast<std::size_t>(text[i + 1] - '1') < args.size()) {
      out += args[static_cast<std::size_t>(text[i + 1] - '1')];
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

void SetThreadUiLanguage(uint16_t language) {
  t_language = language == kLangChinese ? kLangChinese : kLangEnglish;
}

uint16_t GetThreadUiLanguage() { return t_language ? t_language : UserDefaultUiLanguage(); }

uint16_t LanguageOfLocale(std::string_view locale) {
  // Only Simplified Chinese of mainland China has a table of its own: zh_CN, with or without a
  // code set or modifier. zh_TW, zh_SG, zh_HK and every other locale start in English.
  if (locale.size() < 5 || locale.substr(0, 2) != "zh" || (locale[2] != '_' && locale[2] != '-'))
    return kLangEnglish;
  if (locale.substr(3, 2) != "CN") return kLangEnglish;
  return locale.size() == 5 || locale[5] == '.' || locale[5] == '@' ? kLangChinese : kLangEnglish;
}

uint16_t UserDefaultUiLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return LanguageOfLocale(v);
  }
  return kLangEnglish;
}

}  // namespace kestrum
