// Kernel-log rule patterns (PCRE2, from the heartbeat service): the input is
// "<pattern>\0<subject>". Compiling any text and searching any subject must end
// with a result or an error, within the match and depth limits.
#include "fuzz_support.h"
#include "klog/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  auto [pattern_text, subject] = fuzz::SplitAtNul(fuzz::AsText(data, size));
  auto pattern = klog::Pattern::Compile(pattern_text);
  if (!pattern.ok()) return 0;
  (void)pattern->Search(subject);
  (void)pattern->Search(pattern_text);
  return 0;
}
