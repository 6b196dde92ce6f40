// A plain HTTP/1.1 client for the tests, on loopback: one request per connection,
// or a kept connection. Compiled once (library test_support_http), so the tests
// that use it do not each compile Beast.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agent::testing_support {

struct HttpReply {
  int status = 0;  // 0: no reply (connection refused or closed)
  std::string body;
  std::map<std::string, std::string> headers;
};

// Sends one request and reads one reply; an empty reply (status 0) when any step fails.
HttpReply Fetch(const std::string& host, int port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// One request with a JSON body to 127.0.0.1:`port`, as the agent's push routes take it.
HttpReply HttpCall(int port, const std::string& method, const std::string& target, const std::string& body = "");

// A keep-alive connection to host:port, opened again when the server has closed
// it. One thread at a time.
class HttpConnection {
 public:
  HttpConnection(std::string host, int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // A JSON request, as HttpCall sends it; an empty reply when it fails twice.
  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  struct Stream;
  std::string host_;
  int port_;
  std::unique_ptr<Stream> stream_;
};

// Writes `raw` as it is (for example a header announcing a body that never comes)
// and reads one reply.
HttpReply FetchRaw(const std::string& host, int port, const std::string& raw);

// Whether something accepts connections on host:port.
bool Listening(const std::string& host, int port);

// A port free on every one of `hosts` at the time of asking.
int FreePortOn(const std::vector<std::string>& hosts);

}  // namespace agent::testing_support
