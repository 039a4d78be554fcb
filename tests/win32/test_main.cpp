// The main of every Windows test executable: GoogleTest's own, ended through TerminateProcess.
//
// Under Wine an ordinary exit first closes the process's connection to the Wine server and then
// runs the C library's exit handlers on the Unix side. The server gives a process half a second
// from that close to be gone and then kills it with SIGKILL, so on a loaded machine a test
// program whose tests had all passed was sometimes reported "killed" to CTest. TerminateProcess
// on the program itself leaves at once, with the code given, and the connection closes only as
// the process ends. On Windows it ends the program as an ordinary exit would, without running the
// static destructors, which no test relies on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), UINT(result));
  return result;  // not reached
}
