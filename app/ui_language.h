// The language the front-ends show: --lang when given, else the system's (English for any
// language but Japanese, and when the system names none).
#pragma once

#include <optional>
#include <string>

#include "updater/strings.h"

namespace r9 {

// Takes "--lang en|ja" or "--lang=en|ja" at argv[*i] (advancing *i past its value): 1 taken,
// 0 not this option, -1 a bad or missing value (*error says why).
int TakeLangOption(int argc, char** argv, int* i, std::optional<Language>* lang, std::string* error);

// The option's language, else the one the system's name stands for.
Language ChooseLanguage(const std::optional<Language>& option, const std::string& systemName);

// Chooses with the system's name and sets it as the current language; returns it.
Language StartLanguage(const std::optional<Language>& option);

// The help line of --lang.
const char* LangOptionHelp();

}  // namespace r9
