// The request and reply records of the local HTTP API and the router that maps
// (method, path) to a handler.
//
// The router answers paths it does not know, and known paths asked with another
// method, with "404 page not found". A handler that throws is contained here: the
// caller gets 500 and the failure is written to the standard-error log.
//
// Threads: routes are added before serving starts; Serve() is then called from
// many handler threads at once and only reads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::http {

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string path{};    // decoded, without the query
  std::map<std::string, std::vector<std::string>> query{};
  std::string body{};
  // Set when the body could not be read in full (for example it exceeds the limit).
  std::string body_error{};

  // The first value of a query parameter; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const { return query.find(std::string(key)) != query.end(); }
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location

  static Response Json(int status, std::string body);
  static Response Text(int status, std::string body);
};

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  void Add(const std::string& method, const std::string& path, Handler handler);
  // Every path that starts with `prefix` (after exact routes were looked up).
  void AddPrefix(const std::string& method, const std::string& prefix, Handler handler);
  // Answers `from` with a permanent redirect to `to` (GET) or 307 (other methods).
  void AddRedirect(const std::string& from, const std::string& to);

  // The reply to one request: the handler's, 404, or 500 when the handler threw.
  Response Serve(const Request& request) const;

 private:
  const Handler* Find(const Request& request) const;

  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefixes_;
  std::map<std::string, std::string> redirects_;
};

// Splits a request target into its decoded path and query parameters
// ("+" in the query is a blank; bad percent escapes are kept as written).
void ParseTarget(std::string_view target, std::string* path, std::map<std::string, std::vector<std::string>>* query);

}  // namespace agent::http
