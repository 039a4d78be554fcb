#include "platform/system_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace r9 {

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned long point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      point = (point << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are no UTF-8.
    if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

#ifdef _WIN32
namespace {

// text in code page into UTF-8; false when it is not valid in that code page.
bool FromCodePage(const std::string& text, UINT codePage, std::string* utf8) {
  const int wide = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (wide <= 0) return false;
  std::wstring w(size_t(wide), L'\0');
  MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), w.data(), wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  utf8->assign(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, utf8->data(), bytes, nullptr, nullptr);
  return true;
}

}  // namespace
#endif

std::string SystemTextToUtf8(const std::string& text) {
  if (IsValidUtf8(text)) return text;
#ifdef _WIN32
  std::string utf8;
  if (FromCodePage(text, 932, &utf8) || FromCodePage(text, CP_ACP, &utf8)) return utf8;
#endif
  // Bytes that no code page reads: each one that is not ASCII becomes U+FFFD.
  std::string cleaned;
  for (char c : text) cleaned += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
  return cleaned;
}

}  // namespace r9
