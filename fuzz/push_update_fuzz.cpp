// "/api/update": any bytes as the request body, through the real handler and its
// forwarder. Every body gets exactly one answer: 400 for a bad body, or the
// upstream result (400 here, as no transfer service is known).
#include <future>

#include "http/push.h"
#include "push_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  fuzz::QuietLogger();
  static http::UpdateForwarder* forwarder = new http::UpdateForwarder(fuzz::SharedPushContext().api);
  http::Request request{.method = "POST", .path = "/api/update", .body = std::string(fuzz::AsText(data, size))};
  auto answered = std::make_shared<std::promise<http::Response>>();
  std::future<http::Response> answer = answered->get_future();
  http::HandleUpdate(*forwarder, request,
                     [answered](http::Response response) { answered->set_value(std::move(response)); });
  const http::Response response = answer.get();  // a second answer would throw in set_value
  if (response.status != 400 && response.status != 200) fuzz::Fail("unexpected status", response.body);
  return 0;
}
