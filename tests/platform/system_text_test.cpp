// Texts of the system into the run logs' UTF-8.
#include "platform/system_text.h"

#include <gtest/gtest.h>

namespace r9 {
namespace {

// "USB audio device" in Japanese, in code page 932 and in UTF-8.
const std::string kJapanese932 =
    "\x55\x53\x42\x20\x83\x49\x81\x5B\x83\x66\x83\x42\x83\x49\x20\x83\x66\x83\x6F\x83\x43\x83\x58";
const std::string kJapaneseUtf8 =
    "USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
    "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9";

TEST(SystemText, Utf8StaysAndOtherBytesBecomeUtf8) {
  for (const std::string& same :
       {std::string("KORVEN R9"), std::string(""), kJapaneseUtf8, std::string("\xF0\x9F\x8E\xB9")})
    EXPECT_EQ(SystemTextToUtf8(same), same);
  const std::pair<std::string, bool> utf8[] = {
      {kJapaneseUtf8, true}, {"\xC3\xA9", true},      {kJapanese932, false},       {"\xC3", false},
      {"\xC0\xAF", false},   {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : utf8) EXPECT_EQ(IsValidUtf8(text), valid) << text;
#ifdef _WIN32
  // The device's Japanese port name as the multimedia API gives it.
  EXPECT_EQ(SystemTextToUtf8(kJapanese932), kJapaneseUtf8);
#else
  EXPECT_TRUE(IsValidUtf8(SystemTextToUtf8(kJapanese932)));
  EXPECT_EQ(SystemTextToUtf8("a\xFF"), "a\xEF\xBF\xBD");
#endif
}

}  // namespace
}  // namespace r9
