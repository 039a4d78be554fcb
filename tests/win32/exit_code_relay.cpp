// exit_code_relay PROGRAM [ARGUMENT...]: runs a Windows program with this one's standard input,
// output and error, waits for it and ends with its exit code as Windows records it.
//
// For the tests that run a program of ours under Wine from CTest. An ordinary exit under Wine
// closes the process's connection to the Wine server before the C library's exit handlers run
// on the Unix side, and the server kills a process that is still there half a second later: on
// a loaded machine a run that ended with 0 was sometimes reported "killed". The code read here
// comes from the server's record of the program's exit, and the relay itself ends through
// TerminateProcess, which leaves at once (see test_main.cpp).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// One argument as CreateProcess's command-line parser reads it back.
std::wstring Quoted(const wchar_t* argument) {
  std::wstring in(argument);
  if (!in.empty() && in.find_first_of(L" \t\"") == std::wstring::npos) return in;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : in) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

[[noreturn]] void End(unsigned code) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  ExitProcess(code);  // not reached
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fprintf(stderr, "usage: exit_code_relay PROGRAM [ARGUMENT...]\n");
    End(2);
  }
  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? L" " : L"") + Quoted(argv[i]);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "exit_code_relay: cannot start %ls (error %lu)\n", argv[1], GetLastError());
    End(127);
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
  CloseHandle(process.hProcess);
  End(code);
}
