/*
 * Checks the string resources: LoadString gives the English text for an id, UiText the text in a
 * chosen language, Localize turns composed English into Japanese by matching table texts and
 * formats, and the Language functions pick a language from a name or locale. Table rows must run
 * by id without gaps, and each row's two languages must carry the same printf conversions, so one
 * set of arguments fills either.
 */
#include "updater/strings.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace r9 {
namespace {

TEST(Strings, TextsWithSignificantBlanks) {
  char text[128];
  // The doubled blank and the trailing blank in the format survive snprintf, so the comparison
  // pins them.
  std::snprintf(text, sizeof text, LoadString(IDS_DATA_TRANSMIT).c_str(), 4096, 110592);
  EXPECT_STREQ(text, "Data transmit  4096 / 110592 ");
  EXPECT_EQ(LoadString(IDS_BLANK), " ");
  EXPECT_EQ(LoadString(IDS_ABOUTBOX), "About KORVEN R9 Updater(&A)...");
  // An id outside the table yields an empty string rather than failing.
  EXPECT_EQ(LoadString(999), "");
  std::snprintf(text, sizeof text, kTooManyInstances, 20);
  EXPECT_STREQ(text, "It is forbidden to launch more than 20 instance of this application.");
}

TEST(Strings, TableIsInIdOrderWithoutGaps) {
  // Row i must carry id 101 + i, so a gap or a swapped row shifts every later id.
  for (size_t i = 0; i < std::size(kStringTable); ++i) EXPECT_EQ(kStringTable[i].id, 101 + int(i));
}

TEST(Strings, EveryRowHasBothLanguagesWithTheSameConversions) {
  // Collects the letter after each '%', in order: "%d / %d" gives "dd". A '%' at the very end is
  // skipped, so the walk never reads past the terminator.
  auto conversions = [](const char* text) {
    std::string kinds;
    for (const char* c = text; *c; ++c)
      if (c[0] == '%' && c[1] != '\0') kinds += *++c;
    return kinds;
  };
  for (const auto* table : {&kStringTable[0], &kOwnTexts[0]}) {
    // Both arrays are walked through one pointer, so the count is chosen by which array it points
    // at.
    const size_t count = table == kStringTable ? std::size(kStringTable) : std::size(kOwnTexts);
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(table[i].symbol);
      EXPECT_NE(std::string(table[i].text), "");
      EXPECT_NE(std::string(table[i].ja), "");
      EXPECT_EQ(conversions(table[i].text), conversions(table[i].ja));
    }
  }
  EXPECT_EQ(LoadString(TXT_EXECUTE), "Execute");
  EXPECT_EQ(UiText(TXT_EXECUTE, Language::Japanese), "実行");
  EXPECT_EQ(UiText(IDS_ERROR_CAPTION, Language::Japanese), "エラー");
}

// The hub composes English; a view shows it in the user's language: the table's texts, its
// formats filled in with the same values, and any other text as it is.
TEST(Strings, LocalizeTranslatesTheTablesTextsAndFormats) {
  const struct {
    std::string english, japanese;
  } cases[] = {
      {"Version update completed.", "バージョンアップが完了しました。"},
      {"Data transmit  4096 / 110592 ", "データ転送中  4096 / 110592 "},
      {"Erasing Flash memory 0x1F000 size 4096", "フラッシュ メモリー消去中 0x1F000 サイズ 4096"},
      {StampUnreadableText("SUBMCU"), "SUBMCU のバージョン情報を読み取れませんでした。"},
      {"Version Information", "バージョン情報"},
      {" ", " "},
      {"KORVEN R9 System v1.10 Updater (2)", "KORVEN R9 System v1.10 Updater (2)"},
      {"SYSTEM:\t\t1.09 -> 1.10", "SYSTEM:\t\t1.09 -> 1.10"},
      {"Data transmit  4096 / x ", "Data transmit  4096 / x "},  // not the format: as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(Localize(c.english, Language::Japanese), c.japanese);
    // English is returned unchanged in every case.
    EXPECT_EQ(Localize(c.english, Language::English), c.english);
  }
}

TEST(Strings, LanguageFromNamesAndLocales) {
  EXPECT_EQ(LanguageFromName("ja"), Language::Japanese);
  EXPECT_EQ(LanguageFromName("en"), Language::English);
  EXPECT_EQ(LanguageFromName("de"), std::nullopt);
  const struct {
    const char* locale;
    std::optional<Language> language;
  } cases[] = {{"ja_JP.UTF-8", Language::Japanese},
               {"ja", Language::Japanese},
               {"ja-JP", Language::Japanese},
               {"en_US.UTF-8", Language::English},
               {"de_DE", Language::English},
               {"jam", Language::English},
               {"C", std::nullopt},
               {"C.UTF-8", std::nullopt},
               {"POSIX", std::nullopt},
               {"", std::nullopt}};
  // Japanese comes only from a language part of exactly "ja"; "jam" and other languages fall back
  // to English, while "C", "POSIX" and empty give no language.
  for (const auto& c : cases) EXPECT_EQ(LanguageFromLocale(c.locale), c.language) << c.locale;
}

}  // namespace
}  // namespace r9
