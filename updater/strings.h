// The string table: every text the program shows, by id. The Win32 resource script carries the
// same table; a test keeps the two equal.
#pragma once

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

struct StringEntry {
  int id;
  const char* symbol;
  const char* text;
};
// All entries, in id order.
extern const StringEntry kStringTable[27];

// The text of a string id, or an empty string for an unknown id.
std::string LoadString(int id);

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
