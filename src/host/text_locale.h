// What the commands the agent used to start made of text, which depends on the
// locale their environment names (LC_ALL, LC_CTYPE, LANG …): whether that locale
// is UTF-8, whether a text is valid in it, and the locale to match regular
// expressions in. An unset or unknown locale is the C locale, where every byte is
// a character.
//
// Threads: the locale is looked up once; any thread may call. A
// ScopedEnvironmentLocale or ScopedUtf8Locale changes the locale of its own thread
// only.
#pragma once

#include <locale.h>

#include <string_view>

namespace agent::host {

// True when the environment's locale is UTF-8.
bool EnvironmentLocaleIsUtf8();

// True when `text` holds no encoding error in the environment's locale (always
// true outside UTF-8).
bool ValidInEnvironmentLocale(std::string_view text);

// Makes `locale` the calling thread's locale until destroyed.
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(locale_t locale);
  ~ScopedThreadLocale();
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

 private:
  locale_t previous_;
};

// The environment's locale, for regcomp and regexec, which follow the thread's locale.
class ScopedEnvironmentLocale : public ScopedThreadLocale {
 public:
  ScopedEnvironmentLocale();
};

// A UTF-8 locale, for mbrtowc, iswprint and wcwidth: the environment's when it is
// UTF-8, else C.UTF-8.
class ScopedUtf8Locale : public ScopedThreadLocale {
 public:
  ScopedUtf8Locale();
};

}  // namespace agent::host
