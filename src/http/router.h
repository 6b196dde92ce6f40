// The request and reply records of the local HTTP API and the router that maps
// (method, path) to a handler.
//
// The router answers paths it does not know, and known paths asked with another
// method, with "404 page not found". A handler that throws is contained here: the
// caller gets 500 and the failure is written to the standard-error log.
//
// Host-only routes (control of the agent: address setters, reload, profiler)
// answer root's own programs only. A request for one is refused with 403 and a
// WARN line naming the peer, its uid and the route when the listener does not
// serve them, when it carries a browser's marks (an Origin header, or
// Sec-Fetch-Site other than "none": a page must not drive the agent through the
// user's browser), or when the socket it came on is owned by a uid that may not
// use them. Uid 0 and the agent's own uid may, and those the uid check allows
// (SetControlUids). A caller whose socket is not on this host has no uid: it is
// served only where the listener trusts remote callers (http.remote_control).
//
// A route says where it runs: on the handler pool (the default: it may block on
// an upstream call or a sleep), inline on the connection's I/O thread (cheap and
// never blocking: no thread hand-over per request), or asynchronously (it starts
// its work and answers later through a callback, from any thread).
//
// Threads: routes are added before serving starts; the router then only reads and
// is used from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::http {

// Which callers a listener serves the host-only routes to.
enum class ControlRoutes {
  kNobody,        // refused on this listener
  kLocalCallers,  // callers on this host whose uid may use them
  kAnyCaller,     // also callers on other machines, whose uid cannot be known
};

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string path{};    // decoded, without the query
  std::map<std::string, std::vector<std::string>> query{};
  std::string body{};
  std::string peer{};  // "address:port" of the client
  // Whom the listener it came through serves host-only routes.
  ControlRoutes control = ControlRoutes::kLocalCallers;
  // The uid owning the caller's socket, looked up for host-only routes only:
  // nullopt when the socket is not on this host, an error when it is unknown.
  absl::StatusOr<std::optional<uint32_t>> caller_uid{std::nullopt};
  // A browser's marks: the Origin and Sec-Fetch-Site headers ("" when absent).
  std::string origin{};
  std::string sec_fetch_site{};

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
using Reply = std::function<void(Response)>;
// Must call `reply` exactly once, from any thread, and must not block.
using AsyncHandler = std::function<void(const Request&, Reply)>;

enum class Runs { kOnPool, kInline, kAsync };

class Router {
 public:
  void Add(const std::string& method, const std::string& path, Handler handler, Runs runs = Runs::kOnPool);
  void AddAsync(const std::string& method, const std::string& path, AsyncHandler handler);
  // Every path that starts with `prefix` (after exact routes were looked up).
  void AddPrefix(const std::string& method, const std::string& prefix, Handler handler);
  // Answers `from` with a permanent redirect to `to` (GET) or 307 (other methods).
  void AddRedirect(const std::string& from, const std::string& to);
  // Makes `path`, and every path below it when it ends in "/", host-only.
  void RestrictToHost(const std::string& path);
  // Which uids besides 0 and the agent's own may use host-only routes (read at
  // each request, so it may follow the configuration).
  void SetControlUids(std::function<bool(uint32_t uid)> allowed);
  // Whether the request is for a host-only route (its caller's uid is wanted).
  bool IsControl(const Request& request) const;

  // Where the request's route runs; 404s and redirects are answered inline.
  Runs HowToServe(const Request& request) const;
  // The reply to one request: the handler's, 404, or 500 when the handler threw.
  // An asynchronous route is waited for.
  Response Serve(const Request& request) const;
  // The same, through `reply` (at once unless the route is asynchronous).
  void ServeAsync(const Request& request, Reply reply) const;

 private:
  struct Route {
    Handler handler;
    AsyncHandler async;
    Runs runs;
  };
  const Route* Find(const Request& request) const;
  // Why a host-only route is not served to this caller; empty when it is.
  std::string RefusalReason(const Request& request) const;
  bool Refused(const Request& request) const { return !RefusalReason(request).empty(); }
  static Response Contained(const Request& request, const std::function<Response()>& serve);

  std::map<std::pair<std::string, std::string>, Route> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixes_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> host_only_;
  std::function<bool(uint32_t)> control_uids_;
};

// Splits a request target into its decoded path and query parameters
// ("+" in the query is a blank; bad percent escapes are kept as written).
void ParseTarget(std::string_view target, std::string* path, std::map<std::string, std::vector<std::string>>* query);

}  // namespace agent::http
