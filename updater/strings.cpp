/*
 * Builds two string tables from strings.inc, looks texts up by id and turns English texts the hub
 * composed into Japanese. The include is expanded once per table, each time with the macro for the
 * other kind of row turned off, so rows from the resource script and rows of ours land in separate
 * arrays from one list. Localize first compares a text with each English entry exactly, then
 * matches it against every entry that has a %, collecting the values and filling them into that
 * entry's Japanese format. One atomic language is shared by every caller.
 */
#include "updater/strings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/firmware_version.h"

namespace r9 {

// Only R9_STRING rows land here; the file may hold at most 27 of them, or the initializer does not
// compile.
const StringEntry kStringTable[27] = {
#define R9_STRING(id, symbol, en, ja) {id, #symbol, en, ja},
#define R9_TEXT(symbol, en, ja)
#include "updater/strings.inc"
#undef R9_STRING
#undef R9_TEXT
};

// kOwn is constexpr so that the status-line constants below can point into it while constants are
// initialized; the static_assert ties its row count to the TextId enum built from the same rows.
constexpr StringEntry kOwn[] = {
#define R9_STRING(id, symbol, en, ja)
#define R9_TEXT(symbol, en, ja) {symbol, #symbol, en, ja},
#include "updater/strings.inc"
#undef R9_STRING
#undef R9_TEXT
};
static_assert(std::size(kOwn) == kTextIdEnd - kFirstTextId - 1);
const StringEntry kOwnTexts[kTextIdEnd - kFirstTextId - 1] = {
#define R9_STRING(id, symbol, en, ja)
#define R9_TEXT(symbol, en, ja) {symbol, #symbol, en, ja},
#include "updater/strings.inc"
#undef R9_STRING
#undef R9_TEXT
};

namespace {

std::atomic<Language> currentLanguage{Language::English};

const StringEntry* Find(int id) {
  // A TextId indexes kOwnTexts directly (kFirstTextId + 1 is element 0); any other id is searched
  // for row by row.
  if (id > kFirstTextId && id < kTextIdEnd) return &kOwnTexts[id - kFirstTextId - 1];
  for (const StringEntry& e : kStringTable)
    if (e.id == id) return &e;
  return nullptr;
}

bool IsConversion(char c) { return c == 'd' || c == 'X' || c == 's'; }

// Matches text against a format whose conversions are %d, %X and %s, collecting the values.
bool Match(const char* format, const char* text, std::vector<std::string>& values) {
  while (*format != '\0') {
    if (format[0] == '%' && IsConversion(format[1])) {
      const char kind = format[1];
      // The shortest value first: a %s runs up to the text that follows it.
      for (const char* end = text + 1; end <= text + std::strlen(text); ++end) {
        const std::string value(text, end);
        const bool fits = kind == 's' || std::all_of(value.begin(), value.end(), [&](char c) {
                            return kind == 'd' ? (std::isdigit(static_cast<unsigned char>(c)) || c == '-')
                                               : std::isxdigit(static_cast<unsigned char>(c)) != 0;
                          });
        // For %d and %X a longer prefix still holds the character that failed, so no longer value
        // can fit.
        if (!fits) break;
        values.push_back(value);
        if (Match(format + 2, end, values)) return true;
        values.pop_back();
      }
      return false;
    }
    if (*format != *text) return false;
    ++format;
    ++text;
  }
  // A match must use up the whole text, not just a prefix.
  return *text == '\0';
}

// The format with its conversions replaced by the values, in order.
std::string Fill(const char* format, const std::vector<std::string>& values) {
  std::string text;
  auto value = values.begin();
  for (const char* f = format; *f != '\0'; ++f) {
    // Conversions beyond the last value are copied as they stand.
    if (f[0] == '%' && IsConversion(f[1]) && value != values.end()) {
      text += *value++;
      ++f;
    } else {
      text += *f;
    }
  }
  return text;
}

}  // namespace

void SetLanguage(Language language) { currentLanguage.store(language); }
Language CurrentLanguage() { return currentLanguage.load(); }

std::optional<Language> LanguageFromName(const std::string& name) {
  if (name == "en") return Language::English;
  if (name == "ja") return Language::Japanese;
  return std::nullopt;
}

std::optional<Language> LanguageFromLocale(const std::string& locale) {
  // The rfind at position 0 is a prefix test, so names such as "C.UTF-8" also give nothing.
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return std::nullopt;
  const std::string language = locale.substr(0, locale.find_first_of("_-.@"));
  // Any language part other than "ja" gives English rather than nothing.
  return language == "ja" ? Language::Japanese : Language::English;
}

const char* LanguageName(Language language) { return language == Language::Japanese ? "ja" : "en"; }

std::string LoadString(int id) {
  const StringEntry* e = Find(id);
  return e ? e->text : std::string();
}

std::string UiText(int id, Language language) {
  const StringEntry* e = Find(id);
  if (e == nullptr) return {};
  return language == Language::Japanese ? e->ja : e->text;
}

std::string UiText(int id) { return UiText(id, CurrentLanguage()); }

std::string FillIn(const std::string& format, std::initializer_list<std::string> values) {
  return Fill(format.c_str(), std::vector<std::string>(values));
}

std::string Localize(const std::string& english, Language language) {
  if (language == Language::English) return english;
  auto translate = [&](const StringEntry& e, std::string* out) {
    if (english == e.text) {
      *out = e.ja;
      return true;
    }
    std::vector<std::string> values;
    // Entries without a conversion can only match exactly, so Match runs only on formats.
    if (std::strchr(e.text, '%') == nullptr || !Match(e.text, english.c_str(), values)) return false;
    *out = Fill(e.ja, values);
    return true;
  };
  std::string out;
  // The resource script's table is searched first, and the first entry that translates wins.
  for (const StringEntry& e : kStringTable)
    if (translate(e, &out)) return out;
  for (const StringEntry& e : kOwnTexts)
    if (translate(e, &out)) return out;
  return english;
}

std::string Localize(const std::string& english) { return Localize(english, CurrentLanguage()); }

const char* const kTitle = R9_FIRMWARE_VERSION_TEXT " Updater";
const char* const kTitleNumbered = R9_FIRMWARE_VERSION_TEXT " Updater (%d)";
const char* const kVersionCaption = kOwn[TXT_VERSION_CAPTION - kFirstTextId - 1].text;
const char* const kAboutCaption = kOwn[TXT_ABOUT_CAPTION - kFirstTextId - 1].text;
const char* const kTooManyInstances = kOwn[TXT_TOO_MANY_INSTANCES - kFirstTextId - 1].text;

std::string WindowTitle(int instanceNumber) {
  if (instanceNumber == 1) return kTitle;
  char title[64];
  std::snprintf(title, sizeof title, kTitleNumbered, instanceNumber);
  return title;
}

const char* const kCheckingFlash = kOwn[TXT_CHECKING_FLASH - kFirstTextId - 1].text;
const char* const kImagesAlreadyHeld = kOwn[TXT_IMAGES_ALREADY_HELD - kFirstTextId - 1].text;
std::string FlashCheckedBySamplesText(const std::string& seen) {
  std::string text = kFlashCheckedBySamples;
  // The seen text goes in just before the last two characters of the line.
  if (!seen.empty()) text.insert(text.size() - 2, ": " + seen);
  return text;
}
std::string RepairRoundText(int round, int rounds, int images) {
  char text[160];
  // With one image this reads "1 image that differs ... writes it again"; with 2, "2 images that
  // differ ... writes them again".
  std::snprintf(text, sizeof text, "The read-back found %d image%s that differ%s: repair %d of %d writes %s again.",
                images, images == 1 ? "" : "s", images == 1 ? "s" : "", round, rounds, images == 1 ? "it" : "them");
  return text;
}
const char* const kVerifyingFlash = kOwn[TXT_VERIFYING_FLASH - kFirstTextId - 1].text;
const char* const kVerifyingFlashSampled = kOwn[TXT_VERIFYING_FLASH_SAMPLED - kFirstTextId - 1].text;
const char* const kFlashCheckedBySamples = kOwn[TXT_FLASH_CHECKED_BY_SAMPLES - kFirstTextId - 1].text;
const char* const kFlashNotReadBack = kOwn[TXT_FLASH_NOT_READ_BACK - kFirstTextId - 1].text;
const char* const kBootRewrittenUnderStamp = kOwn[TXT_BOOT_REWRITTEN_UNDER_STAMP - kFirstTextId - 1].text;
std::string StampUnreadableText(const char* label) { return FillIn(LoadString(TXT_STAMP_UNREADABLE), {label}); }

int AdviceFor(int errorId) {
  switch (errorId) {
    case IDS_CANT_OPEN_MIDI_IN:
    case IDS_CANT_OPEN_MIDI_OUT:
      return IDS_ADVICE_PORTS;
    case IDS_TIMEOUT_1:
      return IDS_ADVICE_NOT_FOUND;
    case IDS_TIMEOUT_2:
    case IDS_TIMEOUT_3:
      return IDS_ADVICE_STOPPED;
    case IDS_ILLEGAL_DEVICE:
      return IDS_ADVICE_WRONG_DEVICE;
    case IDS_USE_UPDATE_MODE:
      return IDS_ADVICE_UPDATE_MODE;
    case IDS_TRANSFER_ERROR:
      return IDS_ADVICE_REFUSED;
    // Errors with no advice, the "In Progress." box among them, leave the status line as it is.
    default:
      return 0;
  }
}

bool IsAdviceText(const std::string& text) {
  for (const StringEntry& e : kStringTable)
    if (e.id >= IDS_ADVICE_NOT_FOUND && e.id <= IDS_ADVICE_FINISH_UNCONFIRMED && (text == e.text || text == e.ja))
      return true;
  return false;
}

}  // namespace r9
