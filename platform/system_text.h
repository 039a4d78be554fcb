// Texts of the system (port names, driver messages) as UTF-8, the encoding of the run logs.
#pragma once

#include <string>

namespace r9 {

// text as UTF-8. Text that is valid UTF-8 already (every text on Linux and in the page, and
// ASCII anywhere) comes back as it is. On Windows other text is in a code page: the Japanese
// one (932) of the device's own port name where that reads it whole, else the system's ANSI code
// page, in which the multimedia API names the ports.
std::string SystemTextToUtf8(const std::string& text);

// text is well-formed UTF-8.
bool IsValidUtf8(const std::string& text);

}  // namespace r9
