// A compiled kernel-log rule pattern: Perl-like syntax on a backtracking engine
// (PCRE2), compiled once and then searched for in any number of lines.
//
// Patterns are compiled in UTF mode that tolerates invalid UTF-8 in the searched
// text (kernel lines may carry any bytes), and JIT-compiled when the platform
// allows it. Every search runs under a match limit and a depth limit, so a rule
// with catastrophic backtracking ends with an error instead of hanging the scanner.
//
// Threads: a Pattern is immutable once built and may be searched from any number
// of threads at once; the match data and JIT stack belong to each calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

struct pcre2_real_code_8;

namespace agent::klog {

class Pattern {
 public:
  // Backtracking steps one search may take before it gives up.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  // Nesting depth one search may reach (the interpreter's backtracking memory).
  static constexpr uint32_t kDepthLimit = 10'000;

  // The error reads "error parsing regexp at offset <n>: <reason>".
  static absl::StatusOr<Pattern> Compile(std::string_view pattern);

  // True when the pattern is found anywhere in `subject` (not anchored). An error
  // when the search hit a limit or failed otherwise.
  absl::StatusOr<bool> Search(std::string_view subject) const;

  const std::string& text() const { return text_; }

 private:
  Pattern(std::string text, std::shared_ptr<pcre2_real_code_8> code);

  std::string text_;
  std::shared_ptr<pcre2_real_code_8> code_;
};

}  // namespace agent::klog
