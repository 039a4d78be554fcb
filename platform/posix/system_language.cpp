/*
 * Names the user's language from the POSIX locale variables and writes UTF-8 to streams as raw
 * bytes.
 */
#include "platform/system_language.h"

#include <cstdlib>

namespace r9 {

std::string SystemLanguageName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty value counts as unset.
    if (value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

void WriteText(FILE* stream, const std::string& utf8) { std::fwrite(utf8.data(), 1, utf8.size(), stream); }

}  // namespace r9
