// What the worker tells the view besides the controls: the status text while the device is
// looked for, the notices of a long wait, the frames sent again and the update's work.
#include <gtest/gtest.h>

#include "firmware/image_set.h"
#include "tests/updater/dialog_fixture.h"
#include "updater/strings.h"

namespace r9::test {
namespace {

const char kLooking[] = "Looking for the device.";

using Command = void (CR9UpdaterDlg::*)();

class WorkerEventsTest : public DialogFixture {};

// Every command that identifies the device says so on the status line until the Identity Reply
// comes; a device that stays silent keeps the text until the time-out's box has told, then it goes.
TEST_F(WorkerEventsTest, LookingForTheDeviceUntilItAnswersOrTheTimeOutIsTold) {
  const std::pair<const char*, Command> commands[] = {
      {"execute", &CR9UpdaterDlg::OnExecute},
      {"version-check", &CR9UpdaterDlg::OnVersionCheck},
      {"verify", &CR9UpdaterDlg::OnVerify},
  };
  for (auto [name, command] : commands) {
    SCOPED_TRACE(name);
    Start("boot=same,system=same,preset=same,submcu=same");
    RunToEnd(command);
    const std::vector<std::string> lines = view.StatusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kLooking);
    EXPECT_EQ(lines[1], "") << "cleared when the Identity Reply comes";
    Close();

    Start("silent-after=1");
    view.HoldBoxes(true);
    (dialog.get()->*command)();
    ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return view.BoxCount() == 1; }));
    EXPECT_EQ(view.StatusLine(), kLooking) << "still there while the box is up";
    view.ReleaseBoxes();
    ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return Idle(); }));
    dialog->JoinWorker();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Time out error(1)"});
    // Once the box is closed, the status line says what to do next.
    EXPECT_EQ(view.StatusLines(), (std::vector<std::string>{kLooking, LoadString(IDS_ADVICE_NOT_FOUND)}));
    EXPECT_TRUE(AllFiveEnabled());
    Close();
  }
}

// A wait that lasts is told at every notice interval, with how long it has lasted and its bound.
TEST_F(WorkerEventsTest, ALongWaitIsToldAtEveryNotice) {
  Timings timings = FastTimings();
  timings.waitNoticeMs = 300;
  timings.identifyWaitMs = 3000;
  Start("silent-after=1", timings);
  VersionCheck();
  const std::vector<WorkerEvent> waits = view.Events(WorkerEventKind::kWaiting);
  // 300, 600, ... 2700 ms into the 3000 ms wait (a loaded machine may wake too late for the last
  // ones, never early).
  ASSERT_GE(waits.size(), 2u);
  ASSERT_LE(waits.size(), 9u);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].done, 300 * (i + 1));
    EXPECT_EQ(waits[i].total, 3000u);
  }
}

// A block or an erase sent again after a refusal or a time-out is told, with its address and
// which send of how many it is; a block that got no answer is told before the fence that asks
// the device whether it still answers.
TEST_F(WorkerEventsTest, EveryFrameSentAgainIsTold) {
  struct Case {
    const char* options;
    WorkerEventKind kind;
    uint32_t address;
    std::vector<uint32_t> sends;
    uint32_t of;
  };
  // With the BOOT stamp in place the first erases are rows 1 and 2, the first write row 3's.
  const Case cases[] = {
      {"boot=same,fault=error@write:3", WorkerEventKind::kBlockResent, 0x4B000 + 2 * 4096, {2}, 32},
      {"boot=same,fault=drop@write:3", WorkerEventKind::kBlockResent, 0x4B000 + 2 * 4096, {2}, 32},
      {"boot=same,fault=error@write:2-4", WorkerEventKind::kBlockResent, 0x4B000 + 4096, {2, 3, 4}, 32},
      {"boot=same,fault=error@erase:2-3", WorkerEventKind::kEraseResent, 0x4B000, {2, 3}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Start(c.options);
    Execute();
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    const WorkerEventKind other =
        c.kind == WorkerEventKind::kBlockResent ? WorkerEventKind::kEraseResent : WorkerEventKind::kBlockResent;
    EXPECT_TRUE(view.Events(other).empty());
    const std::vector<WorkerEvent> resent = view.Events(c.kind);
    ASSERT_EQ(resent.size(), c.sends.size());
    for (size_t i = 0; i < resent.size(); ++i) {
      EXPECT_EQ(resent[i].address, c.address);
      EXPECT_EQ(resent[i].done, c.sends[i]);
      EXPECT_EQ(resent[i].total, c.of);
    }
    const std::vector<WorkerEvent> unanswered = view.Events(WorkerEventKind::kNoAnswer);
    if (std::string(c.options).find("drop@") != std::string::npos) {
      ASSERT_EQ(unanswered.size(), 1u);
      EXPECT_EQ(unanswered[0].address, c.address);
      EXPECT_EQ(unanswered[0].done, 2u);
      EXPECT_EQ(unanswered[0].total, 32u);
    } else {
      EXPECT_TRUE(unanswered.empty());
    }
    Close();
  }
}

// The plan's work is what the update then does: every erase, every byte acknowledged, every
// byte read back; BOOT's rows only when they run, the read-back only when it runs and of what
// the check before the erase has not proven.
TEST_F(WorkerEventsTest, ThePlannedWorkIsTheWorkDone) {
  struct Case {
    const char* options;
    bool verify;
  };
  for (const Case& c : {Case{"boot=same", true}, Case{"boot=erased", true}, Case{"boot=erased", false}}) {
    SCOPED_TRACE(std::string(c.options) + (c.verify ? "" : " --no-verify"));
    Start(c.options);
    dialog->SetVerifyAfterUpdate(c.verify);
    Execute();
    ASSERT_EQ(view.StatusLine(), "Version update completed.");
    const bool boot = std::string(c.options) == "boot=erased";
    uint32_t erase = 0, write = 0, all = 0;  // the read-back reads every image, BOOT too
    for (const UpdateStep& step : UpdatePlan) {
      FirmwareImage image;
      const uint32_t bytes = step.kind != kStepWrite ? 0
                             : step.size             ? step.size
                                                     : (FindFirmwareImage(step.resourceId, &image), image.size);
      all += bytes;
      if (step.address == 0 && !boot) continue;
      if (step.kind == kStepErase) erase += step.size;
      write += bytes;
    }
    const std::vector<WorkerEvent> planned = view.Events(WorkerEventKind::kPlanned);
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].erase, erase);
    EXPECT_EQ(planned[0].write, write);
    // BOOT held is left as it is and, its check's reads being its proof, not read again.
    EXPECT_EQ(planned[0].read, c.verify ? all - (boot ? 0u : 307200u) : 0u);

    uint32_t erased = 0, written = 0;
    for (const WorkerEvent& e : view.Events(WorkerEventKind::kEraseBegin)) erased += e.size;
    for (const WorkerEvent& e : view.Events(WorkerEventKind::kWritten)) written += e.size;
    EXPECT_EQ(erased, erase);
    EXPECT_EQ(view.Events(WorkerEventKind::kEraseEnd).size(), view.Events(WorkerEventKind::kEraseBegin).size());
    EXPECT_EQ(written, write);
    const std::vector<WorkerEvent> reads = view.Events(WorkerEventKind::kRead);
    ASSERT_EQ(reads.empty(), !c.verify);
    if (c.verify) {
      EXPECT_EQ(reads.back().done, planned[0].read);
    }
    Close();
  }
}

}  // namespace
}  // namespace r9::test
