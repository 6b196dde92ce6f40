// Plugin output: any bytes as a plugin's standard output, decoded as numeric
// samples and as text samples (the two report types).
#include "fuzz_support.h"
#include "plugins/plugin_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  const std::string out(fuzz::AsText(data, size));
  int64_t decoded = -1;
  auto numeric = plugins::DecodeNumericOutput(out, &decoded);
  if (decoded < 0) fuzz::Fail("decoded count not set", out);
  if (numeric.ok() && static_cast<int64_t>(numeric->size()) != decoded) fuzz::Fail("decoded count differs", out);
  (void)plugins::DecodeTextOutput(out);
  return 0;
}
