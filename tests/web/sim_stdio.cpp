// r9-sim-stdio SIMULATION: the simulated device with its cable on standard input and output,
// one message per line in hexadecimal ("F0 7E 7F 06 01 F7"). Each line read is a host message;
// each line written is a message of the device. At the end of input the device goes (a flash=
// file is saved then) and the program exits 0, or 1 when the host broke the protocol (the
// violations go to standard error).
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/r9_device.h"
#include "sim/sim_options.h"

int main(int argc, char** argv) {
  r9::SimOptions options;
  std::string error;
  if (!r9::ParseSimOptions(argc > 1 ? argv[1] : "", &options, &error)) {
    std::fprintf(stderr, "r9-sim-stdio: %s\n", error.c_str());
    return 2;
  }
  auto device = std::make_unique<r9::R9Device>(options);
  std::mutex out;
  device->SetOutput([&out](const uint8_t* bytes, size_t length) {
    std::string line;
    line.reserve(length * 3);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
      if (i) line += ' ';
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 15];
    }
    std::lock_guard lock(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  std::string line;
  std::vector<uint8_t> message;
  while (std::getline(std::cin, line)) {
    message.clear();
    unsigned value = 0;
    int digits = 0;
    for (char c : line) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
      if (d >= 0) {
        value = value * 16 + unsigned(d);
        if (++digits == 2) {
          message.push_back(uint8_t(value));
          value = 0;
          digits = 0;
        }
      }
    }
    if (!message.empty()) device->OnHostMessage(message.data(), message.size());
  }
  const std::vector<std::string> violations = device->Violations();
  device.reset();
  for (const std::string& v : violations) std::fprintf(stderr, "violation: %s\n", v.c_str());
  return violations.empty() ? 0 : 1;
}
