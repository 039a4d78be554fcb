/*
 * Turns what is known of a finished run into an exit code and a sentence saying what it means.
 * OutcomeOf looks first at the last error box, whose text ExitCodeForMessage matches against the
 * loaded resource strings. Without one, it decides by the run's kind: the final status line,
 * whether a report was shown, or the verify outcome. For verify runs, TakeVerifyFacts must fill
 * the facts from the hub before OutcomeOf reads them.
 */
#include "app/exit_codes.h"

#include <cstdio>

#include "updater/strings.h"

namespace r9 {

int ExitCodeForMessage(const std::string& text) {
  const std::pair<int, int> codes[] = {
      {IDS_CANT_OPEN_MIDI_OUT, kExitPort}, {IDS_CANT_OPEN_MIDI_IN, kExitPort},  {IDS_TIMEOUT_1, kExitTimeout},
      {IDS_TIMEOUT_2, kExitTimeout},       {IDS_TIMEOUT_3, kExitTimeout},       {IDS_ILLEGAL_DEVICE, kExitDevice},
      {IDS_USE_UPDATE_MODE, kExitDevice},  {IDS_TRANSFER_ERROR, kExitTransfer},
  };
  // Each table entry is tried in order and the first equal string gives the code; any other text,
  // including an empty one, falls through to kExitSilentFailure.
  for (auto [id, code] : codes)
    if (text == LoadString(id)) return code;
  return kExitSilentFailure;
}

RunOutcome OutcomeOf(const RunFacts& facts) {
  // An error box always decides the code; its own text becomes the meaning, and untold stays false
  // because the user has already read it.
  if (!facts.lastError.empty()) return {ExitCodeForMessage(facts.lastError), facts.lastError, false};
  const auto untold = [](int code, std::string meaning) { return RunOutcome{code, std::move(meaning), true}; };
  if (facts.kind == "execute") {
    if (facts.lastStatus == LoadString(IDS_UPDATE_COMPLETED)) return {kExitSuccess, facts.lastStatus, false};
    // A time-out, a refusal or a reply that failed its CRC: all that is known is that no stamp came.
    return untold(kExitSilentFailure, "the BOOT version stamp could not be read; nothing was written.");
  }
  if (facts.kind == "version-check") {
    if (facts.reportShown) return {kExitSuccess, "the version report was shown", false};
    return untold(kExitSilentFailure, "a version stamp could not be read from the device; no report.");
  }
  std::string where;
  // The location suffix is added only when the verify recorded an image; for example, image 3 at
  // 0x1234 gives " (image 3 at 0x001234)".
  if (facts.verifyWhere) {
    char text[64];
    std::snprintf(text, sizeof text, " (image %u at 0x%06X)", unsigned(facts.verifyImage),
                  unsigned(facts.verifyAddress));
    where = text;
  }
  switch (facts.verifyOutcome) {
    case VerifyOutcome::kMatch:
      return {kExitSuccess, "the flash equals the carried images", false};
    case VerifyOutcome::kDiffers:
      return untold(kExitTransfer, "the device's flash differs from the carried images.");
    case VerifyOutcome::kTimeout:
      return untold(kExitTimeout, "the device did not answer a Read request in time" + where + ".");
    case VerifyOutcome::kUnreadable:
      // As execute ends for the same event: "Transfer error occurred.".
      return untold(kExitTransfer, "the device refused to read its flash back, even 4 bytes at a time" + where + ".");
    // kNotRun, and any outcome not listed above, lands here.
    default:
      return untold(kExitSilentFailure, "the verify did not run to its end.");
  }
}

void TakeVerifyFacts(const CR9UpdaterDlg& hub, RunFacts* facts) {
  facts->verifyOutcome = hub.GetVerifyOutcome();
  const std::vector<VerifyImageResult> results = hub.GetVerifyResults();
  facts->verifyWhere = !results.empty();
  if (facts->verifyWhere) {
    // The last result is the image the verify had reached when it ended.
    facts->verifyImage = results.back().resourceId;
    facts->verifyAddress = results.back().address;
  }
}

}  // namespace r9
