// The configuration file: any bytes as the file that ReadConfigFile loads; a file
// that loads must also give its redacted form and its logger settings.
#include "core/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  static const std::string path = fuzz::ScratchDir() + "/cfg.json";
  fuzz::WriteFile(path, fuzz::AsText(data, size));
  auto config = ReadConfigFile(path);
  if (!config.ok()) return 0;
  const GlobalConfig shown = config->Redacted();
  (void)LoggerOptions(shown.log);
  ConfigStore store;
  store.Publish(*std::move(config));
  return 0;
}
