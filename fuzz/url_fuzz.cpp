// URLs and redirect locations (from a download server, a heartbeat reply or the
// environment) and signature texts: the input is "<url>\0<location>". Every
// parse ends in a URL or an error; a URL the client built reads back to the same
// parts; the no_proxy matcher takes any list and host.
#include <cstdlib>

#include "common/proxy_env.h"
#include "common/signature.h"
#include "common/url.h"
#include "fuzz_support.h"

namespace {

// A URL written out by the client must parse to the same peer and target.
void CheckRoundTrip(const agent::Url& url) {
  absl::StatusOr<agent::Url> again = agent::ParseUrl(url.Text());
  if (!again.ok() || again->host != url.host || again->port != url.port || again->target != url.target) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  auto [url_text, location] = fuzz::SplitAtNul(fuzz::AsText(data, size));
  (void)DecodeSignature(url_text);
  (void)ParseProxy(location);
  (void)NoProxyExempts(location, url_text);
  absl::StatusOr<Url> url = ParseUrl(url_text);
  if (!url.ok()) return 0;
  CheckRoundTrip(*url);
  absl::StatusOr<Url> next = ResolveLocation(*url, location);
  if (next.ok()) CheckRoundTrip(*next);
  (void)ProxyFor(*url, {.http_proxy = std::string(location), .https_proxy = "", .all_proxy = "", .no_proxy = ""});
  return 0;
}
