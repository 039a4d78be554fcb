#include "platform/logind/logind_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace r9 {
namespace {

// How long logind may take to answer (or the bus to start it): the update waits for it once,
// after the device has entered its update mode.
constexpr uint64_t kAnswerWaitUs = 5'000'000;

std::string Why(int result, const sd_bus_error& error) {
  if (sd_bus_error_is_set(&error)) return std::string(error.name) + ": " + (error.message ? error.message : "");
  return std::strerror(-result);
}

}  // namespace

LogindInhibitor::~LogindInhibitor() { Release(); }

std::string LogindInhibitor::Acquire() {
  Release();
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) return "the computer may go to sleep during the update: no system bus (" + Why(result, {}) + ")";
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  result = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit");
  if (result >= 0)
    result = sd_bus_message_append(call, "ssss", "sleep", "R9 Updater", "Updating the KORVEN R9 firmware", "block");
  if (result >= 0) result = sd_bus_call(bus, call, kAnswerWaitUs, &error, &reply);
  int fd = -1;
  if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply: keep a copy of our own.
  if (result >= 0 && (fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) result = -errno;
  std::string problem;
  if (result < 0)
    problem = "the computer may go to sleep during the update: no logind lock (" + Why(result, error) + ")";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return problem;
}

void LogindInhibitor::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

SleepInhibitor& DefaultSleepInhibitor() {
  static LogindInhibitor inhibitor;
  return inhibitor;
}

}  // namespace r9
