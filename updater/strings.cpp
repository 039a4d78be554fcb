#include "updater/strings.h"

#include <cstdio>

#include "firmware/firmware_version.h"

namespace r9 {

const StringEntry kStringTable[27] = {
    {101, "IDS_ABOUTBOX", "About KORVEN R9 Updater(&A)..."},
    {102, "IDS_TIMEOUT_1", "Time out error(1)"},
    {103, "IDS_TIMEOUT_2", "Time out error(2)"},
    {104, "IDS_TIMEOUT_3", "Time out error(3)"},
    {105, "IDS_ILLEGAL_DEVICE", "Illegal device connected."},
    {106, "IDS_USE_UPDATE_MODE", "Please use the firmware update mode."},
    {107, "IDS_TRANSFER_ERROR", "Transfer error occurred."},
    {108, "IDS_UPDATE_COMPLETED", "Version update completed."},
    {109, "IDS_IN_PROGRESS", "In Progress."},
    {110, "IDS_CANT_OPEN_MIDI_IN", "Can't open MIDI In device."},
    {111, "IDS_ERROR_CAPTION", "Error"},
    {112, "IDS_BLANK", " "},
    {113, "IDS_CANT_OPEN_MIDI_OUT", "Can't open MIDI Out device."},
    {114, "IDS_ERASING", "Erasing Flash memory."},
    {115, "IDS_DATA_TRANSMIT", "Data transmit  %d / %d "},
    {116, "IDS_ERASING_REGION", "Erasing Flash memory 0x%X size %d"},
    {117, "IDS_LOOKING_FOR_DEVICE", "Looking for the device."},
    {118, "IDS_ADVICE_NOT_FOUND",
     "Check that the device is switched on, that its cable is in and that its ports are selected, then try again."},
    {119, "IDS_ADVICE_STOPPED",
     "The device stopped answering: check the cable and the device's power, then run the update again."},
    {120, "IDS_ADVICE_UPDATE_MODE",
     "Switch the device off, start it in its firmware update mode as its manual describes, press Rescan Device, then "
     "Execute."},
    {121, "IDS_ADVICE_WRONG_DEVICE", "Select the KORVEN R9's ports in both lists, then try again."},
    {122, "IDS_ADVICE_PORTS",
     "Select the device's ports in both lists (Rescan Device reads them again), close other programs that use them, "
     "then try again."},
    {123, "IDS_ADVICE_REFUSED",
     "The device refused a step and stays in its update mode: run the update again; if this comes back, keep the run "
     "log for support."},
    {124, "IDS_ADVICE_FLASH_DIFFERS",
     "The flash still differs after two repairs: run the update again, and keep the run log for support."},
    {125, "IDS_ADVICE_UNREADABLE",
     "The device would not read its flash back: run the update again, and keep the run log for support."},
    {126, "IDS_ADVICE_FINISH_UNCONFIRMED",
     "The device did not confirm the finish; it may have finished and restarted: press Rescan Device, then Version "
     "Check."},
    {127, "IDS_ALREADY_UP_TO_DATE", "Already up to date."},
};

std::string LoadString(int id) {
  for (const StringEntry& e : kStringTable)
    if (e.id == id) return e.text;
  return {};
}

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
    default:
      return 0;
  }
}

bool IsAdviceText(const std::string& text) {
  for (const StringEntry& e : kStringTable)
    if (e.id >= IDS_ADVICE_NOT_FOUND && e.id <= IDS_ADVICE_FINISH_UNCONFIRMED && text == e.text) return true;
  return false;
}

const char* const kTitle = R9_FIRMWARE_VERSION_TEXT " Updater";
const char* const kTitleNumbered = R9_FIRMWARE_VERSION_TEXT " Updater (%d)";
const char* const kVersionCaption = "Version Information";
const char* const kAboutCaption = "About KORVEN R9 Updater";
const char* const kTooManyInstances = "It is forbidden to launch more than %d instance of this application.";

std::string WindowTitle(int instanceNumber) {
  if (instanceNumber == 1) return kTitle;
  char title[64];
  std::snprintf(title, sizeof title, kTitleNumbered, instanceNumber);
  return title;
}

const char* const kVerifyingFlash = "Verifying flash memory.";
const char* const kVerifyingFlashSampled = "Verifying flash memory (4 bytes of every block).";
const char* const kCheckingFlash = "Reading what the flash already holds.";
const char* const kImagesAlreadyHeld = "The device already held these images: nothing was erased or written.";
const char* const kFlashCheckedBySamples =
    "The flash was checked by samples: 4 bytes of every 4096-byte block (the device answers only short reads).";
std::string FlashCheckedBySamplesText(const std::string& seen) {
  std::string text = kFlashCheckedBySamples;
  if (!seen.empty()) text.insert(text.size() - 2, ": " + seen);
  return text;
}
const char* const kFlashNotReadBack = "The flash was not read back (--no-verify).";
const char* const kBootRewrittenUnderStamp =
    "BOOT differs from the carried image although its version stamp matches: the boot region is rewritten.";
std::string StampUnreadableText(const char* label) {
  return std::string("The ") + label + " version stamp could not be read.";
}
std::string RepairRoundText(int round, int rounds, int images) {
  char text[160];
  std::snprintf(text, sizeof text, "The read-back found %d image%s that differ%s: repair %d of %d writes %s again.",
                images, images == 1 ? "" : "s", images == 1 ? "s" : "", round, rounds, images == 1 ? "it" : "them");
  return text;
}

}  // namespace r9
