/*
 * Finds the locale of the environment once and lends it to single threads. The function statics
 * keep the first result for the life of the process, so later changes to the environment have no
 * effect. The scoped classes switch the thread's locale and put the previous one back, so nested
 * ones must end in reverse order.
 */
#include "host/text_locale.h"

#include <langinfo.h>

#include <cstring>
#include <cwchar>

namespace agent::host {

namespace {

// The locale `setlocale(LC_ALL, "")` would give a command started with the
// agent's environment; the C locale when that names no installed locale.
locale_t EnvironmentLocale() {
  static const locale_t locale = [] {
    locale_t found = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    return found != static_cast<locale_t>(0) ? found : ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

locale_t Utf8Locale() {
  static const locale_t locale = [] {
    if (EnvironmentLocaleIsUtf8()) return EnvironmentLocale();
    locale_t found = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Where C.UTF-8 is not installed, the environment's locale serves instead.
    return found != static_cast<locale_t>(0) ? found : EnvironmentLocale();
  }();
  return locale;
}

}  // namespace

bool EnvironmentLocaleIsUtf8() {
  static const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, EnvironmentLocale()), "UTF-8") == 0;
  return utf8;
}

bool ValidInEnvironmentLocale(std::string_view text) {
  if (!EnvironmentLocaleIsUtf8()) return true;
  // mbrtowc decodes by the thread's locale, so it must be switched before the loop.
  ScopedEnvironmentLocale in_environment;
  std::mbstate_t state{};
  while (!text.empty()) {
    const size_t length = std::mbrtowc(nullptr, text.data(), text.size(), &state);
    // -1 is an invalid sequence, -2 one cut off by the end of the text.
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) return false;
    // mbrtowc returns 0 for a NUL character; stepping over one byte keeps the loop moving.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return true;
}

ScopedThreadLocale::ScopedThreadLocale(locale_t locale) : previous_(::uselocale(locale)) {}

ScopedThreadLocale::~ScopedThreadLocale() { ::uselocale(previous_); }

ScopedEnvironmentLocale::ScopedEnvironmentLocale() : ScopedThreadLocale(EnvironmentLocale()) {}

ScopedUtf8Locale::ScopedUtf8Locale() : ScopedThreadLocale(Utf8Locale()) {}

}  // namespace agent::host
