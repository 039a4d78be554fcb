// The run log's pieces that a whole program cannot show: the summary of a frame that did not
// carry the image's bytes, and a disk that hangs while an update runs.
#include "app/log/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/log/frame_summary.h"
#include "app/log/log_writer.h"
#include "firmware/image_set.h"
#include "platform/virtual_bus.h"
#include "protocol/frames.h"
#include "sim/r9_device.h"
#include "sim/sim_options.h"
#include "tests/updater/recording_view.h"
#include "updater/strings.h"

namespace r9 {
namespace {

std::vector<uint8_t> ImageBytes(uint32_t id, uint32_t offset, uint32_t n) {
  std::vector<uint8_t> bytes(n);
  EXPECT_EQ(LoadImageBytes(id, offset, n, bytes.data()), 0);
  return bytes;
}

// A Write-block's line says whether it carried the image's bytes at its address; one byte
// changed, or the right bytes at the wrong place, and it says not. A frame with a wrong CRC or
// one cut short is written whole.
TEST(FrameSummary, WriteBlockSaysWhetherItCarriedTheImage) {
  const uint32_t base = 0x66000;  // image 129, which ends at 0x166634: 0x167000 is in no image
  std::vector<uint8_t> good = ImageBytes(129, 4096, 4096);
  std::vector<uint8_t> tampered = good;
  tampered[1000] ^= 0x01;
  uint8_t frame[kSendBufferSize];
  struct Case {
    const char* what;
    const std::vector<uint8_t>* data;
    uint32_t address;
    std::string expected;  // the text after "out "
  };
  const Case cases[] = {
      {"the image's block", &good, base + 4096, "Write-block at 0x067000, 4096 bytes, CRC-32 "},
      {"one bit changed", &tampered, base + 4096, "Write-block at 0x067000, 4096 bytes, CRC-32 "},
      {"the right bytes one block off", &good, base + 8192, "Write-block at 0x068000, 4096 bytes, CRC-32 "},
      {"no image there", &good, 0x167000, "Write-block at 0x167000, 4096 bytes, CRC-32 "},
  };
  const char* endings[] = {": image 129's bytes", ": NOT image 129's bytes", ": NOT image 129's bytes",
                           ": outside the carried images"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const size_t n = BuildWriteBlock(frame, 0x3A, cases[i].data->data(), cases[i].address, cases[i].data->size());
    FrameDescriber describer;
    const std::string line = describer.Describe(true, frame, n);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", unsigned(CrcBlock(cases[i].data->data(), cases[i].data->size())));
    EXPECT_EQ(line, cases[i].expected + crc + endings[i]);
    EXPECT_LT(line.size(), 100u);
  }

  // Not parsed: written whole, in hex.
  const size_t n = BuildWriteBlock(frame, 0x3A, good.data(), base, good.size());
  FrameDescriber describer;
  const std::string cut = describer.Describe(true, frame, 600);
  EXPECT_EQ(cut, HexBytes(frame, 600).substr(1)) << "a piece of a frame";
  frame[n - 2] ^= 0x01;  // the CRC's last group
  const std::string badCrc = describer.Describe(true, frame, n);
  EXPECT_THAT(badCrc, testing::HasSubstr(" bad, the frame says "));
  EXPECT_THAT(badCrc, testing::EndsWith(HexBytes(frame, n)));
}

// A Read reply names the read it answers (the last Read request of its length) and whether
// the data is the image's there; a reply that answers no read in progress is told without.
TEST(FrameSummary, ReadReplyNamesTheReadItAnswers) {
  uint8_t request[kReadRequestLength];
  uint8_t reply[kSendBufferSize];
  const std::vector<uint8_t> stamp = ImageBytes(142, 307196, 4);
  const std::vector<uint8_t> erased(4, 0xFF);
  FrameDescriber describer;
  describer.Describe(true, request, BuildReadRequest(request, 0x3A, 0x4AFFC, 4));
  EXPECT_EQ(
      describer.Describe(false, reply, BuildReadReply(reply, 0x3A, stamp.data(), 4)),
      "Read reply, 4 bytes, CRC-32 " +
          [&] {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08X", unsigned(CrcBlock(stamp.data(), 4)));
            return std::string(crc);
          }() +
          " good, for the read at 0x04AFFC: image 142's bytes");
  EXPECT_EQ(describer.Describe(false, reply, BuildReadReply(reply, 0x3A, erased.data(), 4)),
            "Read reply, 4 bytes, CRC-32 00000000 good")
      << "a second reply answers no read";
  describer.Describe(true, request, BuildReadRequest(request, 0x3A, 0x4AFFC, 4));
  EXPECT_EQ(describer.Describe(false, reply, BuildReadReply(reply, 0x3A, erased.data(), 4)),
            "Read reply, 4 bytes, CRC-32 00000000 good, for the read at 0x04AFFC: NOT image 142's bytes");
  const size_t n = BuildReadReply(reply, 0x3A, erased.data(), 4, 0x12345678);
  EXPECT_EQ(describer.Describe(false, reply, n),
            "Read reply, 4 bytes, CRC-32 00000000 bad, the frame says 12345678:" + HexBytes(reply, n));
}

// A sink that keeps what it is given.
class MemorySink : public LogSink {
 public:
  explicit MemorySink(std::string* text) : text_(text) {}
  bool Write(const char* data, size_t size) override {
    text_->append(data, size);
    return true;
  }

 private:
  std::string* text_;
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line.substr(line.find(' ') + 1));  // no time
  return lines;
}

// A driver that hands a reply back in 6-byte pieces: the run log writes one line for the pieces
// the dispatcher joined (the trace keeps every piece), then the joined reply summarised. A
// piece that no joined message accounts for is written whole.
TEST(RunLogWriter, PiecesOfAJoinedMessageAreOneLine) {
  const std::vector<uint8_t> data = ImageBytes(142, 307196, 4);
  uint8_t request[kReadRequestLength], reply[64];
  const size_t r = BuildReadRequest(request, 0x3A, 0x4AFFC, 4);
  const size_t n = BuildReadReply(reply, 0x3A, data.data(), 4);
  const uint8_t stray[] = {0x12, 0x34};
  std::string summarised, traced;
  for (const bool summarise : {true, false}) {
    LogWriterOptions options;
    options.summarise = summarise;
    LogWriter writer(std::make_unique<MemorySink>(summarise ? &summarised : &traced), options);
    writer.Out(request, r);
    writer.OutResult(request, true);
    writer.In(stray, sizeof stray);
    for (size_t at = 0; at < n; at += 6) writer.In(reply + at, std::min<size_t>(6, n - at));
    writer.Joined(reply, n);
    writer.Close("outcome 0");
    ASSERT_TRUE(writer.WaitClosed(std::chrono::seconds(30)));
  }
  EXPECT_THAT(LinesOf(summarised), testing::ElementsAre(testing::StartsWith("out F0 7D 00 3A 60 30 "), "in 12 34",
                                                        "in 4 pieces of " + std::to_string(n) + " bytes, joined below",
                                                        testing::StartsWith("joined Read reply, 4 bytes, CRC-32 "),
                                                        testing::EndsWith(" outcome 0")));
  EXPECT_THAT(summarised, testing::HasSubstr("for the read at 0x04AFFC: image 142's bytes"));
  EXPECT_EQ(LinesOf(traced).size(), 1u + 1u + 4u + 1u + 1u) << traced;
}

// A log's file whose writes block until the test lets them go: a hung network home.
class HungDisk {
 public:
  class Sink : public LogSink {
   public:
    explicit Sink(HungDisk& disk) : disk_(disk) {}
    bool Write(const char* data, size_t size) override {
      std::unique_lock<std::mutex> lock(disk_.mutex_);
      disk_.blocked_ = true;
      disk_.changed_.notify_all();
      disk_.changed_.wait(lock, [&] { return disk_.released_; });
      disk_.text_.append(data, size);
      return true;
    }

   private:
    HungDisk& disk_;
  };

  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Hangs again from the next write on.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = false;
    blocked_ = false;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
  std::string text_;
};

// The disk hangs twice: each burst of lines dropped meanwhile is told once, where the lines are
// missing, with its own count.
TEST(RunLogWriter, EachBurstOfDroppedLinesIsToldWithItsOwnCount) {
  HungDisk disk;
  LogWriterOptions options;
  options.queueBytes = 4096;
  std::vector<uint64_t> bursts;
  {
    LogWriter writer(std::make_unique<HungDisk::Sink>(disk), options);
    struct ReleaseOnExit {
      HungDisk& disk;
      ~ReleaseOnExit() { disk.Release(); }
    } releaseOnExit{disk};
    const std::string line(100, 'x');
    for (int burst = 0; burst < 2; ++burst) {
      writer.Note("the disk hangs");
      ASSERT_TRUE(disk.WaitBlocked());
      const uint64_t before = writer.Dropped();
      for (int i = 0; i < 200; ++i) writer.Note(line);
      bursts.push_back(writer.Dropped() - before);
      ASSERT_GT(bursts.back(), 0u);
      disk.Release();
      ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(30)));
      writer.Note("the disk has caught up");  // the burst's line comes before it
      ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(30)));
      disk.Hold();
    }
    disk.Release();
    writer.Close();
    ASSERT_TRUE(writer.WaitClosed(std::chrono::seconds(30)));
  }
  std::vector<uint64_t> told;
  const std::regex dropped(R"(^# [0-9.]+ ([0-9]+) lines dropped \(the disk did not keep up\)$)");
  std::stringstream text(disk.Text());
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (std::regex_match(line, m, dropped)) told.push_back(std::stoull(m[1].str()));
  }
  EXPECT_EQ(told, bursts);
}

// A folder of its own under the temporary folder, removed with the test.
struct TempFolder {
  TempFolder()
      : path(std::filesystem::temp_directory_path() / ("r9-runlog-" + std::to_string(std::random_device()()))) {
    std::filesystem::create_directory(path);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Empty logs (a full disk, a crash before the header) count towards the 20 and go like the
// others; only the newest, whose writer may not have begun, stays. None is the failed run whose
// log is kept.
TEST(RunLogFolder, EmptyLogsArePrunedLikeOthers) {
  struct Log {
    std::string kind;
    std::string outcome;  // "": an empty file
  };
  struct Case {
    const char* what;
    std::vector<Log> logs;  // oldest first
    std::vector<size_t> removed;
    size_t kept = kRunLogsKept;
  };
  const Log empty{"version-check", ""}, checked{"version-check", "0 the version report was shown"};
  const auto many = [](size_t n, const Log& log) { return std::vector<Log>(n, log); };
  const auto join = [](std::vector<std::vector<Log>> parts) {
    std::vector<Log> all;
    for (const std::vector<Log>& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"21 empty logs, then a run", join({many(21, empty), {checked}}), {0, 1}},
      {"an empty log the newest, none to keep", {checked, empty}, {0}, 0},
      {"an empty log after a completed update, then a failed run",
       join({{{"execute", "0 Version update completed."}, empty, {"execute", "4 Please use the firmware update mode."}},
             many(18, checked)}),
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.logs.size(); ++i) {
      names.push_back(RunLogFileName(1600000000000000 + int64_t(i) * 1000000, 1, 100, c.logs[i].kind));
      std::ofstream file(folder.path / names.back(), std::ios::binary);
      if (!c.logs[i].outcome.empty()) file << "# R9 Updater run log\n# 1.000000 outcome " << c.logs[i].outcome << "\n";
    }
    RunLogLimits limits;
    limits.files = c.kept;
    EXPECT_EQ(PruneRunLogs(folder.path.string(), limits), c.removed.size());
    std::vector<size_t> gone;
    for (size_t i = 0; i < names.size(); ++i)
      if (!std::filesystem::exists(folder.path / names[i])) gone.push_back(i);
    EXPECT_EQ(gone, c.removed);
  }
}

// A log whose file takes no byte (a full disk) is told once, on the front-end's problem line,
// however many runs follow.
TEST(RunLog, ALogTheDiskRefusesIsToldOnce) {
  class FullDisk : public LogSink {
   public:
    bool Write(const char*, size_t) override { return false; }
  };
  TempFolder folder;
  RunLogSettings settings;
  settings.folder = folder.path.string();
  settings.createFile = [](const std::string&, std::string*) { return std::make_unique<FullDisk>(); };
  std::mutex mutex;
  std::vector<std::string> told;
  std::unique_ptr<VirtualMidiBus> bus = VirtualMidiBus::Create();
  DialogConfig config;
  config.midi = bus.get();
  test::RecordingView view;
  {
    RunRecorder recorder("test", settings, std::nullopt, [&](const std::string& problem) {
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(problem);
    });
    CR9UpdaterDlg dialog(view, config);
    for (int run = 0; run < 3; ++run) {
      recorder.Begin("version-check", dialog, -1, -1);
      recorder.End(2, "Can't open MIDI Out device.");
      ASSERT_TRUE(recorder.WaitForLogs(std::chrono::seconds(30)));
    }
    view.Close();
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), 1u) << testing::PrintToString(told);
  EXPECT_THAT(told[0], testing::StartsWith("no run log: nothing could be written into '" + settings.folder));
}

// The log's disk hangs from the run's first line until the update has ended and the window has
// closed: a line written on a MIDI thread or the worker would hold the update for as long, far
// past a block's wait. The update completes all the same, with not one block sent twice, the
// close waits for nothing, and once the disk is back the log holds how many lines it lost and
// the outcome.
TEST(RunLog, AHungDiskDelaysNoReplyNoSendNoClose) {
  HungDisk disk;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("r9-runlog-" + std::to_string(std::random_device()()));
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  RunLogSettings settings;
  settings.folder = folder.string();  // made ready, but the file is the hung disk's
  settings.createFile = [&](const std::string&, std::string*) { return std::make_unique<HungDisk::Sink>(disk); };

  std::unique_ptr<VirtualMidiBus> bus = VirtualMidiBus::Create();
  SimOptions options;
  std::string error;
  ASSERT_TRUE(ParseSimOptions("", &options, &error)) << error;
  R9Device device(options);
  ASSERT_TRUE(device.AttachToBus(*bus, "KORVEN R9"));
  Timings timings;  // a block's wait keeps its real second: a loaded machine sends no block twice
  timings.enterPauseMs = 1;
  DialogConfig config;
  config.timings = timings;
  config.midi = bus.get();
  test::RecordingView view;
  {
    RunRecorder recorder("test", settings, std::string(""));
    // Whatever fails below, the log's thread is let go before the disk goes.
    struct ReleaseOnExit {
      HungDisk& disk;
      ~ReleaseOnExit() { disk.Release(); }
    } releaseOnExit{disk};
    RunLogView logView(view, recorder);
    CR9UpdaterDlg dialog(logView, config);
    dialog.OnInitDialog();
    recorder.Observe(dialog);
    recorder.Begin("execute", dialog, 0, 0);
    dialog.OnExecute();
    ASSERT_TRUE(disk.WaitBlocked());
    ASSERT_TRUE(view.PumpUntil(dialog, [&] { return dialog.GetBusy() == 0 && !dialog.WorkerRunning(); }));
    dialog.JoinWorker();
    EXPECT_EQ(view.StatusLine(), LoadString(IDS_UPDATE_COMPLETED));
    EXPECT_TRUE(view.Boxes().empty());
    EXPECT_EQ(device.Counters().Of(HostFrameKind::kWriteBlock), 929u) << "no block waited out and sent again";
    EXPECT_TRUE(device.Violations().empty());

    // The window closes while the disk still hangs: nothing waits for it.
    view.Close();
    dialog.OnDestroy();
    recorder.WindowClosed(dialog);
    EXPECT_FALSE(recorder.WaitForLogs(std::chrono::milliseconds(0)));
    disk.Release();
    ASSERT_TRUE(recorder.WaitForLogs(std::chrono::seconds(30)));
  }
  std::filesystem::remove_all(folder);
  const std::string text = disk.Text();
  EXPECT_THAT(text, testing::StartsWith("# R9 Updater run log\n"));
  // The lines that did not fit while the disk hung are counted where they are missing, once.
  const size_t dropped = text.find(" lines dropped (the disk did not keep up)\n");
  ASSERT_NE(dropped, std::string::npos);
  EXPECT_EQ(text.find(" lines dropped", dropped + 1), std::string::npos);
  EXPECT_THAT(text, testing::EndsWith(" outcome 0 Version update completed.\n"));
}

}  // namespace
}  // namespace r9
