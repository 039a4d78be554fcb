/*
 * Reports the user's UI language tag and writes UTF-8 to Windows consoles as wide characters, and
 * to other streams as raw bytes.
 */
#include "platform/system_language.h"

#include <io.h>

#include <vector>

#include "platform/win32/windows_headers.h"

namespace r9 {

std::string SystemLanguageName() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const LCID lcid = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  // A result of zero or less means no name could be made, so the answer is empty.
  if (LCIDToLocaleName(lcid, name, LOCALE_NAME_MAX_LENGTH, 0) <= 0) return {};
  std::string tag;
  // Each wchar_t is narrowed to one char.
  for (const wchar_t* c = name; *c != 0; ++c) tag += char(*c);  // tags are ASCII
  return tag;
}

void WriteText(FILE* stream, const std::string& utf8) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  DWORD mode = 0;
  // A stream with no OS handle, or one that is not a console (a file or pipe), gets the bytes
  // unchanged.
  if (handle == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode)) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    return;
  }
  // Flushed first, so text the stream still buffers comes out before this console write.
  std::fflush(stream);
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  // Empty or unconvertible text gives a zero length, and so an empty write.
  std::vector<wchar_t> wide(size_t(length > 0 ? length : 0));
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
  DWORD written = 0;
  WriteConsoleW(reinterpret_cast<HANDLE>(handle), wide.data(), DWORD(wide.size()), &written, nullptr);
}

}  // namespace r9
