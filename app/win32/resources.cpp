/*
 * Loads dialog templates and string-table entries in the current language, falling back to US
 * English, and converts between UTF-8 and UTF-16 for window texts. Find tries the two resource
 * languages in order and returns the locked bytes of the first that loads. DialogTemplate and
 * ResourceString are lookups on top of it using the standard dialog and string resource types. The
 * conversion helpers size their output with a first Windows call and fill it with a second.
 */
#include "app/win32/resources.h"

#include <vector>

// After the project's headers (see windows_headers.h).
#include "platform/win32/windows_headers.h"

namespace r9 {
namespace {

// The bytes of a resource in the current language, else in English; null when there is none.
const void* Find(HINSTANCE instance, LPCWSTR type, LPCWSTR name) {
  // The current language comes first; when it is English, both passes look up the same entry.
  for (WORD language : {ResourceLanguage(CurrentLanguage()), ResourceLanguage(Language::English)}) {
    HRSRC info = FindResourceExW(instance, type, name, language);
    if (info == nullptr) continue;
    HGLOBAL loaded = LoadResource(instance, info);
    // A resource that is found but fails to load moves on to the next language instead of
    // returning null.
    if (loaded != nullptr) return LockResource(loaded);
  }
  return nullptr;
}

}  // namespace

unsigned short ResourceLanguage(Language language) {
  return language == Language::Japanese ? MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)
                                        : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

const void* DialogTemplate(HINSTANCE instance, int id) {
  return Find(instance, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(id));  // RT_DIALOG
}

std::wstring ResourceString(HINSTANCE instance, int id) {
  // A block of sixteen strings, each a length and that many UTF-16 units.
  const auto* block = static_cast<const WCHAR*>(Find(instance, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(id / 16 + 1)));
  if (block == nullptr) return {};
  // Entry id sits at position id % 16 of block id / 16 + 1; for id 37 that is block 3, and the
  // loop skips 5 entries, each one length unit plus its text.
  for (int i = 0; i < id % 16; ++i) block += 1 + *block;
  // Table entries carry no terminator, so the length prefix bounds the copy; an empty entry yields
  // an empty string.
  return std::wstring(block + 1, *block);
}

std::wstring Wide(const std::string& utf8) {
  // The first call only measures; zero, from empty input or a failed conversion, leaves the result
  // empty.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(length > 0 ? length : 0), '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string WindowText(HWND window) {
  // One extra unit for the terminator that GetWindowTextW writes; the copy uses the count that
  // call returns.
  std::vector<WCHAR> text(size_t(GetWindowTextLengthW(window)) + 1);
  const int length = GetWindowTextW(window, text.data(), int(text.size()));
  return Utf8(std::wstring(text.data(), size_t(length > 0 ? length : 0)));
}

void SetWindowTextUtf8(HWND window, const std::string& text) { SetWindowTextW(window, Wide(text).c_str()); }

}  // namespace r9
