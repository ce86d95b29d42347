#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "platform/app_env.h"
#include "platform/strings_table.h"

namespace kestrum {
namespace {

std::vector<std::string> Directives(const std::string& text) {
  static const std::regex re("%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|L|z|j|t|I64)?[diouxXeEfgGcspn%]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back(it->str());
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
