/*
 * Checks LanguageOfLocale against a table of locale names, where mainland Chinese ones give
 * Chinese and the rest English.
 */
#include <gtest/gtest.h>

#include "platform/app_env.h"

namespace kestrum {
namespace {

TEST(StartLanguage, OnlyMainlandSimplifiedChineseStartsInChinese) {
  // A suffix after "." or "@" does not matter, but zh_CNX must give English, so matching the
  // prefix zh_CN is not enough.
  const struct {
    const char* locale;
    uint16_t language;
  } cases[] = {
      {"zh_CN", kLangChinese},       {"zh_CN.UTF-8", kLangChinese}, {"zh_CN.GB18030", kLangChinese},
      {"zh_CN@pinyin", kLangChinese}, {"zh-CN", kLangChinese},      {"zh_TW.UTF-8", kLangEnglish},
      {"zh_SG", kLangEnglish},       {"zh_HK.UTF-8", kLangEnglish}, {"zh", kLangEnglish},
      {"zh_CNX", kLangEnglish},      {"en_GB.UTF-8", kLangEnglish}, {"C", kLangEnglish},
      {"POSIX", kLangEnglish},       {"", kLangEnglish},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageOfLocale(c.locale), c.language) << c.locale;
}

}  // namespace
}  // namespace kestrum
