/*
 * Chooses and runs the handler for a request, and guards the host-only routes. Serve first asks
 * RefusalReason, then Find, then the redirects, and answers 403, a redirect or 404 itself when no
 * handler may run. Serve and ServeAsync hand over to each other according to the route's Runs
 * value, so either can be called for any route. Handlers run inside Contained, which turns an
 * exception into a 500. ParseTarget produces the decoded path that these lookups compare against.
 */
#include "http/router.h"

#include <unistd.h>

#include <exception>
#include <future>

#include <fmt/format.h>

#include "log/log.h"

namespace agent::http {
namespace {

// The value 0 to 15 of a hex digit, or -1, by which Unescape recognises a bad escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// How the caller's uid reads in a refusal.
std::string CallerText(const Request& request) {
  // Covers both a failed lookup and a socket that is not on this host; the refusal reason logged
  // beside it tells them apart.
  if (!request.caller_uid.ok() || !request.caller_uid->has_value()) return "uid unknown";
  return "uid " + std::to_string(**request.caller_uid);
}

}  // namespace

std::string Request::Query(std::string_view key) const {
  const auto it = query.find(std::string(key));
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

Response Response::Json(int status, std::string body) { return {status, kJsonType, std::move(body), {}}; }

Response Response::Text(int status, std::string body) { return {status, kTextType, std::move(body), {}}; }

void Router::Add(const std::string& method, const std::string& path, Handler handler, Runs runs) {
  // Adding the same method and path again replaces the earlier route.
  exact_[{method, path}] = Route{std::move(handler), nullptr, runs};
}

void Router::AddAsync(const std::string& method, const std::string& path, AsyncHandler handler) {
  exact_[{method, path}] = Route{nullptr, std::move(handler), Runs::kAsync};
}

void Router::AddPrefix(const std::string& method, const std::string& prefix, Handler handler) {
  // Prefixes are tried in the order they were added and the first match wins, not the longest, so
  // a narrower prefix must be added before a wider one.
  prefixes_.push_back({{method, prefix}, Route{std::move(handler), nullptr, Runs::kOnPool}});
}

void Router::AddRedirect(const std::string& from, const std::string& to) { redirects_[from] = to; }

void Router::RestrictToHost(const std::string& path) { host_only_.push_back(path); }

void Router::SetControlUids(std::function<bool(uint32_t uid)> allowed) { control_uids_ = std::move(allowed); }

// Looks at the path only, so the restriction holds for any method. An entry "/x/" covers "/x/" and
// "/x/y" but not "/x"; an entry "/x" covers that path alone.
bool Router::IsControl(const Request& request) const {
  for (const auto& path : host_only_) {
    if (path.ends_with('/') ? request.path.starts_with(path) : request.path == path) return true;
  }
  return false;
}

std::string Router::RefusalReason(const Request& request) const {
  if (!IsControl(request)) return "";
  // The listener and browser checks come before the uid, so an allowed uid, even root's, does not
  // override them.
  if (request.control == ControlRoutes::kNobody) {
    return "control routes answer on 127.0.0.1 only (http.remote_control)";
  }
  if (!request.origin.empty()) return "control routes do not answer browsers (Origin: " + request.origin + ")";
  if (!request.sec_fetch_site.empty() && request.sec_fetch_site != "none") {
    return "control routes do not answer browsers (Sec-Fetch-Site: " + request.sec_fetch_site + ")";
  }
  // Must precede the dereference below, which needs a value. A failed lookup refuses the caller
  // even under kAnyCaller.
  if (!request.caller_uid.ok()) {
    return "the uid of the caller is unknown: " + std::string(request.caller_uid.status().message());
  }
  const std::optional<uint32_t> uid = *request.caller_uid;
  // No uid is also the default of a Request, so one whose uid was not looked up is refused here
  // unless the listener takes any caller.
  if (!uid) {
    if (request.control == ControlRoutes::kAnyCaller) return "";
    return "the caller's socket is not open on this host";
  }
  // `control_uids_` is tested first because calling an empty std::function throws; with none set,
  // only root and the agent's own uid pass.
  if (*uid == 0 || *uid == ::geteuid() || (control_uids_ && control_uids_(*uid))) return "";
  return fmt::format("uid {} may not use control routes (root, the agent's own uid and http.control_uids may)", *uid);
}

// Exact routes win over prefixes. The pointer refers into the route containers, so it holds only
// while no routes are added.
const Router::Route* Router::Find(const Request& request) const {
  if (const auto it = exact_.find({request.method, request.path}); it != exact_.end()) return &it->second;
  for (const auto& [key, route] : prefixes_) {
    if (key.first == request.method && request.path.starts_with(key.second)) return &route;
  }
  return nullptr;
}

Runs Router::HowToServe(const Request& request) const {
  // A refusal runs no handler, so it needs no pool thread even when the route itself would.
  if (Refused(request)) return Runs::kInline;
  const Route* route = Find(request);
  return route == nullptr ? Runs::kInline : route->runs;
}

Response Router::Contained(const Request& request, const std::function<Response()>& serve) {
  try {
    return serve();
  } catch (const std::exception& e) {
    AGENT_STDERR("[Recovery] panic recovered:", request.method, request.path, e.what());
  } catch (...) {
    AGENT_STDERR("[Recovery] panic recovered:", request.method, request.path, "unknown failure");
  }
  return Response::Text(500, "");
}

Response Router::Serve(const Request& request) const {
  if (const std::string reason = RefusalReason(request); !reason.empty()) {
    log::Warnf("[http][router] refused {} {} from {} ({}): {}", request.method, request.path, request.peer,
               CallerText(request), reason);
    return Response::Text(403, "403 Forbidden: " + reason + "\n");
  }
  const Route* route = Find(request);
  if (route == nullptr) {
    if (const auto it = redirects_.find(request.path); it != redirects_.end()) {
      // Clients may turn a POST into a GET on 301; 307 makes them repeat the method and body.
      // Redirects are reached only when no route matches the method and path.
      Response redirect = Response::Text(request.method == "GET" ? 301 : 307, "");
      redirect.headers.emplace_back("Location", it->second);
      return redirect;
    }
    return Response::Text(404, "404 page not found");
  }
  if (route->runs != Runs::kAsync) return Contained(request, [&] { return route->handler(request); });
  // Blocks until the asynchronous handler replies. If it throws instead, ServeAsync sends the 500,
  // so the wait still ends.
  std::promise<Response> answered;
  ServeAsync(request, [&answered](Response reply) { answered.set_value(std::move(reply)); });
  return answered.get_future().get();
}

void Router::ServeAsync(const Request& request, Reply reply) const {
  // A refused request is treated as having no route, which passes it to Serve for the 403 and its
  // log line.
  const Route* route = Refused(request) ? nullptr : Find(request);
  if (route == nullptr || route->runs != Runs::kAsync) return reply(Serve(request));
  bool started = false;
  Response failed = Contained(request, [&] {
    // The handler gets a copy of `reply`; the original is kept for the failure case below.
    // `started` stays false only if the handler throws, so the placeholder Response is never sent.
    route->async(request, reply);
    started = true;
    return Response{};
  });
  if (!started) reply(std::move(failed));
}

// For example, "/a%20b?x=1&x=2&y" gives the path "/a b", x with the values "1" and "2" in that
// order, and y with one empty value.
void ParseTarget(std::string_view target, std::string* path, std::map<std::string, std::vector<std::string>>* query) {
  const size_t mark = target.find('?');
  *path = Unescape(target.substr(0, mark), /*plus_is_blank=*/false);
  query->clear();
  if (mark == std::string_view::npos) return;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Split before decoding, so an escaped "&" or "=" stays part of its key or value. Only the
    // first "=" separates: "k=a=b" gives k the value "a=b".
    const size_t eq = pair.find('=');
    const std::string key = Unescape(pair.substr(0, eq), true);
    const std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true);
    (*query)[key].push_back(value);
  }
}

}  // namespace agent::http
