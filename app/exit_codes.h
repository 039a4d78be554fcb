// The console front-end's exit codes, and how a run's end maps to one: the console ends with it
// and every front-end's run log writes it with its meaning.
#pragma once

#include <cstdint>
#include <string>

#include "updater/r9_updater_dlg.h"

namespace r9 {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitUsage = 1,
  kExitPort = 2,           // a port could not be opened
  kExitTimeout = 3,        // the device did not answer in time
  kExitDevice = 4,         // the device was refused or is not in its update mode
  kExitTransfer = 5,       // the device reported a transfer error, or its flash differs
  kExitSilentFailure = 6,  // a failure the dialog reports with no message of its own
  kExitInstanceLimit = 7,  // twenty copies run already
  kExitLockFolder = 8,     // the folder of the instance locks cannot be made or is not private
};

// The code for an error box's text.
int ExitCodeForMessage(const std::string& text);

// What is known of a run once its worker has ended, the same for the console and the windows.
struct RunFacts {
  std::string kind;                                      // "execute", "version-check" or "verify"
  std::string lastError;                                 // the text of the run's last error box; "" when none was shown
  std::string lastStatus;                                // the status line at the end
  bool reportShown = false;                              // version-check: the version report was shown
  VerifyOutcome verifyOutcome = VerifyOutcome::kNotRun;  // verify
  bool verifyWhere = false;                              // verify: the image it ended in is known
  uint32_t verifyImage = 0;
  uint32_t verifyAddress = 0;
};

struct RunOutcome {
  int code = kExitSilentFailure;
  // What the code means for this run: the error box's text, the last status line, or a sentence
  // of ours.
  std::string meaning;
  // No box told the user: the console prints "Error: <meaning>" on stderr.
  bool untold = false;
};

RunOutcome OutcomeOf(const RunFacts& facts);

// Fills the verify's part of facts from the hub.
void TakeVerifyFacts(const CR9UpdaterDlg& hub, RunFacts* facts);

}  // namespace r9
