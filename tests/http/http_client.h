// A plain HTTP/1.1 client for the tests: one request per connection, on loopback.
// Compiled once (http_client.cpp), so the tests that use it do not each compile Beast.
#pragma once

#include <map>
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

// Writes `raw` as it is (for example a header announcing a body that never comes)
// and reads one reply.
HttpReply FetchRaw(const std::string& host, int port, const std::string& raw);

// Whether something accepts connections on host:port.
bool Listening(const std::string& host, int port);

// A port free on every one of `hosts` at the time of asking.
int FreePortOn(const std::vector<std::string>& hosts);

}  // namespace agent::testing_support
