/*
 * Reads --lang and settles the shown language: the option wins, else the system's locale name,
 * else English. StartLanguage makes the choice current.
 */
#include "app/ui_language.h"

#include <cstring>

#include "platform/system_language.h"

namespace r9 {

int TakeLangOption(int argc, char** argv, int* i, std::optional<Language>* lang, std::string* error) {
  const char* arg = argv[*i];
  std::string value;
  if (std::strcmp(arg, "--lang") == 0) {
    if (*i + 1 >= argc) {
      *error = "--lang needs en or ja";
      return -1;
    }
    // *i is moved onto the value, so the caller's loop steps past both.
    value = argv[++*i];
  } else if (std::strncmp(arg, "--lang=", 7) == 0) {
    value = arg + 7;
  } else {
    return 0;
  }
  *lang = LanguageFromName(value);
  if (!*lang) {
    *error = "--lang: '" + value + "' is not en or ja";
    return -1;
  }
  return 1;
}

Language ChooseLanguage(const std::optional<Language>& option, const std::string& systemName) {
  if (option) return *option;
  // A system name that LanguageFromLocale cannot map falls back to English.
  return LanguageFromLocale(systemName).value_or(Language::English);
}

Language StartLanguage(const std::optional<Language>& option) {
  const Language language = ChooseLanguage(option, SystemLanguageName());
  SetLanguage(language);
  return language;
}

const char* LangOptionHelp() {
  return "  --lang en|ja         the language of the texts shown (default: the system's; the run\n"
         "                       logs are always English)\n";
}

}  // namespace r9
