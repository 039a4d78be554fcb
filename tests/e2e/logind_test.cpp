// The logind inhibitor lock against a private system bus (a dbus-daemon of the test's own, named
// by DBUS_SYSTEM_BUS_ADDRESS) with a small logind that answers Inhibit with the write end of a
// pipe: the lock is held while that end is open anywhere, and let go when the last copy closes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logind/logind_inhibitor.h"

namespace r9 {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A dbus-daemon on a socket in the folder, for this test only.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder) {
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <listen>unix:path="
                          << folder
                          << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow send_type=\"method_call\"/>\n"
                             "    <allow send_type=\"method_return\"/>\n"
                             "    <allow send_type=\"error\"/>\n"
                             "    <allow send_type=\"signal\"/>\n"
                             "    <allow receive_type=\"method_call\"/>\n"
                             "    <allow receive_type=\"method_return\"/>\n"
                             "    <allow receive_type=\"error\"/>\n"
                             "    <allow receive_type=\"signal\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // The daemon prints its address on the pipe once it listens.
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(ready[1], 3);
      const int log = open((folder + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 2);
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork", "--nopidfile",
             "--print-address=3", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(ready[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Empty when the daemon did not start.
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.login1 on the system bus and answers Inhibit; keeps each lock's read end.
class FakeLogind {
 public:
  FakeLogind() {
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    ok_ = sd_bus_open_system(&bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kVtable,
                                   this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ok_) loop_ = std::thread([this] { Loop(); });
  }
  ~FakeLogind() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
    for (int fd : locks_) close(fd);
  }
  bool Ok() const { return ok_; }

  // Each call's what, who, why and mode.
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether the nth lock is held still: false as soon as its last descriptor closes.
  bool Held(size_t n, int waitMs) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (n >= locks_.size()) return false;
      fd = locks_[n];
    }
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 0;
  }

 private:
  void Loop() {
    while (!stop_) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_, 100'000);
    }
  }

  static int OnInhibit(sd_bus_message* call, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(fake->mutex_);
      fake->calls_.push_back({what, who, why, mode});
      fake->locks_.push_back(ends[0]);
    }
    r = sd_bus_reply_method_return(call, "h", ends[1]);  // the reply carries a copy
    close(ends[1]);
    return r;
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> locks_;
};

class Logind : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/r9-logind-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  void UseBus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

  // Runs an update against the console updater's own simulated device; its exit code, and the
  // lines of its run log that say why the computer is not kept awake.
  int Update(std::vector<std::string>* sleepLines) {
    const std::string state = folder_ + "/state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    setenv("HOME", (folder_ + "/home").c_str(), 1);
    const int status =
        std::system(("'" R9_CLI_PATH "' execute --simulate >'" + folder_ + "/out' 2>&1 </dev/null").c_str());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(state + "/r9-updater/logs", error)) {
      std::stringstream log(Slurp(entry.path().string()));
      for (std::string line; std::getline(log, line);)
        if (line.rfind("# sleep: ", 0) == 0) sleepLines->push_back(line);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
};

TEST_F(Logind, TheLockIsAskedForAndHeldUntilReleased) {
  PrivateBus bus(folder_);
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  UseBus(bus.Address());
  FakeLogind logind;
  ASSERT_TRUE(logind.Ok());

  LogindInhibitor inhibitor;
  EXPECT_EQ(inhibitor.Acquire(), "");
  EXPECT_THAT(logind.Calls(),
              ElementsAre(ElementsAre("sleep", "R9 Updater", "Updating the KORVEN R9 firmware", "block")));
  EXPECT_TRUE(logind.Held(0, 0)) << "the lock went with the call";
  inhibitor.Release();
  EXPECT_FALSE(logind.Held(0, 60000)) << "the descriptor was not closed";
}

// The console updater: a lock of logind's during the update, which the run log does not mention;
// without logind the run log says so in one line and the update completes all the same.
TEST_F(Logind, TheUpdateTakesTheLockOrSaysWhyNot) {
  PrivateBus bus(folder_);
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  UseBus(bus.Address());
  {
    FakeLogind logind;
    ASSERT_TRUE(logind.Ok());
    std::vector<std::string> lines;
    ASSERT_EQ(Update(&lines), 0) << Slurp(folder_ + "/out");
    EXPECT_THAT(lines, ElementsAre());
    EXPECT_EQ(logind.Calls().size(), 1u);
  }
  std::filesystem::remove_all(folder_ + "/state");
  std::vector<std::string> lines;
  ASSERT_EQ(Update(&lines), 0) << Slurp(folder_ + "/out");
  EXPECT_THAT(lines, ElementsAre(StartsWith("# sleep: the computer may go to sleep during the update: no logind lock "
                                            "(org.freedesktop.DBus.Error.ServiceUnknown: ")));
}

TEST_F(Logind, WithoutASystemBusTheInhibitorSaysWhy) {
  UseBus("unix:path=" + folder_ + "/no-bus");
  LogindInhibitor inhibitor;
  EXPECT_THAT(inhibitor.Acquire(), StartsWith("the computer may go to sleep during the update: "));
  inhibitor.Release();
}

}  // namespace
}  // namespace r9
