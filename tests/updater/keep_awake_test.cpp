// The computer is kept awake from the device's update mode until the update's outcome is told,
// on the worker's thread, whatever the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/backend_log.h"
#include "tests/updater/dialog_fixture.h"

namespace r9::test {
namespace {

// Records the state of the run at the moment the fake sleep inhibitor is acquired and at the
// moment it is released, so that tests can check when the keep-awake span begins and ends.
class KeepAwakeTest : public DialogFixture {
 protected:
  // What the run looked like when the inhibitor was called.
  struct Seen {
    bool inUpdateMode = false;
    uint32_t writes = 0;
    uint32_t finishes = 0;
    size_t boxes = 0;
    std::string status;
  };
  // Reads the device's mode, the device's write and finish frame counts, the view's box count and
  // its status line.
  Seen Look() {
    return {device->InUpdateMode(), FramesOf(HostFrameKind::kWriteBlock), FramesOf(HostFrameKind::kFinishUpdate),
            view.BoxCount(), view.StatusLine()};
  }
  // Call this after Start, because Look reads the device that Start creates. The callbacks run on
  // whatever thread calls the inhibitor.
  void Record() {
    inhibitor.onAcquire = [this] { atAcquire = Look(); };
    inhibitor.onRelease = [this] { atRelease = Look(); };
  }
  Seen atAcquire, atRelease;
};

TEST_F(KeepAwakeTest, FromTheUpdateModeToACompletedUpdate) {
  Start();
  Record();
  Execute();
  ASSERT_EQ(view.StatusLine(), "Version update completed.");
  EXPECT_EQ(inhibitor.acquired, 1);
  EXPECT_EQ(inhibitor.released, 1);
  EXPECT_EQ(inhibitor.acquireThread, inhibitor.releaseThread);
  // The test thread only pumps the view, so a different thread id shows that the worker made the
  // call.
  EXPECT_NE(inhibitor.acquireThread, std::this_thread::get_id()) << "not on the worker";
  EXPECT_TRUE(atAcquire.inUpdateMode);
  EXPECT_EQ(atAcquire.writes, 0u);
  EXPECT_EQ(atRelease.writes, FramesOf(HostFrameKind::kWriteBlock));
  EXPECT_EQ(atRelease.finishes, 1u);
  EXPECT_EQ(atRelease.status, "Version update completed.");
}

// An error box may wait all night for the user: the computer may sleep before it shows.
TEST_F(KeepAwakeTest, ReleasedBeforeTheErrorBox) {
  // The device stays silent on the first finish frame, so the update ends in an error box.
  // HoldBoxes keeps that box pending, which lets the test see that the release came before it.
  Start("fault=silent@finish:1,boot=same");
  Record();
  view.HoldBoxes(true);
  dialog->OnExecute();
  ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return view.BoxCount() == 1; }));
  EXPECT_EQ(inhibitor.acquired, 1);
  EXPECT_EQ(inhibitor.released, 1) << "held while the box waits";
  EXPECT_EQ(atRelease.finishes, 1u);
  EXPECT_EQ(atRelease.boxes, 0u);
  view.ReleaseBoxes();
  ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return Idle(); }));
  dialog->JoinWorker();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Transfer error occurred."});
  EXPECT_EQ(inhibitor.released, 1);
  EXPECT_EQ(inhibitor.acquireThread, inhibitor.releaseThread);
}

// Each of these options makes the run fail before update mode. Reset after Start clears any counts
// left from setup.
TEST_F(KeepAwakeTest, NotBeforeTheDeviceHasEnteredItsUpdateMode) {
  for (const char* options : {"mode=normal", "silent-after=1", "silent-after=2"}) {
    SCOPED_TRACE(options);
    Start(options);
    inhibitor.Reset();
    Execute();
    EXPECT_EQ(view.Boxes().size(), 1u);
    EXPECT_EQ(inhibitor.acquired, 0);
    EXPECT_EQ(inhibitor.released, 0);
    Close();
  }
}

// With a one-minute block wait and no answer to the first write, the worker stays in its wait.
// Only closing and destroying the dialog ends the run and releases the inhibitor.
TEST_F(KeepAwakeTest, HeldWhileWritingAndReleasedWhenTheWindowCloses) {
  Timings slow = FastTimings();
  slow.blockWaitMs = 60000;
  Start("fault=silent@write:1", slow);
  dialog->OnExecute();
  ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return FramesOf(HostFrameKind::kWriteBlock) >= 1; }));
  EXPECT_EQ(inhibitor.acquired, 1);
  EXPECT_EQ(inhibitor.released, 0);
  view.Close();
  dialog->OnDestroy();
  dialog.reset();  // joins the worker
  EXPECT_EQ(inhibitor.released, 1);
  EXPECT_EQ(inhibitor.acquireThread, inhibitor.releaseThread);
}

// A problem string makes the inhibitor report failure. The failure goes to the log with a "sleep:
// " prefix, and the update still completes and releases.
TEST_F(KeepAwakeTest, AnInhibitorThatCannotIsOneLineInTheLogAndTheUpdateGoesOn) {
  Start();
  inhibitor.problem = "no logind to ask";
  Execute();
  EXPECT_TRUE(view.Boxes().empty());
  EXPECT_EQ(view.StatusLine(), "Version update completed.");
  EXPECT_THAT(BackendMessages(), testing::Contains("sleep: no logind to ask"));
  EXPECT_EQ(inhibitor.released, 1);
}

}  // namespace
}  // namespace r9::test
