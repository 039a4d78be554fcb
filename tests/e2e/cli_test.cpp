// End-to-end tests of r9-updater-cli: the built program, run as a user would run it, against
// its built-in simulated device.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets a runtime folder of its own, so the instance numbers it claims are its own.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/r9-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtimeDir_ = dir;
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + runtimeDir_ + "'").c_str());
  }

  struct Result {
    int code = -1;
    std::string out;
    std::string err;
  };

  // Starts the program with its stdout and stderr going to files; returns the pid.
  // env: variables to set for the program (an empty value unsets it).
  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string out = runtimeDir_ + "/" + tag + ".out", err = runtimeDir_ + "/" + tag + ".err";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
      // The run logs go into the test's own folder, never into the home of whoever runs it.
      setenv("XDG_STATE_HOME", (runtimeDir_ + "/state").c_str(), 1);
      setenv("HOME", (runtimeDir_ + "/home").c_str(), 1);
      for (const auto& [name, value] : env) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = open("/dev/null", O_RDONLY);
      dup2(o, 1);
      dup2(e, 2);
      dup2(n, 0);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(R9_CLI_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(R9_CLI_PATH, argv.data());
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }

  Result Finish(pid_t pid, const std::string& tag) {
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(runtimeDir_ + "/" + tag + ".out");
    r.err = Slurp(runtimeDir_ + "/" + tag + ".err");
    return r;
  }

  Result Run(const std::vector<std::string>& args) { return Finish(Spawn(args, "run"), "run"); }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string Path(const std::string& name) { return runtimeDir_ + "/" + name; }

  std::string runtimeDir_;
  std::vector<pid_t> children_;  // not yet waited for; killed when the test ends
};

// One trace line: "<seconds with six decimals> <out|in> XX XX ...". Checked by hand: a regular
// expression over a 14,000-character line runs the library's matcher out of stack.
struct TraceLine {
  double seconds = 0;
  std::string direction;
  std::string hex;  // " XX XX ..."
};

bool ParseTraceLine(const std::string& line, TraceLine* t) {
  const size_t dot = line.find('.');
  const size_t blank = line.find(' ');
  if (dot == std::string::npos || dot == 0 || blank != dot + 7) return false;
  for (size_t i = 0; i < blank; ++i)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  t->seconds = std::stod(line.substr(0, blank));
  const size_t second = line.find(' ', blank + 1);
  if (second == std::string::npos) return false;
  t->direction = line.substr(blank + 1, second - blank - 1);
  if (t->direction != "out" && t->direction != "in") return false;
  t->hex = line.substr(second);
  if (t->hex.empty() || t->hex.size() % 3 != 0) return false;
  for (size_t i = 0; i < t->hex.size(); i += 3)
    if (t->hex[i] != ' ' || !std::isxdigit(static_cast<unsigned char>(t->hex[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(t->hex[i + 2])) || std::islower(t->hex[i + 1]) ||
        std::islower(t->hex[i + 2]))
      return false;
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// A fault-free update's trace is the update's own traffic, then (unless --no-verify) the read-back:
// Read requests and their replies only, between the last Acknowledge and Finish-update.
TEST_F(Cli, WholeUpdateWithTrace) {
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "execute" : "execute --no-verify");
    std::vector<std::string> args = {"execute", "--simulate", "--trace", Path("trace.txt")};
    if (!verify) args.push_back("--no-verify");
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, testing::HasSubstr("Version update completed."));
    // The read-back is a stage of its own in the progress lines.
    EXPECT_EQ(r.out.find(" left  Verifying flash memory.\n") != std::string::npos, verify) << r.out;
    // Every line of the plan has one shape: the step, the whole update's share (with the time
    // left once an erase and a block have been timed), the step's text; it ends at 100%.
    std::vector<std::string> whole;
    for (const std::string& line : Lines(r.out))
      if (line.find(" of the update") != std::string::npos) whole.push_back(line);
    ASSERT_GE(whole.size(), 10u) << r.out;
    for (const std::string& line : whole)
      EXPECT_THAT(line, testing::MatchesRegex(
                            "\\[[0-9]+/12\\] [0-9]+% of the update(, about [0-9]+:[0-9][0-9] left)?(  [^ ].*)?"));
    EXPECT_THAT(whole.back(), testing::MatchesRegex(
                                  "\\[12/12\\] 100% of the update, about 0:0[0-9] left  Version update completed\\."));
    EXPECT_THAT(Lines(r.out).back(), testing::StartsWith("Run log: ")) << "where the run's record went";

    const std::vector<std::string> lines = Lines(Slurp(Path("trace.txt")));
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(lines[0], "# r9-updater-cli trace");
    double last = 0;
    std::vector<std::pair<std::string, std::string>> frames;  // direction, first five bytes
    for (size_t i = 1; i < lines.size(); ++i) {
      // What a MIDI library said (no JACK server, say) is a comment line of its own.
      if (lines[i].rfind("# ", 0) == 0) continue;
      TraceLine t;
      ASSERT_TRUE(ParseTraceLine(lines[i], &t)) << "line " << i + 1 << ": " << lines[i].substr(0, 80);
      EXPECT_GE(t.seconds, last);
      last = t.seconds;
      frames.emplace_back(t.direction, t.hex.substr(0, 15));
    }
    EXPECT_EQ(lines.back(), "# sim: 0 protocol violations");
    // Identity Request, Identity Reply, Enter-update, its Status, the first read (the BOOT
    // stamp's, or by default the first region's), its reply, ...
    ASSERT_GE(frames.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> opening = {
        {"out", " F0 7E 00 06 01"}, {"in", " F0 7E 00 06 02"},  {"out", " F0 7D 00 3A 01"},
        {"in", " F0 7D 00 3A 00"},  {"out", " F0 7D 00 3A 60"}, {"in", " F0 7D 00 3A 60"}};
    EXPECT_EQ(std::vector(frames.begin(), frames.begin() + 6), opening);
    size_t writes = 0, acks = 0, erases = 0, reads = 0, readsBeforeErase = 0, lastAck = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& [direction, head] = frames[i];
      writes += direction == "out" && head == " F0 7D 00 3A 02";
      acks += direction == "in" && head == " F0 7D 00 3A 02";
      erases += direction == "out" && head == " F0 7D 00 3A 0A";
      reads += direction == "out" && head == " F0 7D 00 3A 60";
      if (erases == 0) readsBeforeErase = reads;
      if (direction == "in" && head == " F0 7D 00 3A 02") lastAck = i;
    }
    EXPECT_EQ(writes, 929u);
    EXPECT_EQ(acks, 929u);
    EXPECT_EQ(erases, 6u);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], (std::pair<std::string, std::string>{"out", " F0 7D 00 3A 04"}));
    EXPECT_EQ(frames.back().first, "in");
    // After the last Acknowledge: the read-back's requests and replies, then Finish-update.
    for (size_t i = lastAck + 1; i < frames.size() - 2; ++i) EXPECT_EQ(frames[i].second, " F0 7D 00 3A 60") << i;
    if (verify) {
      // A device that holds nothing differs in each region's first read.
      EXPECT_EQ(readsBeforeErase, 6u) << "one read a region";
      EXPECT_GT(reads, 6u + 3802676u / 7153u);
      EXPECT_EQ(frames.size() - 2 - (lastAck + 1), 2 * (reads - readsBeforeErase));
    } else {
      EXPECT_EQ(reads, 1u) << "the BOOT stamp only";
      EXPECT_EQ(lastAck + 3, frames.size());
    }
  }
}

// Seconds and bytes of every SysEx line of a trace.
std::vector<TraceLine> TraceOf(const std::string& text) {
  std::vector<TraceLine> lines;
  for (const std::string& line : Lines(text)) {
    TraceLine t;
    if (!line.empty() && line[0] != '#' && ParseTraceLine(line, &t)) lines.push_back(t);
  }
  return lines;
}

// The device gets 500 ms after it has entered its update mode before the BOOT read, with the
// real pauses of the program.
TEST_F(Cli, PauseAfterEnteringTheUpdateMode) {
  const Result r = Run({"execute", "--simulate=boot=same", "--trace", Path("trace.txt")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<TraceLine> t = TraceOf(Slurp(Path("trace.txt")));
  ASSERT_GE(t.size(), 5u);
  ASSERT_EQ(t[2].hex.substr(0, 15), " F0 7D 00 3A 01");  // Enter-update
  ASSERT_EQ(t[3].hex.substr(0, 15), " F0 7D 00 3A 00");  // its Status
  ASSERT_EQ(t[4].hex.substr(0, 15), " F0 7D 00 3A 60");  // the BOOT read
  EXPECT_GE(t[4].seconds - t[3].seconds, 0.5);
  EXPECT_LT(t[4].seconds - t[3].seconds, 1.5);
}

// A refused block is sent again, the same bytes, 100 ms after the refusal.
TEST_F(Cli, PauseBeforeABlockIsSentAgain) {
  const Result r = Run({"execute", "--simulate=boot=same,fault=error@write:3", "--trace", Path("trace.txt")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<TraceLine> t = TraceOf(Slurp(Path("trace.txt")));
  std::vector<size_t> writes;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].direction == "out" && t[i].hex.substr(0, 15) == " F0 7D 00 3A 02") writes.push_back(i);
  ASSERT_GE(writes.size(), 4u);
  const size_t third = writes[2], again = writes[3];
  EXPECT_EQ(t[third].hex, t[again].hex) << "the same block again";
  ASSERT_EQ(again, third + 2);
  EXPECT_EQ(t[third + 1].hex, " F0 7D 00 3A 00 0E F7") << "the refusal";
  EXPECT_THAT(r.out, testing::HasSubstr("  block 0x04D000 sent again (2/32)\n"));
  EXPECT_GE(t[again].seconds - t[third + 1].seconds, 0.1);
  EXPECT_LT(t[again].seconds - t[third + 1].seconds, 1.0);
  // An acknowledged block is followed by the next one without a pause. One gap may take longer on
  // a loaded machine; the typical one shows a pause after every acknowledgement.
  std::vector<double> gaps;
  for (size_t i = 1; i < writes.size(); ++i)
    if (writes[i] == writes[i - 1] + 2 && t[writes[i] - 1].hex == " F0 7D 00 3A 02 F7")
      gaps.push_back(t[writes[i]].seconds - t[writes[i] - 1].seconds);
  ASSERT_GT(gaps.size(), 800u);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 0.05) << "the median gap between an acknowledgement and the next block";
}

// verify reads the flash back: 0 on the device an update left, 5 once the flash kept in a
// file was changed between the runs, with the image and address named; nothing is written.
TEST_F(Cli, VerifyFindsATamperedFlash) {
  const std::string flash = Path("device.flash");
  const std::string sim = "--simulate=flash=" + flash;
  ASSERT_EQ(Run({"execute", sim}).code, 0);
  Result r = Run({"verify", sim, "--trace", Path("trace.txt")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("image 129 at 0x066000: ok\n"));
  for (const TraceLine& t : TraceOf(Slurp(Path("trace.txt")))) {
    if (t.direction != "out") continue;
    const std::string kind = t.hex.substr(0, 15);
    EXPECT_TRUE(kind == " F0 7E 00 06 01" || kind == " F0 7D 00 3A 60") << "only Identity and Read requests";
  }
  {
    std::fstream file(flash, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0x1CC000 + 2 * 4096 + 10);
    file.put('\x5A');
  }
  r = Run({"verify", sim, "--read-size", "7153"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("image 136 at 0x1CC000: first difference at 0x1CE00A, 1 block differs\n"));
  EXPECT_THAT(r.out, testing::HasSubstr("image 129 at 0x066000: ok\n"));
  EXPECT_EQ(Run({"verify", sim, "--read-size", "255"}).code, 1);
  EXPECT_EQ(Run({"version-check", sim, "--verify"}).code, 1);
  EXPECT_EQ(Run({"version-check", sim, "--no-verify"}).code, 1);
  EXPECT_EQ(Run({"execute", sim, "--verify", "--no-verify"}).code, 1);
  EXPECT_EQ(Run({"verify", sim, "--full"}).code, 1);
}

// flash= takes a new file or a flash image: any other file is refused at the start and left
// byte for byte as it was, as is a path whose folder cannot take the file.
TEST_F(Cli, FlashFileThatIsNoFlashIsRefusedAndLeftAsItWas) {
  const std::string notes = Path("notes.md");
  const std::string text = "# notes\nnot a flash\n";
  std::ofstream(notes) << text;
  for (const std::string& flash : {notes, runtimeDir_, Path("missing/flash.bin")}) {
    SCOPED_TRACE(flash);
    const Result r = Run({"version-check", "--simulate=flash=" + flash});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, testing::HasSubstr("flash=" + flash));
    EXPECT_EQ(r.out, "") << "nothing ran";
  }
  EXPECT_EQ(Slurp(notes), text);
}

// Where the instance locks live must be a private folder; when it cannot be, the user is told
// why (not that twenty copies run).
TEST_F(Cli, UnusableLockFolder) {
  const std::string tmp = Path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::string folder = tmp + "/r9-updater-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const Result r = Finish(Spawn({"list", "--simulate"}, "lock", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp}}), "lock");
  EXPECT_EQ(r.code, 8);
  EXPECT_THAT(r.err, testing::HasSubstr("is not a private folder"));
  EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("20 instance")));
}

TEST_F(Cli, ExitCodesNameTheFailure) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
    std::string advice = "Run log: ";  // the last line: what to do next and the run log's path
  };
  const std::string wrongDevice = "Select the KORVEN R9's ports in both lists, then try again. Run log: ";
  const std::string updateMode =
      "Switch the device off, start it in its firmware update mode as its manual describes, press Rescan Device, "
      "then Execute. Run log: ";
  const std::string stopped =
      "The device stopped answering: check the cable and the device's power, then run the update again. Run log: ";
  const Case cases[] = {
      {{"execute", "--simulate=identity=3A000600"}, 4, "Error: Illegal device connected.\n", wrongDevice},
      {{"execute", "--simulate=mode=normal"}, 4, "Error: Please use the firmware update mode.\n", updateMode},
      {{"execute", "--simulate=fault=error@erase:1-7"},
       5,
       "Error: Transfer error occurred.\n",
       "The device refused a step and stays in its update mode: run the update again; if this comes back, keep the "
       "run log for support. Run log: "},
      // The answer to Finish-update lost: the specified text, and what it may mean.
      {{"execute", "--simulate=boot=same,fault=drop@finish:1"},
       5,
       "Error: Transfer error occurred.\n",
       "The device did not confirm the finish; it may have finished and restarted: press Rescan Device, then Version "
       "Check. Run log: "},
      {{"execute", "--full", "--simulate=fault=corrupt@read:1"},
       6,
       "Error: the BOOT version stamp could not be read; nothing was written.\n"},
      {{"execute", "--full", "--simulate=fault=error@read:1,scope=read"},
       6,
       "Error: the BOOT version stamp could not be read; nothing was written.\n"},
      {{"version-check", "--simulate=fault=corrupt@read:1"}, 6, ""},
      // A device that falls silent during the read-back: a time-out, for execute and verify alike.
      {{"execute", "--simulate=silent-after=1000"}, 3, "Error: Time out error(2)\n", stopped},
      {{"verify", "--simulate=silent-after=10"}, 3, ""},
      {{"version-check"},
       2,
       "No MIDI IN and no MIDI OUT port was preselected: this is copy 1: it looks for 'USB \xE3\x82\xAA\xE3\x83\xBC"
       "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA \xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9', 'USB Audio "
       "Device' or 'KORVEN R9'; --in and --out choose another port.\nError: Can't open MIDI Out device.\n",
       "Select the device's ports in both lists (Rescan Device reads them again), close other programs that use them, "
       "then try again. Run log: "},
      {{"execute", "--simulate", "--in", "7"}, 1, ""},
      {{"frobnicate"}, 1, ""},
      {{"execute", "--simulate=colour=blue"}, 1, ""},
      {{}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 1) {
      EXPECT_NE(r.err, "") << "every failure says something";
      continue;
    }
    // The error, then one line with what to do next and where the run log is.
    const size_t last = r.err.rfind('\n', r.err.size() - 2) + 1;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.substr(0, last), c.err);
    }
    EXPECT_THAT(r.err.substr(last), testing::StartsWith(c.advice));
    EXPECT_THAT(r.err, testing::EndsWith(".log\n"));
  }
}

// A version check whose read fails shows no report; the status text names the stamp.
TEST_F(Cli, FailedVersionCheckNamesTheStamp) {
  const Result r = Run({"version-check", "--simulate=boot=same,fault=corrupt@read:3"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, "Looking for the device.\nThe BOOT version stamp could not be read.\n");
  EXPECT_THAT(r.err, testing::StartsWith("Error: a version stamp could not be read from the device; no report.\n"
                                         "Run log: "));
}

// Silence at the identification: the 30-second wait of the real program runs out, told at
// once and every 4 s.
TEST_F(Cli, SilentDeviceTimesOut) {
  const Result r = Run({"execute", "--simulate=silent-after=1"});
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.err, testing::StartsWith("Error: Time out error(1)\nCheck that the device is switched on, that its "
                                         "cable is in and that its ports are selected, then try again. Run log: "));
  EXPECT_EQ(r.out,
            "[0/12] Looking for the device.\n"
            "[0/12] still waiting for the device (4 s of 30 s)\n[0/12] still waiting for the device (8 s of 30 s)\n"
            "[0/12] still waiting for the device (12 s of 30 s)\n[0/12] still waiting for the device (16 s of 30 s)\n"
            "[0/12] still waiting for the device (20 s of 30 s)\n[0/12] still waiting for the device (24 s of 30 s)\n"
            "[0/12] still waiting for the device (28 s of 30 s)\n");
}

// The console's lines as a user watching them sees them: stdout and stderr in one pipe, each
// line with the moment it came.
struct TimedLine {
  double seconds = 0;
  std::string text;
};

std::vector<TimedLine> RunWatched(const std::vector<std::string>& args, const std::string& runtimeDir, int* code) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    setenv("XDG_STATE_HOME", (runtimeDir + "/state").c_str(), 1);
    setenv("HOME", (runtimeDir + "/home").c_str(), 1);
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    const int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    std::vector<char*> argv = {const_cast<char*>(R9_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(R9_CLI_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  const auto start = std::chrono::steady_clock::now();
  std::vector<TimedLine> lines;
  std::string partial;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    partial.append(buffer, size_t(n));
    for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
      lines.push_back({at, partial.substr(0, end)});
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return lines;
}

// Every wait is told: no stretch of more than 5 s without a line, over a fault-free update at the
// device's realistic speed (its erases take up to 23 s) and over a device that stops answering
// in the middle of an image (its 32 tries, each a block and a fence that get no answer). The
// silent device's waits are the updater's own, in real time; the fault-free update runs at
// scale=1, so that the lines' times are the device's own. A failure ends with what to do next
// and the run log's path; a success with the path.
TEST_F(Cli, NoStretchWithoutALine) {
  struct Case {
    std::string simulate;
    int code;
    std::string last;
  } cases[] = {
      {"--simulate=boot=same,scale=1", 0, "Run log: "},
      {"--simulate=boot=same,silent-after=400,scale=0.25", 3,
       "The device stopped answering: check the cable and the device's power, then run the update again. Run log: "},
  };
  std::vector<TimedLine> lines[2];
  int codes[2] = {-1, -1};
  // Side by side, as copies 1 and 2 (each simulated device names its ports for its copy).
  std::thread second([&] { lines[1] = RunWatched({"execute", cases[1].simulate}, runtimeDir_, &codes[1]); });
  lines[0] = RunWatched({"execute", cases[0].simulate}, runtimeDir_, &codes[0]);
  second.join();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(cases[c].simulate);
    std::string all;
    for (const TimedLine& l : lines[c]) all += std::to_string(l.seconds) + " " + l.text + "\n";
    ASSERT_EQ(codes[c], cases[c].code) << all;
    ASSERT_GE(lines[c].size(), 2u) << all;
    double worst = 0;
    for (size_t i = 1; i < lines[c].size(); ++i) worst = std::max(worst, lines[c][i].seconds - lines[c][i - 1].seconds);
    EXPECT_LE(worst, 5.0) << all;
    EXPECT_THAT(lines[c].back().text, testing::StartsWith(cases[c].last)) << all;
    EXPECT_THAT(lines[c].back().text, testing::EndsWith(".log")) << all;
    if (c == 1) {
      // Each try after the silence has a line of its own.
      EXPECT_THAT(all, testing::HasSubstr("no answer from the device: asking again (2/32)\n"));
      EXPECT_THAT(all, testing::HasSubstr("no answer from the device: asking again (31/32)\n"));
      EXPECT_EQ(lines[c][lines[c].size() - 2].text, "Error: Time out error(2)") << all;
    } else {
      EXPECT_THAT(all, testing::ContainsRegex("erasing image 136's region: [0-9]+ s so far, about [0-9]+ s expected"));
      EXPECT_THAT(all, testing::Not(testing::HasSubstr("still waiting"))) << "erases that last as expected";
    }
  }
}

TEST_F(Cli, VersionReport) {
  const Result r = Run({"version-check", "--simulate=boot=same,system=old,preset=same,submcu=same"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The report, then where the run's log went.
  EXPECT_THAT(r.out,
              testing::StartsWith("Looking for the device.\nSYSTEM:\t\t1.09 -> 1.10\nPRESET:\t\t1.00\nBOOT:\t\t1.00\n"
                                  "SUBMCU:\t\t1.02\nRun log: "));
  EXPECT_THAT(r.out, testing::EndsWith("-version-check.log\n"));
}

TEST_F(Cli, PortsByIndexAndByName) {
  const Result list = Run({"list", "--simulate"});
  ASSERT_EQ(list.code, 0);
  // The preselected simulated port: "* <index>  sim   KORVEN R9" (the backend, then the name).
  std::string index;
  for (const std::string& line : Lines(list.out))
    if (line.size() > 2 && line[0] == '*' && line.size() > 2 + 17 &&
        line.substr(line.size() - 17) == "  sim   KORVEN R9")
      index = line.substr(2, line.size() - 19);
  ASSERT_FALSE(index.empty()) << list.out;
  ASSERT_EQ(index.find_first_not_of("0123456789"), std::string::npos) << index;
  EXPECT_THAT(list.out, testing::HasSubstr("MIDI IN\n"));
  EXPECT_THAT(list.out, testing::HasSubstr("MIDI OUT\n"));

  EXPECT_EQ(Run({"version-check", "--simulate=boot=same", "--in", index, "--out", "KORVEN R9"}).code, 0);
  EXPECT_EQ(Run({"version-check", "--simulate=boot=same", "--in", "KORVEN R9", "--out", index}).code, 0);
  EXPECT_EQ(Run({"version-check", "--simulate", "--out", "KORVEN"}).code, 1);
}

TEST_F(Cli, BackendsLimitTheLists) {
  // Only the built-in simulated device: one port in each list, marked with its backend.
  const Result sim = Run({"list", "--simulate", "--backend", "sim"});
  ASSERT_EQ(sim.code, 0) << sim.err;
  EXPECT_EQ(sim.out, "MIDI IN\n* 0  sim   KORVEN R9\nMIDI OUT\n* 0  sim   KORVEN R9\n");
  // A list of backends, or the option repeated, names them all; a name not built in is refused.
  EXPECT_EQ(Run({"list", "--simulate", "--backend=sim,sim"}).out, sim.out);
  EXPECT_EQ(Run({"list", "--simulate", "--backend", "sim", "--backend", "sim"}).out, sim.out);
  const Result bogus = Run({"list", "--backend", "sim,bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_THAT(bogus.err, testing::HasSubstr("--backend: unknown backend 'bogus'"));
  EXPECT_EQ(Run({"list", "--backend"}).code, 1);
  EXPECT_EQ(Run({"list", "--backend", "sim,"}).code, 1);
}

// Beside a running copy this one is copy 2 and looks for "KORVEN R9 (2)": a device port named
// "KORVEN R9" is listed but not preselected, and the user is told why and what to do.
TEST_F(Cli, SecondCopyIsToldWhichNamesItLooksFor) {
  const pid_t holder = Spawn({"execute", "--simulate=fault=silent@erase:1", "--trace", Path("holder.trace")}, "holder");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Slurp(Path("holder.trace")).find("out F0 7D 00 3A 0A") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string note =
      "No MIDI IN and no MIDI OUT port was preselected: this is copy 2: it looks for 'USB \xE3\x82\xAA\xE3\x83\xBC"
      "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA \xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9 (2)', 'USB Audio "
      "Device (2)' or 'KORVEN R9 (2)'; --in and --out choose another port.\n";
  const std::string sim = "--simulate=name=KORVEN R9,boot=same";
  Result r = Run({"list", sim});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, testing::HasSubstr("  0  sim   KORVEN R9\n"));
  EXPECT_EQ(r.err, note);
  r = Run({"version-check", sim});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, testing::StartsWith(note + "Error: Can't open MIDI Out device.\nSelect the device's ports"));
  r = Run({"version-check", sim, "--in", "KORVEN R9", "--out", "KORVEN R9"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  kill(holder, SIGINT);
  EXPECT_EQ(Finish(holder, "holder").code, 130);
}

TEST_F(Cli, InstanceLimit) {
  // Twenty copies that hold their numbers while they wait for an erase that never ends.
  // Each holder's trace shows the Erase frame once it runs, so once it holds its number.
  std::vector<pid_t> holders;
  for (int i = 0; i < 20; ++i)
    holders.push_back(
        Spawn({"execute", "--simulate=fault=silent@erase:1", "--trace", Path("holder" + std::to_string(i) + ".trace")},
              "holder" + std::to_string(i)));
  auto allErasing = [&] {
    for (int i = 0; i < 20; ++i)
      if (Slurp(Path("holder" + std::to_string(i) + ".trace")).find("out F0 7D 00 3A 0A") == std::string::npos)
        return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!allErasing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(allErasing());
  const Result r = Run({"list", "--simulate"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, "It is forbidden to launch more than 20 instance of this application.\n");

  // A number comes free when its holder ends, however it ends.
  kill(holders[4], SIGKILL);
  Finish(holders[4], "holder4");
  EXPECT_EQ(Run({"list", "--simulate"}).code, 0);

  for (size_t i = 0; i < holders.size(); ++i) {
    if (i == 4) continue;
    kill(holders[i], SIGINT);
    const Result h = Finish(holders[i], "holder" + std::to_string(i));
    EXPECT_EQ(h.code, 130) << h.err;
  }
}

// Ctrl-C while the device erases: the worker wakes as when the window closes, the program
// ends with 130 and leaves the terminal tidy.
TEST_F(Cli, InterruptDuringErase) {
  const pid_t pid = Spawn({"execute", "--simulate=fault=silent@erase:1", "--trace", Path("trace.txt")}, "int");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Slurp(Path("trace.txt")).find("out F0 7D 00 3A 0A") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(Slurp(Path("trace.txt")).find("out F0 7D 00 3A 0A"), std::string::npos);
  kill(pid, SIGINT);
  const Result r = Finish(pid, "int");
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "Interrupted.\n");
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("completed")));
}

TEST_F(Cli, Help) {
  const Result r = Run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, testing::HasSubstr("usage: r9-updater-cli"));
}

}  // namespace

// --- Run logs ---------------------------------------------------------------------------------

// The run logs in a folder, by name (oldest first).
std::vector<std::string> LogsIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Direction and frame of each frame line ("out F0 7E ..." or "out Write-block at ..."), without
// the time (a log's clock starts with its run).
std::vector<std::string> FramesOf(const std::string& text) {
  std::vector<std::string> frames;
  for (const std::string& line : Lines(text)) {
    const size_t blank = line.find(' ');
    if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
    const std::string rest = line.substr(blank + 1);
    if (rest.rfind("out ", 0) == 0 || rest.rfind("in ", 0) == 0) frames.push_back(rest);
  }
  return frames;
}

// The current time in UTC, as a run log's name begins.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  return stamp;
}

// A failed update leaves a log in $XDG_STATE_HOME that names the error and holds the frames of
// --trace up to it (the Read reply summarised), the box after the last of them and the exit code
// last. Its name begins with the start in UTC, whatever the time zone (here 14 hours east), so
// that the names sort in the order of the runs.
TEST_F(Cli, FailedUpdateLeavesARunLog) {
  const std::string state = Path("state"), folder = state + "/r9-updater/logs";
  const std::string before = UtcStamp();
  const Result r = Finish(Spawn({"execute", "--simulate=fault=error@erase:1-7", "--trace", Path("trace.txt")}, "run",
                                {{"XDG_STATE_HOME", state}, {"TZ", "<+14>-14"}}),
                          "run");
  const std::string after = UtcStamp();
  ASSERT_EQ(r.code, 5) << r.err;
  const std::vector<std::string> logs = LogsIn(folder);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(r.err,
            "Error: Transfer error occurred.\nThe device refused a step and stays in its update mode: run the "
            "update again; if this comes back, keep the run log for support. Run log: " +
                folder + "/" + logs[0] + "\n");
  EXPECT_THAT(logs[0], testing::MatchesRegex("[0-9]{8}T[0-9]{6}\\.[0-9]{6}Z-i1-p[0-9]+-execute\\.log"));
  EXPECT_GE(logs[0].substr(0, 15), before);
  EXPECT_LE(logs[0].substr(0, 15), after);

  const std::string text = Slurp(folder + "/" + logs[0]);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "# R9 Updater run log");
  for (const char* header :
       {"# program r9-updater-cli ", "# firmware KORVEN R9 System v1.10", "# run execute, instance 1, process ",
        "# started ", "# backends", "# MIDI IN ", "# MIDI OUT ", "# simulated device \"fault=error@erase:1-7\""})
    EXPECT_THAT(lines, testing::Contains(testing::StartsWith(header)));
  EXPECT_THAT(text, testing::HasSubstr("(sim)"));
  // A MIDI library's complaints about a missing JACK server are one line, not twenty.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("Cannot connect to server")));

  // The frames are the trace's, in the trace's format, but for the Read replies (here those of
  // the check before the first erase, over a flash that holds nothing yet).
  const std::vector<std::string> frames = FramesOf(text), traced = FramesOf(Slurp(Path("trace.txt")));
  ASSERT_GE(frames.size(), 6u);
  ASSERT_EQ(frames.size(), traced.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].rfind("in Read reply, ", 0) == 0)
      EXPECT_THAT(traced[i], testing::StartsWith("in F0 7D 00 3A 60 04 ")) << i;
    else
      EXPECT_EQ(frames[i], traced[i]) << i;
  }
  EXPECT_THAT(frames, testing::Contains("in Read reply, 4096 bytes, CRC-32 0EAB98F5 good, for the read at 0x170000: "
                                        "NOT image 139's bytes"));

  // What the user saw, with times, after the last frame: the error box; the outcome last.
  size_t lastFrame = 0, box = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    TraceLine t;
    if (ParseTraceLine(lines[i], &t)) lastFrame = i;
    if (lines[i].find(" box Error: Transfer error occurred.") != std::string::npos) box = i;
  }
  EXPECT_THAT(lines, testing::Contains(testing::MatchesRegex("# [0-9]+\\.[0-9]{6} status Erasing Flash memory\\.")));
  ASSERT_GT(box, lastFrame);
  EXPECT_THAT(lines.back(), testing::MatchesRegex("# [0-9]+\\.[0-9]{6} outcome 5 Transfer error occurred\\."));
}

// A fault-free update's log is small enough to mail: every Write-block one line that says it
// carried the image's bytes, every Read reply of the read-back one line that says the flash held
// them. The folder is this user's only (0700), and so is the log (0600); a folder that an earlier
// version left 0755 is tightened, one the user named keeps its mode.
TEST_F(Cli, FaultFreeUpdateLogIsSmallAndPrivate) {
  const std::string logs = Path("state/r9-updater/logs");
  ASSERT_EQ(
      std::system(("mkdir -p '" + logs + "' && chmod 755 '" + Path("state/r9-updater") + "' '" + logs + "'").c_str()),
      0);
  const Result r = Run({"execute", "--simulate"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> names = LogsIn(logs);
  ASSERT_EQ(names.size(), 1u);
  const std::string path = logs + "/" + names[0];
  struct stat file = {}, folder = {}, own = {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  ASSERT_EQ(stat(logs.c_str(), &folder), 0);
  ASSERT_EQ(stat(Path("state/r9-updater").c_str(), &own), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(own.st_mode & 0777, 0700u);
  EXPECT_LT(file.st_size, 1000000);

  size_t writes = 0, reads = 0;
  bool erased = false;  // the reads before the first erase find a flash that holds nothing yet
  for (const std::string& frame : FramesOf(Slurp(path))) {
    erased |= frame.rfind("out F0 7D 00 3A 0A ", 0) == 0;
    if (frame.rfind("out Write-block at ", 0) == 0) {
      ++writes;
      EXPECT_THAT(frame, testing::MatchesRegex("out Write-block at 0x[0-9A-F]{6}, [0-9]+ bytes, CRC-32 [0-9A-F]{8}: "
                                               "image [0-9]+'s bytes"));
    }
    if (frame.rfind("in Read reply, ", 0) == 0 && erased) {
      ++reads;
      EXPECT_THAT(frame, testing::EndsWith("'s bytes"));
      EXPECT_THAT(frame, testing::Not(testing::HasSubstr("NOT")));
    }
  }
  EXPECT_EQ(writes, 929u);
  EXPECT_GT(reads, 3802676u / 7153u);

  // --log DIR: the folder stays as the user made it; the log is still private.
  ASSERT_EQ(mkdir(Path("mine").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("mine").c_str(), 0755), 0);
  ASSERT_EQ(Run({"version-check", "--simulate=boot=same", "--log", Path("mine")}).code, 0);
  ASSERT_EQ(stat(Path("mine").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  const std::vector<std::string> mine = LogsIn(Path("mine"));
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(stat((Path("mine") + "/" + mine[0]).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

// "Version update completed." promises less after a sampled check or none: the line after it,
// and the run's log, say so. A full read-back adds no line; a device that already held the
// images, which got no erase and no write, is told as one.
TEST_F(Cli, TheEndSaysHowTheFlashWasChecked) {
  const std::string held = "--simulate=flash=" + Path("held.bin");
  ASSERT_EQ(Run({"execute", held, "--no-log"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"execute", held}, "The device already held these images: nothing was erased or written."},
      {{"execute", "--simulate=boot=same,max-read=4"},
       "The flash was checked by samples: 4 bytes of every 4096-byte block (the device answers only short reads: it "
       "refused two reads of 256 bytes)."},
      {{"execute", "--simulate=boot=same", "--no-verify"}, "The flash was not read back (--no-verify)."},
      {{"execute", "--simulate=boot=same"}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string state = Path("state" + std::to_string(++n)), folder = state + "/r9-updater/logs";
    const Result r = Finish(Spawn(c.args, "run", {{"XDG_STATE_HOME", state}}), "run");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out = Lines(r.out);
    ASSERT_FALSE(out.empty());
    const std::vector<std::string> logs = LogsIn(folder);
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = Slurp(folder + "/" + logs[0]);
    EXPECT_EQ(out.back(), "Run log: " + folder + "/" + logs[0]);
    out.pop_back();
    const std::string completed = "left  Version update completed.";
    if (c.line.empty()) {
      EXPECT_THAT(out.back(), testing::EndsWith(completed));
      EXPECT_THAT(log, testing::Not(testing::HasSubstr("The flash was")));
    } else {
      ASSERT_GE(out.size(), 2u);
      EXPECT_THAT(out[out.size() - 2], testing::EndsWith(completed));
      EXPECT_EQ(out.back(), c.line);
      EXPECT_THAT(log, testing::HasSubstr(c.line));
    }
  }
}

// --log DIR puts them elsewhere; --no-log writes none, and not with --log; list is no run.
TEST_F(Cli, LogOptions) {
  const std::string state = Path("state");
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_STATE_HOME", state}};
  Result r = Finish(Spawn({"version-check", "--simulate=boot=same", "--log", Path("elsewhere")}, "a", env), "a");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> logs = LogsIn(Path("elsewhere"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], testing::EndsWith("-version-check.log"));
  EXPECT_THAT(Slurp(Path("elsewhere") + "/" + logs[0]), testing::EndsWith(" outcome 0 the version report was shown\n"));
  r = Finish(Spawn({"execute", "--simulate=boot=same", "--no-log"}, "b", env), "b");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Finish(Spawn({"list", "--simulate"}, "c", env), "c");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(state)) << "neither --no-log nor list writes a log";
  EXPECT_EQ(Run({"execute", "--log"}).code, 1);
  // Both, in either order: a usage error, as --verify with --no-verify is.
  for (const auto& args : {std::vector<std::string>{"execute", "--simulate", "--no-log", "--log", Path("x")},
                           std::vector<std::string>{"execute", "--simulate", "--log=" + Path("x"), "--no-log"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, testing::HasSubstr("--log and --no-log exclude each other"));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("x")));
}

// A completed update, then a burst of 25 failed starts (Enter held over the error box): the
// folder keeps 20 logs, among them the completed update's and the first failure's, which holds
// the cause.
TEST_F(Cli, FailedRunsPushOutNeitherTheCompletedUpdateNorTheFirstFailure) {
  const std::string folder = Path("logs");
  ASSERT_EQ(Run({"execute", "--simulate=boot=same", "--log", folder}).code, 0);
  const std::vector<std::string> completed = LogsIn(folder);
  ASSERT_EQ(completed.size(), 1u);
  std::vector<std::string> failed;
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(Run({"execute", "--simulate=mode=normal", "--log", folder}).code, 4);
    for (const std::string& name : LogsIn(folder))
      if (name != completed[0] && std::find(failed.begin(), failed.end(), name) == failed.end()) failed.push_back(name);
  }
  ASSERT_EQ(failed.size(), 25u);
  const std::vector<std::string> kept = LogsIn(folder);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_THAT(kept, testing::Contains(completed[0]));
  EXPECT_THAT(kept, testing::Contains(failed[0]));
  EXPECT_THAT(kept, testing::Not(testing::Contains(failed[1])));
  EXPECT_THAT(kept, testing::Contains(failed.back()));
  EXPECT_THAT(Slurp(folder + "/" + failed[0]), testing::HasSubstr("box Error: Please use the firmware update mode."));
}

// The folder's other bounds: 50 MB in all, and a log still being written (locked by its writer)
// is never removed, even the oldest; files that are no logs stay.
TEST_F(Cli, LogsBeyondFiftyMegabytesGoButNotOneBeingWritten) {
  const std::string folder = Path("logs");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  auto make = [&](const std::string& name, const std::string& outcome, off_t size) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "# R9 Updater run log\n# 1.000000 outcome " << outcome << "\n";
    if (size > 0) {
      EXPECT_EQ(truncate(path.c_str(), size), 0);  // sparse: costs no disk
    }
    return path;
  };
  const std::string writing = make("20191231T120000.000000Z-i2-p99-execute.log", "", 0);
  make("20200101T120000.000000Z-i1-p100-version-check.log", "0 the version report was shown", 60 << 20);
  make("20200102T120000.000000Z-i1-p101-execute.log", "0 Version update completed.", 0);
  std::ofstream(folder + "/notes.txt") << "not a log\n";
  const int held = open(writing.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  const Result r = Run({"version-check", "--simulate=boot=same", "--log", folder});
  close(held);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> names = LogsIn(folder);
  EXPECT_THAT(names, testing::ElementsAre("20191231T120000.000000Z-i2-p99-execute.log",
                                          "20200102T120000.000000Z-i1-p101-execute.log",
                                          testing::EndsWith("-version-check.log"), "notes.txt"));
}

// Another copy ends a run while this copy's log is the oldest of a folder over its 20 files: the
// log being written stays, and so does the run.
TEST_F(Cli, ALogThatAnotherCopyIsWritingIsNeverPruned) {
  const std::string folder = Path("logs");
  // Waits out its 30 s for a device that does not answer, writing its log.
  const pid_t writer = Spawn({"execute", "--simulate=silent-after=1", "--log", folder}, "writer");
  std::vector<std::string> logs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((logs = LogsIn(folder)).empty() || std::filesystem::file_size(folder + "/" + logs[0]) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer's log did not come";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string writing = logs[0];
  for (int i = 0; i < 20; ++i)
    std::ofstream(folder + "/20991231T1200" + std::to_string(10 + i) + ".000000Z-i1-p1-version-check.log")
        << "# R9 Updater run log\n# 1.000000 outcome 0 the version report was shown\n";
  ASSERT_EQ(Run({"execute", "--simulate=boot=same", "--no-verify", "--log", folder}).code, 0);
  EXPECT_THAT(LogsIn(folder), testing::Contains(writing));
  EXPECT_EQ(kill(writer, 0), 0) << "the writer still runs";
}

// A folder that cannot be made costs one line on stderr and nothing else: the same exit code
// and output as without a log.
TEST_F(Cli, UnwritableLogFolderChangesNothingElse) {
  std::ofstream(Path("file")) << "a file where a folder would go\n";
  const std::string unusable = Path("file") + "/logs";
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"version-check", "--simulate=boot=same"}, 0},
      {{"execute", "--simulate=fault=error@erase:1-7"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> without = c.args, with = c.args;
    without.push_back("--no-log");
    with.insert(with.end(), {"--log", unusable});
    const Result a = Finish(Spawn(without, "a"), "a");
    const Result b = Finish(Spawn(with, "b"), "b");
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(b.code, c.code);
    EXPECT_EQ(b.out, a.out);
    const std::string told = "r9-updater-cli: no run log: cannot make the folder '" + unusable + "': ";
    ASSERT_THAT(b.err, testing::StartsWith(told));
    EXPECT_EQ(b.err.substr(b.err.find('\n') + 1), a.err) << "one line more, and only one";
  }
}
