// What the system says about the user's language and how text reaches a console.
#pragma once

#include <cstdio>
#include <string>

namespace r9 {

// The user's language as the system names it: a POSIX locale name ("ja_JP.UTF-8": LC_ALL, then
// LC_MESSAGES, then LANG, the first that is set and not empty) or, on Windows, the tag of the
// user's UI language ("ja-JP"). Empty when nothing names one.
std::string SystemLanguageName();

// Writes UTF-8 text to a stream. On Windows a stream that is a console gets it through the
// console's wide-character output, so Japanese shows whatever the console's code page; every
// other stream gets the bytes as they are.
void WriteText(FILE* stream, const std::string& utf8);

}  // namespace r9
