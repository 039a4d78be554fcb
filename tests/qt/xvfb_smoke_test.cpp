// The program on a real X server: Xvfb on a display it picks itself, r9-updater --simulate
// started on it, its window found by its title and captured, Enter pressed (Execute) and Escape
// ending the program. Skipped where Xvfb cannot start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/image_set.h"

namespace {

using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  if (keepFd < 0) dup2(null, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Waits for a child; -1 when it is still running after the timeout.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitExit(pid, 5s) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Runs a command to its end and returns its standard output (and the exit code in *code).
std::string Capture(const std::string& command, int* code) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *code = -1;
    return out;
  }
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  *code = pclose(pipe);
  return out;
}

class XvfbSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/r9-xvfb-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir = dirTemplate;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The server writes the number of the display it found free to the pipe.
    xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {},
                 fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 100) > 0) {
        char c[16];
        const ssize_t n = read(fds[0], c, sizeof c);
        if (n <= 0) break;
        number.append(c, size_t(n));
      }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      Stop(xvfb);
      xvfb = -1;
      GTEST_SKIP() << "Xvfb could not start here (is the xvfb package installed?); the smoke test on a real "
                      "X server is skipped";
    }
    display = ":" + number.substr(0, number.find('\n'));
  }

  void TearDown() override {
    Stop(updater);
    Stop(xvfb);
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string X(const std::string& command) { return "DISPLAY=" + display + " " + command; }

  std::string dir;
  std::string display;
  pid_t xvfb = -1;
  pid_t updater = -1;
};

// Whether a run log in folder holds text; the logs' own thread writes them as the run goes.
bool SomeRunLogHolds(const std::string& folder, const std::string& text) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    std::ifstream in(folder + "/" + name, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) found = true;
  }
  closedir(d);
  return found;
}

TEST_F(XvfbSmoke, WindowFoundCapturedEnterExecutesEscapeEnds) {
  const std::string flash = dir + "/flash.bin";
  const std::string runtime = dir + "/run";
  mkdir(runtime.c_str(), 0700);
  updater = Spawn(
      {R9_UPDATER_PATH, "--simulate=boot=same,flash=" + flash},
      {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime, "XDG_STATE_HOME=" + dir + "/state"});

  int code = 0;
  const std::string found =
      Capture(X("timeout 20 xdotool search --sync --onlyvisible --name '^KORVEN R9 System v1\\.10 Updater$'"), &code);
  ASSERT_EQ(code, 0) << "the window did not appear";
  const std::string window = found.substr(0, found.find('\n'));
  ASSERT_FALSE(window.empty());

  mkdir(R9_SCREENSHOT_DIR, 0755);
  const std::string shot = std::string(R9_SCREENSHOT_DIR) + "/xvfb.png";
  Capture(X("import -window " + window + " '" + shot + "'"), &code);
  EXPECT_EQ(code, 0);
  struct stat st {};
  EXPECT_EQ(stat(shot.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);

  // No window manager here: give the window the input focus, then type as a user would.
  Capture(X("xdotool windowfocus --sync " + window), &code);
  EXPECT_EQ(code, 0);
  Capture(X("xdotool key --clearmodifiers Return"), &code);
  EXPECT_EQ(code, 0);
  // Escape once the first image is written and acknowledged: the run log shows the next step.
  const std::string logs = dir + "/state/r9-updater/logs";
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!SomeRunLogHolds(logs, " step 4/12\n") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(SomeRunLogHolds(logs, " step 4/12\n")) << "Enter started no update that got past its first image";
  Capture(X("xdotool key --clearmodifiers Escape"), &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(WaitExit(updater, 15s), 0) << "after Escape, r9-updater did not end, or not with 0";
  updater = -1;

  // Enter pressed "Execute": the device's flash, saved when the program ended, was written to.
  std::ifstream in(flash, std::ios::binary);
  ASSERT_TRUE(in) << "no flash file: the simulated device never ran";
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  ASSERT_EQ(bytes.size(), size_t(4u << 20));
  // PRESET is the first image the plan writes; a carried image is in place.
  int written = 0;
  for (const r9::FirmwareImageInfo& info : r9::kFirmwareImages) {
    r9::FirmwareImage image;
    ASSERT_TRUE(r9::FindFirmwareImage(info.id, &image));
    if (std::equal(image.data, image.data + image.size, bytes.begin() + info.flashAddress)) ++written;
  }
  EXPECT_GE(written, 1) << "no carried image reached the device";
}

// The text of the one run log in folder ("" when there is not exactly one), once it is closed.
std::string OnlyLogText(const std::string& folder) {
  std::string name;
  for (int i = 0; i < 200; ++i) {
    int count = 0;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".log") != std::string::npos) {
          name = e->d_name;
          ++count;
        }
      closedir(d);
    }
    if (count == 1) {
      std::ifstream in(folder + "/" + name);
      std::stringstream text;
      text << in.rdbuf();
      // The outcome line is the log's last, written once the run has ended.
      if (text.str().find(" outcome ") != std::string::npos) return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The language from the option and from the environment: the About box (Alt+A) comes up under
// its caption in the chosen language. The option wins over LANG; LC_ALL over both.
TEST_F(XvfbSmoke, TheLanguageComesFromLangOrTheOption) {
  const struct {
    std::vector<std::string> args, env;
    std::string caption;  // a pattern of the About box's caption
    const char* screenshot;  // of the window, or null
  } cases[] = {
      {{"--lang", "ja"}, {"LANG=C"}, "KORVEN R9 Updater [^ -~]+", "xvfb_ja"},
      {{}, {"LANG=ja_JP.UTF-8"}, "KORVEN R9 Updater [^ -~]+", nullptr},
      {{"--lang=en"}, {"LANG=ja_JP.UTF-8"}, "About KORVEN R9 Updater", nullptr},
      {{}, {"LANG=ja_JP.UTF-8", "LC_ALL=en_US.UTF-8"}, "About KORVEN R9 Updater", nullptr},
  };
  const std::string runtime = dir + "/run";
  mkdir(runtime.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption + (c.args.empty() ? "" : " " + c.args[0]) + " " + c.env[0]);
    std::vector<std::string> argv = {R9_UPDATER_PATH, "--simulate", "--log", dir + "/logs"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {
        "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime, "LC_ALL=", "LC_MESSAGES=",
        "LANGUAGE="};
    env.insert(env.end(), c.env.begin(), c.env.end());
    updater = Spawn(argv, env);
    int code = 0;
    const std::string found =
        Capture(X("timeout 20 xdotool search --sync --onlyvisible --name '^KORVEN R9 System v1\\.10 Updater$'"), &code);
    ASSERT_EQ(code, 0) << "the window did not appear";
    const std::string window = found.substr(0, found.find('\n'));
    if (c.screenshot) {
      mkdir(R9_SCREENSHOT_DIR, 0755);
      Capture(X("import -window " + window + " '" + R9_SCREENSHOT_DIR + "/" + c.screenshot + ".png'"), &code);
      EXPECT_EQ(code, 0);
    }
    Capture(X("xdotool windowfocus --sync " + window), &code);
    Capture(X("xdotool key --clearmodifiers alt+a"), &code);
    const std::string about =
        Capture(X("timeout 20 xdotool search --sync --onlyvisible --name '^" + c.caption + "$'"), &code);
    EXPECT_EQ(code, 0) << "no About box under this caption";
    if (code == 0 && c.screenshot) {
      Capture(X("import -window " + about.substr(0, about.find('\n')) + " '" + R9_SCREENSHOT_DIR + "/" + c.screenshot +
                "_about.png'"),
              &code);
    }
    Stop(updater);
    updater = -1;
  }
}

// The run logs in folder: one per command run.
size_t RunLogs(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      n += std::string(e->d_name).size() > 4 && std::string(e->d_name).find(".log") != std::string::npos;
    closedir(d);
  }
  return n;
}

// Enter held down over a box, with the X server's own key repeat (a release and a press for
// every repeat, which the toolkit may or may not mark as such): the key that closed the box
// starts nothing more. A fresh Enter afterwards presses "Execute" again.
TEST_F(XvfbSmoke, EnterHeldOverABoxStartsNothing) {
  const std::string logs = dir + "/logs";
  const std::string runtime = dir + "/run";
  mkdir(runtime.c_str(), 0700);
  // A device not in its update mode: every Execute ends in the error box at once.
  updater = Spawn({R9_UPDATER_PATH, "--simulate=mode=normal", "--log", logs},
                  {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + runtime});
  int code = 0;
  const std::string found =
      Capture(X("timeout 20 xdotool search --sync --onlyvisible --name '^KORVEN R9 System v1\\.10 Updater$'"), &code);
  ASSERT_EQ(code, 0) << "the window did not appear";
  const std::string window = found.substr(0, found.find('\n'));
  Capture(X("xdotool windowfocus --sync " + window), &code);
  ASSERT_EQ(code, 0);
  // The server repeats a held key itself. A repeat reaches the toolkit as a release and a press
  // with one time stamp, marked as a repeat only when both were read together: now and then
  // one is not. At the default 25 repeats a second, a window that trusts the mark alone started
  // a run in about one hold in four; at 100 a second after 200 ms, held 3 s, in nearly all.
  Capture(X("xset r rate 200 100"), &code);
  ASSERT_EQ(code, 0) << "xset did not set the key repeat";

  const auto boxUp = [&] {
    int c = 0;
    const std::string box = Capture(X("timeout 20 xdotool search --sync --onlyvisible --name '^Error$'"), &c);
    return c == 0 ? box.substr(0, box.find('\n')) : std::string();
  };
  const auto boxGone = [&] {
    for (int i = 0; i < 200; ++i) {
      int c = 0;
      Capture(X("xdotool search --onlyvisible --name '^Error$'"), &c);
      if (c != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  Capture(X("xdotool key --clearmodifiers Return"), &code);  // the first Enter: Execute
  std::string box = boxUp();
  ASSERT_FALSE(box.empty()) << "Execute did not end in the error box";
  EXPECT_EQ(RunLogs(logs), 1u);
  Capture(X("xdotool windowfocus --sync " + box), &code);
  // Held over the box for 3 s: its press closes the box, the repeats reach the window.
  Capture(X("xdotool keydown Return"), &code);
  std::this_thread::sleep_for(3s);
  Capture(X("xdotool keyup Return"), &code);
  ASSERT_TRUE(boxGone()) << "the held Enter left a box up: a repeat started another run";
  // The window's status line said what to do next once the box had closed (its run log keeps
  // every text the window showed, in order).
  const std::string log = OnlyLogText(logs);
  const size_t closed = log.find("box closed");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_NE(log.find("status Switch the device off, start it in its firmware update mode", closed), std::string::npos)
      << log;
  mkdir(R9_SCREENSHOT_DIR, 0755);
  Capture(X("import -window " + window + " '" + R9_SCREENSHOT_DIR + "/xvfb_enter_held.png'"), &code);
  EXPECT_EQ(RunLogs(logs), 1u) << "a repeat of the held Enter started a run";

  // A fresh Enter presses Execute again.
  Capture(X("xdotool windowfocus --sync " + window), &code);
  Capture(X("xdotool key --clearmodifiers Return"), &code);
  box = boxUp();
  ASSERT_FALSE(box.empty()) << "a fresh Enter did not press Execute";
  EXPECT_EQ(RunLogs(logs), 2u);
  Capture(X("xdotool windowfocus --sync " + box), &code);
  Capture(X("xdotool key --clearmodifiers Return"), &code);
  ASSERT_TRUE(boxGone());
  Capture(X("xdotool windowfocus --sync " + window), &code);
  Capture(X("xdotool key --clearmodifiers Escape"), &code);
  EXPECT_EQ(WaitExit(updater, 15s), 0);
  updater = -1;
}

}  // namespace
