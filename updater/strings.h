// The string table: every text the program shows, by id, in English and in Japanese (the rows
// are in strings.inc). The Win32 resource script carries the same table in both languages; a
// test keeps them equal.
//
// The hub, the run logs and the exit codes work with the English texts; the front-ends show
// them in the user's language (Localize), so a run log reads the same whatever the language.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace r9 {

enum StringId : int {
  IDS_ABOUTBOX = 101,
  IDS_TIMEOUT_1 = 102,
  IDS_TIMEOUT_2 = 103,
  IDS_TIMEOUT_3 = 104,
  IDS_ILLEGAL_DEVICE = 105,
  IDS_USE_UPDATE_MODE = 106,
  IDS_TRANSFER_ERROR = 107,
  IDS_UPDATE_COMPLETED = 108,
  IDS_IN_PROGRESS = 109,
  IDS_CANT_OPEN_MIDI_IN = 110,
  IDS_ERROR_CAPTION = 111,
  IDS_BLANK = 112,
  IDS_CANT_OPEN_MIDI_OUT = 113,
  IDS_ERASING = 114,
  IDS_DATA_TRANSMIT = 115,
  IDS_ERASING_REGION = 116,
  // Ours: the status line while the Identity Request's answer is awaited.
  IDS_LOOKING_FOR_DEVICE = 117,
  // Ours: the status line after an error box closes, what to do next.
  IDS_ADVICE_NOT_FOUND = 118,
  IDS_ADVICE_STOPPED = 119,
  IDS_ADVICE_UPDATE_MODE = 120,
  IDS_ADVICE_WRONG_DEVICE = 121,
  IDS_ADVICE_PORTS = 122,
  IDS_ADVICE_REFUSED = 123,
  IDS_ADVICE_FLASH_DIFFERS = 124,
  IDS_ADVICE_UNREADABLE = 125,
  IDS_ADVICE_FINISH_UNCONFIRMED = 126,
  // Ours: a step of the plan whose region already holds its image.
  IDS_ALREADY_UP_TO_DATE = 127,
};

// Texts of ours, beside the resource script's string table.
enum TextId : int {
  kFirstTextId = 1000,
#define R9_STRING(id, symbol, en, ja)
#define R9_TEXT(symbol, en, ja) symbol,
#include "updater/strings.inc"
#undef R9_STRING
#undef R9_TEXT
  kTextIdEnd
};

struct StringEntry {
  int id;
  const char* symbol;
  const char* text;  // English
  const char* ja;    // Japanese
};
// The resource script's strings, in id order.
extern const StringEntry kStringTable[27];
// Texts of ours, in TextId order (from kFirstTextId + 1).
extern const StringEntry kOwnTexts[kTextIdEnd - kFirstTextId - 1];

enum class Language { English, Japanese };

// The language the front-ends show; English until a front-end sets it, once, at its start.
void SetLanguage(Language language);
Language CurrentLanguage();
// "en" or "ja" (as --lang and the page's ?lang= take them); nothing for another name.
std::optional<Language> LanguageFromName(const std::string& name);
// A POSIX locale name or a language tag ("ja_JP.UTF-8", "ja", "ja-JP", "en_US"): Japanese for
// the Japanese ones; nothing for an empty name, "C" and "POSIX" (they name no language).
std::optional<Language> LanguageFromLocale(const std::string& locale);
const char* LanguageName(Language language);  // "en" or "ja"

// The English text of a string id or TextId, or an empty string for an unknown id.
std::string LoadString(int id);
// The text of a string id or TextId in a language (the current one by default).
std::string UiText(int id, Language language);
std::string UiText(int id);
// A text the hub composed in English (a table's text, or one of its formats filled in), in the
// current language; any other text (a title, a port name, the version report) as it is.
std::string Localize(const std::string& english, Language language);
std::string Localize(const std::string& english);
// A format of the table with its %d, %X and %s replaced by the values, in order.
std::string FillIn(const std::string& format, std::initializer_list<std::string> values);

// The advice that follows an error box of this text id, 0 for none (an "In Progress." box: the
// running command goes on and keeps the status line).
int AdviceFor(int errorId);
// The text is one of the advice texts.
bool IsAdviceText(const std::string& text);

// Window titles (one per instance number), the version report's caption, the About texts.
extern const char* const kTitle;          // instance 1; also the About box's title line
extern const char* const kTitleNumbered;  // "%d" for instances 2 to 20
extern const char* const kVersionCaption;
extern const char* const kAboutCaption;
extern const char* const kTooManyInstances;  // "%d" for the limit
std::string WindowTitle(int instanceNumber);

// Status lines of ours, beside the string table: the read-back of an update and of a verify.
extern const char* const kVerifyingFlash;
extern const char* const kVerifyingFlashSampled;
// The status line while an update reads what the flash holds before its first erase, and the
// line after an update that found every image in place and wrote nothing.
extern const char* const kCheckingFlash;
extern const char* const kImagesAlreadyHeld;
// Lines of ours after an update that did not read every byte back, and when the read-back finds
// a BOOT region that differs under a matching stamp.
extern const char* const kFlashCheckedBySamples;
extern const char* const kFlashNotReadBack;
// The line after a sampled check, with what the device was seen to do ("it refused two reads of
// 256 bytes") inside its parenthesis.
std::string FlashCheckedBySamplesText(const std::string& seen);
extern const char* const kBootRewrittenUnderStamp;
// A text of ours for the status line: a version check ended because the stamp under this label
// (SYSTEM, BOOT or SUBMCU) could not be read. The check shows no box for it, so without this
// line a failed check looks like a click that was lost.
std::string StampUnreadableText(const char* label);
// A line of ours before a repair round: "The read-back found 2 images that differ: repair 1 of 2
// writes them again." The progress then goes back by the work the repair adds.
std::string RepairRoundText(int round, int rounds, int images);

}  // namespace r9
