// The console front-end's pieces: the exit code of every error text, the plain-line progress
// log, the trace's order of lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/console_view.h"
#include "app/exit_codes.h"
#include "app/log/trace.h"
#include "updater/strings.h"

namespace r9 {
namespace {

std::string Slurp(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

// Every text an error box can show, with the code the console ends with.
TEST(ExitCodes, EveryErrorTextHasItsCode) {
  const std::pair<int, int> table[] = {
      {IDS_CANT_OPEN_MIDI_OUT, 2}, {IDS_CANT_OPEN_MIDI_IN, 2}, {IDS_TIMEOUT_1, 3},       {IDS_TIMEOUT_2, 3},
      {IDS_TIMEOUT_3, 3},          {IDS_ILLEGAL_DEVICE, 4},    {IDS_USE_UPDATE_MODE, 4}, {IDS_TRANSFER_ERROR, 5},
  };
  for (auto [id, code] : table) {
    SCOPED_TRACE(LoadString(id));
    ASSERT_FALSE(LoadString(id).empty());
    EXPECT_EQ(ExitCodeForMessage(LoadString(id)), code);
  }
  // Texts that are no failure of the device fall back to the code of a failure without a text.
  EXPECT_EQ(ExitCodeForMessage(LoadString(IDS_IN_PROGRESS)), 6);
  EXPECT_EQ(ExitCodeForMessage("something else"), 6);
}

// A log (no terminal) prints a line whenever the step changes, also when the status text stays
// the same: rows 1 and 2 both erase, and a missing "[2/12]" line would look like a skipped row.
TEST(ConsoleLog, ALineWheneverTheStepChanges) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ConsoleView view(out, out, out, false);
    view.SetStepCounter("1/12");
    view.SetProgressRange(10);
    view.SetStatusLine("Erasing Flash memory.");
    view.SetStepCounter("2/12");
    view.SetProgressRange(10);
    view.SetStatusLine("Erasing Flash memory.");
    view.SetStatusLine("Erasing Flash memory.");  // the same step and text: nothing new
    view.SetStepCounter("3/12");
    view.SetProgressRange(8192);
    view.SetStatusLine("Data transmit  0 / 8192 ");
    view.SetStatusLine("Data transmit  4096 / 8192 ");  // the same stage: counted in tenths
  }
  EXPECT_EQ(Slurp(out),
            "[1/12] Erasing Flash memory.\n[2/12] Erasing Flash memory.\n[3/12] Data transmit  0 / 8192 \n");
  std::fclose(out);
}

WorkerEvent Event(WorkerEventKind kind, uint32_t address = 0, uint32_t size = 0, uint32_t done = 0,
                  uint32_t total = 0) {
  WorkerEvent e;
  e.kind = kind;
  e.address = address;
  e.size = size;
  e.done = done;
  e.total = total;
  return e;
}

// The worker's story in a view: a plan, an erase, a refused block sent again, a long wait.
// Every look at the clock finds it 100 ms later.
void TellAnUpdate(ConsoleView& view) {
  auto now = std::make_shared<int64_t>(0);
  view.SetClock([now] { return *now += 100; });
  view.OnWorkerEvent(Event(WorkerEventKind::kRunBegins));
  view.SetStepCounter("0/12");
  view.OnWorkerEvent(Event(WorkerEventKind::kWaiting, 0, 0, 5000, 30000));
  WorkerEvent plan = Event(WorkerEventKind::kPlanned);
  plan.erase = 0x2000;
  plan.write = 0x2000;
  view.OnWorkerEvent(plan);
  view.SetStepCounter("1/12");
  view.SetProgressRange(10);
  view.SetStatusLine("Erasing Flash memory.");
  view.OnWorkerEvent(Event(WorkerEventKind::kEraseBegin, 0x4B000, 0x2000));
  view.OnWorkerEvent(Event(WorkerEventKind::kEraseEnd, 0x4B000, 0x2000));
  view.SetStepCounter("3/12");
  view.SetProgressRange(8192);
  view.OnWorkerEvent(Event(WorkerEventKind::kWriteBegin, 0x4B000, 0x2000));
  view.SetStatusLine("Data transmit  0 / 8192 ");
  view.OnWorkerEvent(Event(WorkerEventKind::kBlockResent, 0x4B000, 0x1000, 2, 32));
  view.SetProgressPos(4096);
  view.OnWorkerEvent(Event(WorkerEventKind::kWritten, 0x4B000, 0x1000));
  view.SetProgressPos(8192);
  view.OnWorkerEvent(Event(WorkerEventKind::kWritten, 0x4B000, 0x1000));
}

// Piped, the waits and resends are lines of their own, and every line has one shape: the step,
// the whole update's share (with the time left once an erase and a block have been timed), the
// step's text.
TEST(ConsoleLog, WaitsResendsAndTheWholeUpdate) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ConsoleView view(out, out, out, false);
    TellAnUpdate(view);
  }
  const std::string text = Slurp(out);
  std::fclose(out);
  EXPECT_THAT(text, testing::StartsWith("[0/12] still waiting for the device (5 s of 30 s)\n"
                                        "[1/12] 0% of the update  Erasing Flash memory.\n"));
  EXPECT_THAT(text, testing::HasSubstr("\n[3/12] 0% of the update  block 0x04B000 sent again (2/32)\n"));
  EXPECT_THAT(text, testing::HasSubstr("\n[3/12] 66% of the update, about 0:01 left  Data transmit  4096 / 8192 \n"));
  // Every look at the clock was 100 ms later: all is done, nothing left.
  EXPECT_THAT(text, testing::EndsWith("\n[3/12] 100% of the update, about 0:00 left  Data transmit  8192 / 8192 \n"));
}

// In a terminal the whole update stands on the one progress line, cut to the terminal's width;
// a wait or a resend is a line above it, in the same shape.
TEST(ConsoleLive, TheProgressLineCarriesTheWholeUpdate) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ConsoleView view(out, out, out, true);
    view.SetColumns(60);
    TellAnUpdate(view);
    view.Finish();
  }
  const std::string text = Slurp(out);
  std::fclose(out);
  EXPECT_THAT(text, testing::HasSubstr("\r\033[K[0/12] still waiting for the device (5 s of 30 s)\n"));
  EXPECT_THAT(text, testing::HasSubstr("\r\033[K[3/12] 0% of the update  block 0x04B000 sent again (2/32)\n"));
  EXPECT_THAT(text, testing::HasSubstr("\r\033[K[1/12] 0% of the update  Erasing"));
  // Every drawing of the line fits the 60 columns.
  size_t at = 0;
  while ((at = text.find("\033[K", at)) != std::string::npos) {
    at += 3;
    const size_t end = text.find_first_of("\r\n", at);
    EXPECT_LT((end == std::string::npos ? text.size() : end) - at, 60u) << text.substr(at, 80);
  }
  EXPECT_THAT(text, testing::EndsWith("\r\033[K[3/12] 100% of the update, about 0:00 left  Data transmit  \n"));
}

// An erase's waits are told as the erase, against what this run's erases took so far, until it
// has lasted well past that; a stretch without any line brings the line again; after an error
// box the advice is a line of its own under it, with the run log's path.
TEST(ConsoleLog, EraseWaitsQuietStretchesAndTheAdvice) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  {
    ConsoleView view(out, out, err, false);
    int64_t now = 0;
    view.SetClock([&now] { return now; });
    view.SetLogPath("/logs/run.log");
    view.EnableControl(Control::MidiInList, false);  // a command runs
    view.OnWorkerEvent(Event(WorkerEventKind::kRunBegins));
    WorkerEvent plan = Event(WorkerEventKind::kPlanned);
    plan.erase = 0x11000;
    plan.write = 0x1000;
    view.OnWorkerEvent(plan);
    view.SetStepCounter("1/12");
    view.OnWorkerEvent(Event(WorkerEventKind::kEraseBegin, 0x170000, 0x1000));
    now = 1000;  // 1 s for 4 KiB
    view.OnWorkerEvent(Event(WorkerEventKind::kEraseEnd, 0x170000, 0x1000));
    view.OnWorkerEvent(Event(WorkerEventKind::kWriteBegin, 0x170000, 0x1000));
    now = 2000;
    view.OnWorkerEvent(Event(WorkerEventKind::kWritten, 0x170000, 0x1000));
    view.SetStepCounter("2/12");
    view.SetStatusLine("Erasing Flash memory.");
    view.OnWorkerEvent(Event(WorkerEventKind::kEraseBegin, 0x4B000, 0x10000));  // 16 s expected
    now = 6000;
    view.OnWorkerEvent(Event(WorkerEventKind::kWaiting, 0, 0, 4000, 60000));
    now = 10400;
    view.Tick();  // 4.4 s without a line: nothing yet
    now = 10500;
    view.Tick();
    now = 30000;
    view.OnWorkerEvent(Event(WorkerEventKind::kWaiting, 0, 0, 28000, 60000));  // past 16 s + 8 s
    view.ShowMessageBox("Error", "Time out error(3)", BoxIcon::Stop);
    view.SetStatusLine(LoadString(AdviceFor(IDS_TIMEOUT_3)));
    EXPECT_TRUE(view.Advised());
  }
  EXPECT_EQ(Slurp(out),
            "[1/12] 11% of the update, about 0:16 left\n"
            "[2/12] 11% of the update, about 0:16 left  Erasing Flash memory.\n"
            "[2/12] 33% of the update, about 0:12 left  erasing image 133's region: 4 s so far, about 16 s expected\n"
            "[2/12] 58% of the update, about 0:08 left  erasing image 133's region: 8 s so far, about 16 s expected\n"
            "[2/12] 97% of the update, about 0:01 left  still waiting for the device (28 s of 60 s)\n");
  EXPECT_EQ(Slurp(err), "Error: Time out error(3)\n" + LoadString(IDS_ADVICE_STOPPED) + " Run log: /logs/run.log\n");
  std::fclose(out);
  std::fclose(err);
}

std::vector<std::string> TraceLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Drop the time stamp: "<seconds> <rest>".
    const size_t blank = line.find(' ');
    lines.push_back(line[0] == '#' || blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}

// An out line is written once the frame has gone out; a frame that did not gets a comment in
// its place, and an answer that came in meanwhile stays behind it.
TEST(TraceFile, OutLinesOnlyForFramesThatWentOut) {
  char path[] = "/tmp/r9-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const uint8_t a[] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};
  const uint8_t b[] = {0xF0, 0x7D, 0x00, 0x3A, 0x01, 0xF7};
  const uint8_t reply[] = {0xF0, 0x7D, 0x00, 0x3A, 0x00, 0x00, 0xF7};
  {
    Trace trace;
    ASSERT_TRUE(trace.Open(path));
    trace.Out(a, sizeof a);
    trace.In(reply, sizeof reply);  // came in before the port said the frame was out
    trace.Sync();
    EXPECT_EQ(TraceLines(path).size(), 1u) << "held behind the frame still on its way";
    trace.OutResult(a, true);
    trace.Out(b, sizeof b);
    trace.OutResult(b, false);
    trace.Out(a, sizeof a);  // cut off by the end of the program
  }
  EXPECT_THAT(TraceLines(path),
              testing::ElementsAre("# r9-updater-cli trace", "out F0 7E 00 06 01 F7", "in F0 7D 00 3A 00 00 F7",
                                   testing::StartsWith("# not sent: "), testing::StartsWith("# not sent: ")));
  const std::vector<std::string> lines = TraceLines(path);
  EXPECT_THAT(lines[3], testing::EndsWith("out F0 7D 00 3A 01 F7"));
  std::remove(path);
}

}  // namespace
}  // namespace r9
