#include "klog/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

#include <fmt/format.h>

namespace agent::klog {

namespace {

// JIT stack of one thread: starts small, grows up to this size.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof(buffer)) < 0) return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

// What one thread needs to run searches: match data (only whether a match exists
// is asked, so one offset pair is enough), a match context with the limits, and
// the JIT stack.
class Scratch {
 public:
  Scratch()
      : data_(pcre2_match_data_create(1, nullptr)),
        context_(pcre2_match_context_create(nullptr)),
        jit_stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, Pattern::kMatchLimit);
      pcre2_set_depth_limit(context_, Pattern::kDepthLimit);
      if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
    }
  }
  ~Scratch() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(jit_stack_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return data_ != nullptr && context_ != nullptr; }
  pcre2_match_data* data() const { return data_; }
  pcre2_match_context* context() const { return context_; }

 private:
  pcre2_match_data* data_;
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

Pattern::Pattern(std::string text, std::shared_ptr<pcre2_real_code_8> code)
    : text_(std::move(text)), code_(std::move(code)) {}

absl::StatusOr<Pattern> Pattern::Compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    return absl::InvalidArgumentError(
        fmt::format("error parsing regexp at offset {}: {}", static_cast<size_t>(offset), ErrorText(error)));
  }
  // Without JIT (unsupported platform, no executable memory) the interpreter
  // runs the same pattern, under the same limits.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Pattern(std::string(pattern), std::shared_ptr<pcre2_code>(code, pcre2_code_free));
}

absl::StatusOr<bool> Pattern::Search(std::string_view subject) const {
  Scratch& scratch = ThreadScratch();
  if (!scratch.ok()) return absl::ResourceExhaustedError("no memory for a regexp search");
  auto match = [&](uint32_t options) {
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                       scratch.data(), scratch.context());
  };
  int rc = match(0);
  // The JIT's stack is bounded; the interpreter keeps its backtracking on the heap
  // and has the depth limit instead.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = match(PCRE2_NO_JIT);
  // 0: matched, with more groups than the match data holds offsets for.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return absl::ResourceExhaustedError(fmt::format("regexp search failed: {}", ErrorText(rc)));
}

}  // namespace agent::klog
