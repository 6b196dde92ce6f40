// Hostile HTTP against the built agent, on its 127.0.0.1 listener and on a second
// loopback address used as its `ip`: every case gets its refusal or its close,
// the agent keeps answering "/api/version" within a second, its memory stays
// bounded and comes back afterwards, and every accepted sample is delivered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "faults/fault_fixture.h"
#include "support/loopback.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kOwnAddress = "127.0.0.2";  // the agent's `ip`
constexpr int64_t kBodyLimitMib = 8;
constexpr int64_t kPeakRssLimitKib = 256 * 1024;

// A raw TCP connection to the agent; -1 when it cannot connect.
int Connect(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can of `bytes` (the peer may close early).
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes or `limit` passes; "" when nothing came.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[16384];
  if (closed) *closed = false;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
    // One reply is enough unless the caller waits for the close.
    if (!closed && out.find("\r\n\r\n") != std::string::npos) return out;
  }
}

// The status code of the reply in `raw`, 0 when there is none.
int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::stoi(raw.substr(9, 3));
}

// One request on a connection of its own: the status, 0 when none came within `limit`.
int Request(const std::string& host, int port, const std::string& raw, std::chrono::milliseconds limit = 5s) {
  const int fd = Connect(host, port);
  if (fd < 0) return 0;
  SendAll(fd, raw);
  const int status = StatusOf(ReadUntilClosed(fd, limit));
  ::close(fd);
  return status;
}

// Sends `raw` while reading what comes back, so a reply the agent sends before the
// whole body was taken (a refusal) is read even when it then closes the connection.
// The status, 0 when none came within `limit`; the reply's text in `reply`.
int SendWhileReading(const std::string& host, int port, std::string_view raw, std::chrono::milliseconds limit,
                     std::string* reply) {
  const int fd = Connect(host, port);
  if (fd < 0) return 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<int16_t>(POLLIN | (raw.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply->append(buffer, static_cast<size_t>(n));
      if (reply->find("\r\n\r\n") != std::string::npos) break;
    } else if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, raw.data(), std::min<size_t>(raw.size(), 1 << 16), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) raw.remove_prefix(static_cast<size_t>(n));
    } else {
      break;  // error or hang-up
    }
  }
  ::close(fd);
  return StatusOf(*reply);
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: agent\r\n\r\n"; }

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A valid "/api/update" body of samples tagged `batch`, just under `limit` bytes
// (padded tags keep the number of samples the sink must log moderate).
std::string PushJustUnder(size_t limit, int batch, int* samples, const std::string& metric = "hostile.push.ok",
                          size_t pad = 400) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = "[";
  *samples = 0;
  while (true) {
    const std::string sample = R"({"metric":")" + metric + R"(","endpoint":"hostile-host","value":)" +
                               std::to_string(*samples) + R"(,"timestamp":)" + std::to_string(now) +
                               R"(,"step":60,"counterType":"GAUGE","tags":"b=)" + std::to_string(batch) +
                               ",n=" + std::to_string(*samples) + ",pad=" + std::string(pad, 'p') + R"("})";
    if (body.size() + sample.size() + 2 >= limit) break;
    if (*samples > 0) body += ",";
    body += sample;
    ++*samples;
  }
  return body + "]";
}

class HostileHttpTest : public testing_support::FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    RaiseDescriptorLimit();
    port_ = testing_support::UnusedLoopbackPort();
  }

  static void RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  void StartAgentOn(bool remote_control) {
    StartAgent({{"ip", kOwnAddress},
                {"http",
                 {{"enabled", true},
                  {"listen_port", port_},
                  {"remote_control", remote_control},
                  {"max_body_mb", kBodyLimitMib},
                  {"max_conns", 512}}},
                {"transfer", {{"timeout", 10}}}});
    ASSERT_TRUE(WaitFor([&] { return Request(kLoopback, port_, Get("/api/version")) == 200; }, 60s))
        << ReadFile(Path("agent.err"));
  }

  // The agent is alive and answers "/api/version" within a second.
  void ExpectResponsive(const std::string& after, const char* host = kLoopback) {
    ASSERT_TRUE(testing_support::Alive(agent_->pid())) << after << "\n" << ReadFile(Path("agent.err"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(host, port_, Get("/api/version"), 1s), 200) << after;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << after;
  }

  int64_t RssKib(const char* field = "VmRSS") const { return testing_support::StatusKib(agent_->pid(), field); }

  // The memory taken comes back within 20 % of `idle_rss` in 10 s; the RSS it settled at.
  int64_t ExpectSettlesNear(int64_t idle_rss) const {
    int64_t settled_rss = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          settled_rss = RssKib();
          return settled_rss <= idle_rss * 12 / 10;
        },
        10s, 500ms))
        << "RSS " << settled_rss << " KiB, idle " << idle_rss << " KiB";
    return settled_rss;
  }

  // Exactly `expected` samples of `metric` reach the sink; how many arrived.
  size_t ExpectDelivered(const std::string& metric, size_t expected) const {
    size_t arrived = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          arrived = SamplesOf(metric).size();
          return arrived >= expected;
        },
        120s, 1s));
    EXPECT_EQ(arrived, expected) << "samples lost or doubled";
    return arrived;
  }

  int port_ = 0;
};

TEST_F(HostileHttpTest, EveryHostileRequestIsRefusedOrClosedAndTheAgentAnswersOn) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  StartAgentOn(/*remote_control=*/false);
  std::this_thread::sleep_for(3s);  // past the first collection rounds

  // A request answered with `status` on `host`.
  struct Case {
    const char* what;
    const char* host;
    std::string raw;
    int status;
  };
  const std::string big_header = "GET /api/version HTTP/1.1\r\nX-Filler: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"a 100 KiB header line", kLoopback, big_header, 431},
      {"a 100 KiB header line on the own address", kOwnAddress, big_header, 431},
      {"a huge Content-Length", kLoopback,
       "POST /api/update HTTP/1.1\r\nHost: agent\r\nContent-Length: 1099511627776\r\n\r\n[", 413},
      {"a huge Content-Length to the upload", kOwnAddress,
       "POST /api/upload HTTP/1.1\r\nHost: agent\r\nContent-Length: 9000000000\r\n\r\n{", 413},
      {"/debug/zk on the own address", kOwnAddress, Get("/debug/zk?addr=attacker:2181"), 403},
      {"/debug/transfer on the own address", kOwnAddress, Get("/debug/transfer?addr=/attacker"), 403},
      {"/api/reload on the own address", kOwnAddress, Get("/api/reload"), 403},
      {"the profiler on the own address", kOwnAddress, Get("/debug/pprof/profile?seconds=1"), 403},
      {"the profiler for 0 s", kLoopback, Get("/debug/pprof/profile?seconds=0"), 400},
      {"the profiler for 301 s", kLoopback, Get("/debug/pprof/profile?seconds=301"), 400},
      {"the profiler for a word", kLoopback, Get("/debug/pprof/profile?seconds=forever"), 400},
      {"a read-only route on the own address", kOwnAddress, Get("/api/config"), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Request(c.host, port_, c.raw), c.status) << c.what;
    ExpectResponsive(c.what);
  }
  EXPECT_TRUE(AgentLogHas("refused GET /debug/zk from 127.0.0.1:"));

  {  // A chunked body that grows past the limit: 413 once it passes, nothing forwarded.
    const int fd = Connect(kLoopback, port_);
    SendAll(fd, "POST /api/update HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int64_t i = 0; i <= kBodyLimitMib; ++i) SendAll(fd, chunk);
    EXPECT_EQ(StatusOf(ReadUntilClosed(fd, 5s)), 413);
    ::close(fd);
    ExpectResponsive("a chunked body past the limit");
  }

  {  // A slow drip of header bytes: closed within the read time-out, the others served meanwhile.
    const int fd = Connect(kLoopback, port_);
    const auto start = std::chrono::steady_clock::now();
    const std::string header = "GET /api/version HTTP/1.1\r\nHost: agent\r\nX-Slow: ";
    bool closed = false;
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 20s; ++i) {
      SendAll(fd, std::string(1, header[i % header.size()]));
      ReadUntilClosed(fd, 500ms, &closed);
      if (i % 6 == 0) ExpectResponsive("during a slow drip");
    }
    EXPECT_TRUE(closed) << "a header that never ends is not waited for";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ::close(fd);
  }

  {  // 1,000 idle connections: those beyond the cap are closed at once and counted.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(Connect(kLoopback, port_));
    int closed_at_once = 0;
    for (const int fd : idle) {
      bool closed = false;
      ReadUntilClosed(fd, 2ms, &closed);
      closed_at_once += closed ? 1 : 0;
    }
    EXPECT_GE(closed_at_once, 1000 - 512);
    ExpectResponsive("1,000 idle connections on 127.0.0.1", kOwnAddress);
    for (const int fd : idle) ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return Request(kLoopback, port_, Get("/api/version"), 1s) == 200; }, 5s));
    EXPECT_GE(Stat(port_, "http", "kestrel3.http.refused.conns").get<int64_t>(), 1000 - 512);
  }

  // Eight valid pushes just under the body limit, in parallel: every sample delivered,
  // and the memory they took given back. The baseline is read here, once the agent
  // has served requests of every kind: read at start-up it still lacks the pages the
  // first requests touch for good (19 MiB then, 25 MiB now on the same run).
  const int64_t idle_rss = RssKib();
  std::atomic<int> accepted_samples{0};
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> pushers;
    for (int b = 0; b < 8; ++b) {
      pushers.emplace_back([&, b] {
        int samples = 0;
        const std::string body = PushJustUnder(static_cast<size_t>(kBodyLimitMib) << 20, b, &samples);
        if (Request(kLoopback, port_, Post("/api/update", body), 60s) != 200) return;
        ++ok;
        accepted_samples += samples;
      });
    }
  }
  EXPECT_EQ(ok, 8);
  ExpectResponsive("eight pushes at the body limit");
  const int64_t peak_rss = RssKib("VmHWM");
  EXPECT_LT(peak_rss, kPeakRssLimitKib) << "peak RSS";
  const int64_t settled_rss = ExpectSettlesNear(idle_rss);
  const size_t arrived = ExpectDelivered("hostile.push.ok", static_cast<size_t>(accepted_samples.load()));
  std::cout << "[faults] hostile http: idle RSS " << idle_rss / 1024 << " MiB, peak " << peak_rss / 1024
            << " MiB, settled " << settled_rss / 1024 << " MiB; " << accepted_samples << " pushed samples, " << arrived
            << " delivered\n";
  ExpectResponsive("the end");
}

// 200 connections each push 7 MiB at once: the bodies share http.max_inflight_mb
// (default 64 MiB), so memory stays bounded; those that cannot get room within
// the read time-out get 503 with Retry-After, and every one answered 200 is
// delivered exactly once.
TEST_F(HostileHttpTest, TwoHundredLargePushesAtOnceStayWithinTheBodyBudget) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  StartAgentOn(/*remote_control=*/false);
  int samples = 0;
  const std::string body = PushJustUnder(7 << 20, 0, &samples, "hostile.flood.ok", 2000);
  const std::string raw = Post("/api/update", body);
  // One push first, so the idle figure includes the pages such a request touches for good.
  std::string warm;
  ASSERT_EQ(SendWhileReading(kLoopback, port_, raw, 60s, &warm), 200) << warm;
  std::this_thread::sleep_for(2s);
  const int64_t idle_rss = RssKib();

  std::atomic<int> ok{1};  // the warm-up push
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::atomic<int> busy_without_retry_after{0};
  {
    std::vector<std::jthread> pushers;
    for (int i = 0; i < 200; ++i) {
      pushers.emplace_back([&] {
        std::string reply;
        const int status = SendWhileReading(kLoopback, port_, raw, 120s, &reply);
        if (status == 200) {
          ++ok;
        } else if (status == 503) {
          ++busy;
          if (reply.find("Retry-After: 5") == std::string::npos) ++busy_without_retry_after;
        } else {
          ++other;
        }
      });
    }
  }
  const int64_t peak_rss = RssKib("VmHWM");
  EXPECT_EQ(other, 0) << "every push is answered 200 or 503";
  EXPECT_EQ(busy_without_retry_after, 0);
  EXPECT_GT(ok, 1);
  EXPECT_LT(peak_rss, kPeakRssLimitKib) << "peak RSS";
  ExpectResponsive("200 pushes of 7 MiB");
  const int64_t settled_rss = ExpectSettlesNear(idle_rss);
  if (busy > 0) {
    EXPECT_TRUE(AgentLogHas("(http.max_inflight_mb)"));
  }
  const size_t expected = static_cast<size_t>(ok.load()) * static_cast<size_t>(samples);
  const size_t arrived = ExpectDelivered("hostile.flood.ok", expected);
  std::cout << "[faults] 200 pushes of 7 MiB: " << ok << " answered 200, " << busy << " 503; idle RSS "
            << idle_rss / 1024 << " MiB, peak " << peak_rss / 1024 << " MiB, settled " << settled_rss / 1024 << " MiB; "
            << arrived << " samples delivered of " << expected << "\n";
}

TEST_F(HostileHttpTest, RemoteControlServesTheControlRoutesOnTheOwnAddress) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  StartAgentOn(/*remote_control=*/true);
  EXPECT_EQ(Request(kOwnAddress, port_, Get("/debug/transfer?addr=/services/transfer")), 200);
  EXPECT_EQ(Request(kOwnAddress, port_, Get("/debug/pprof/")), 200);
  ExpectResponsive("remote control", kOwnAddress);
}

}  // namespace
}  // namespace agent
