// The executable's dialogs and strings in the user's language. The program picks them itself,
// by language, so the choice never depends on how the system or Wine would pick: Japanese for
// Japanese, English (United States) for every other language and for anything missing.
#pragma once

#include <string>

#include "updater/strings.h"

struct HINSTANCE__;
struct HWND__;

namespace r9 {

// The resource language of a language: 1041 or 1033.
unsigned short ResourceLanguage(Language language);

// The extended dialog template of this id in the current language; null when there is none.
const void* DialogTemplate(HINSTANCE__* instance, int id);

// A string of the string table in the current language (UTF-16, as the resources hold it).
std::wstring ResourceString(HINSTANCE__* instance, int id);

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// The window's text, or a control's, as UTF-8 / from UTF-8.
std::string WindowText(HWND__* window);
void SetWindowTextUtf8(HWND__* window, const std::string& text);

}  // namespace r9
