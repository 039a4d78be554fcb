/*
 * Records SIGINT and SIGTERM in an atomic that InterruptSignal reads, so neither ends the process,
 * ignores SIGPIPE, and asks stdout's terminal for its width.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "app/cli/interrupt.h"

namespace r9 {
namespace {

std::atomic<int> interruptSignal{0};

void OnSignal(int signo) { interruptSignal.store(signo); }

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writes to a closed pipe then fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() { return interruptSignal.load(); }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO); }

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace r9
