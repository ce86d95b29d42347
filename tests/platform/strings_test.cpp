/*
 * Compares the English and Chinese string tables, so that neither lacks an id or expects other
 * printf arguments than its counterpart, and checks that the UI language belongs to the calling
 * thread. Directives reduces a text to its ordered format specifiers for that comparison.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <set>
#include <thread>

#include "platform/app_env.h"
#include "platform/strings_table.h"

namespace kestrum {
namespace {

// The printf directives of a text, in order ("%d", "%02X", "%s", "%%"...).
std::vector<std::string> Directives(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < text.size() && std::string_view("-+ #0123456789.*hlLzjt").find(text[j]) != std::string_view::npos) ++j;
    // In "%02X" j passes 0 and 2 and stops at X, so four characters are cut out. For "%%" it stops
    // at once, and going on after j keeps the second sign from opening another directive. A lone
    // sign at the end is ignored.
    if (j < text.size()) out.push_back(text.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

TEST(StringTables, BothLanguagesHoldTheSameIdsAndDirectives) {
  unsigned long nEn = 0, nZh = 0;
  const StringEntry* en = StringTableFor(kLangEnglish, &nEn);
  const StringEntry* zh = StringTableFor(kLangChinese, &nZh);
  std::set<unsigned long> idsEn, idsZh;
  for (unsigned long i = 0; i < nEn; ++i) idsEn.insert(en[i].id);
  for (unsigned long i = 0; i < nZh; ++i) idsZh.insert(zh[i].id);
  EXPECT_EQ(idsEn, idsZh);
  for (unsigned long i = 0; i < nEn; ++i) {
    // Looked up by id, not by index, so the tables may differ in order.
    std::string zhText = LoadResString(static_cast<uint32_t>(en[i].id), kLangChinese);
    EXPECT_EQ(Directives(en[i].text), Directives(zhText)) << "id " << en[i].id;
  }
}

TEST(StringTables, LanguageIsPerThreadAndMissingIdsAreEmpty) {
  SetThreadUiLanguage(kLangChinese);
  EXPECT_EQ(GetThreadUiLanguage(), kLangChinese);
  std::thread([] {
    SetThreadUiLanguage(kLangEnglish);
    EXPECT_EQ(GetThreadUiLanguage(), kLangEnglish);
  }).join();
  EXPECT_EQ(GetThreadUiLanguage(), kLangChinese);
  EXPECT_EQ(LoadResString(0xFFFFFFF0u), "");
  SetThreadUiLanguage(0x0409);  // unknown ids fall back to English
  EXPECT_EQ(GetThreadUiLanguage(), kLangEnglish);
}

}  // namespace
}  // namespace kestrum
