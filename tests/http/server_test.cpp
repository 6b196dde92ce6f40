// The limits every listener keeps, on a real server over loopback: header and
// body sizes, time-outs, the connection cap, and failures that must not end it.
#include "http/server.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/eventually.h"
#include "support/http_client.h"

namespace agent::http {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr uint64_t kBodyLimit = 1024;

class ServerTest : public testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  // Sets the body limit and the idle time-out whatever the caller passed, but shortens
  // read_timeout only if it equals kReadTimeout, so any other value a test gives gets through.
  // Port 0 lets the system pick a free port, so port_ can be read only after Listen.
  void Start(ServerOptions options) {
    options.body_limit = kBodyLimit;
    if (options.read_timeout == kReadTimeout) options.read_timeout = 300ms;
    options.idle_timeout = 400ms;
    options.refused_conns = &refused_;
    router_.Add(
        "POST", "/echo",
        [this](const Request& request) {
          ++served_;
          return Response::Text(200, std::to_string(request.body.size()));
        },
        Runs::kInline);
    router_.Add("GET", "/throw", [](const Request&) -> Response { throw std::bad_alloc(); });
    // Sets held_ before it blocks, so a test that sees held_ knows the request has reached its
    // handler. The wait ends at once if release_ is already true.
    router_.Add("POST", "/hold", [this](const Request&) {
      held_ = true;
      release_.wait(false);
      return Response::Text(200, "released");
    });
    server_ = std::make_unique<HttpServer>(router_, pool_, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    port_ = server_->Port();
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // Lets a handler blocked in /hold go first, then stops the server and joins the Serve thread
  // before the object that thread uses is destroyed. With no server it ends after Release, so
  // TearDown may follow a test that never started one.
  void Stop() {
    Release();
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  testing_support::HttpReply Raw(const std::string& bytes) {
    return testing_support::FetchRaw("127.0.0.1", port_, bytes);
  }
  bool Answers() { return testing_support::Fetch("127.0.0.1", port_, "POST", "/echo", "abc").status == 200; }

  // A connected socket, after `bytes` were sent on it.
  tcp::socket Connect(const std::string& bytes = "") {
    tcp::socket socket(io_);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)});
    if (!bytes.empty()) boost::asio::write(socket, boost::asio::buffer(bytes));
    return socket;
  }
  // Whether the server closes `socket` within `limit` (whatever it wrote before).
  static bool ClosedWithin(tcp::socket& socket, std::chrono::milliseconds limit) {
    // Reads and drops what arrives until the peer closes or the deadline passes. Non-blocking
    // reads keep a silent socket from holding the loop beyond the limit; would_block means still
    // open, while any other error counts as closed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char scratch[4096];
    socket.non_blocking(true);
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      socket.read_some(boost::asio::buffer(scratch), ec);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
      if (ec && ec != boost::asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Router router_;
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<HttpServer> server_;
  std::jthread thread_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<int64_t> refused_{0};
  boost::asio::io_context io_;
  // "/hold" answers once released, keeping its body's share of the budget till then.
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  void Release() {
    release_ = true;
    release_.notify_all();
  }
};

// The Content-Length of 2^40 bytes comes without a body, so its 413 has to rest on the header
// alone. The chunked body passes the limit only with its second chunk: 0x400 + 0x10 = 1040 bytes
// against 1024.
TEST_F(ServerTest, OversizedRequestsAreRefusedAndNeverServed) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"a 100 KiB header line", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", 431},
      {"a declared length beyond the limit, body never sent", head + "Content-Length: 1099511627776\r\n\r\n", 413},
      {"a chunked body growing past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(0x400, 'x') + "\r\n10\r\n" +
           std::string(16, 'y') + "\r\n0\r\n\r\n",
       413},
      {"a body just at the limit", head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'z'), 200},
      {"a malformed request line", "GET\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // served_ is raised inside the handler and runs on from case to case, so each case checks the
    // difference: 1 for the 200, 0 for a refusal.
    const int before = served_;
    const auto reply = Raw(c.bytes);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(served_ - before, c.status == 200 ? 1 : 0) << c.what;
  }
  EXPECT_TRUE(Answers());
}

TEST_F(ServerTest, AHandlerThatThrowsGets500AndTheServerGoesOn) {
  EXPECT_EQ(testing_support::Fetch("127.0.0.1", port_, "GET", "/throw").status, 500);
  EXPECT_TRUE(Answers());
}

TEST_F(ServerTest, ReadsTimeOutWithoutProgressButASteadySenderIsServed) {
  // One peer stops before the blank line that ends the header, the other after 2 of 10 body bytes.
  // Both are open at once, so their time-outs run side by side.
  tcp::socket stalled_header = Connect("POST /echo HTTP/1.1\r\nHost: x\r\n");
  tcp::socket stalled_body = Connect("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(ClosedWithin(stalled_header, 5s));
  EXPECT_TRUE(ClosedWithin(stalled_body, 5s));

  // A body that keeps coming, a byte per 100 ms, outlasts the 300 ms time-out.
  tcp::socket steady = Connect("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  // Six gaps of 100 ms make 600 ms in all, twice the time-out, yet no single gap reaches it: the
  // limit applies to the wait for progress, not to the whole body.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    boost::asio::write(steady, boost::asio::buffer("x", 1));
  }
  std::string reply(64, '\0');
  boost::system::error_code ec;
  // Returns once 12 bytes are in, the length of "HTTP/1.1 200". On an early close ec takes the
  // error, and the zero bytes left in reply make the comparison fail.
  const size_t n = boost::asio::read(steady, boost::asio::buffer(reply), boost::asio::transfer_at_least(12), ec);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, n);
  EXPECT_TRUE(ClosedWithin(steady, 5s)) << "an idle keep-alive connection is closed";
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnceAndCounted) {
  // SetUp has already started a server without this cap, so it is replaced here.
  Stop();
  Start({.max_conns = 3});
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect());
  std::this_thread::sleep_for(50ms);  // let the server accept them
  tcp::socket extra = Connect();
  EXPECT_TRUE(ClosedWithin(extra, 2s));
  EXPECT_EQ(refused_, 1);
  held.clear();
  // Polled because the server needs time to notice the closed sockets. A try made too early can
  // itself be refused and raise refused_, which is why the count is checked before.
  EXPECT_TRUE(testing_support::Eventually([&] { return Answers(); })) << "room again once they left";
}

// Two bodies of 1000 bytes against a budget of 1024: the second is not read while
// the first holds its share.
class BodyBudgetServerTest : public ServerTest {
 protected:
  void SetUp() override {}
  // Returns with the first body surely in its handler, since held_ is set there: 1000 of 1024
  // bytes are taken and only 24 are left for others.
  void StartWithBudget(std::chrono::milliseconds read_timeout) {
    Start({.read_timeout = read_timeout, .body_budget = &budget_});
    holder_ = std::jthread([this] { hold_reply_ = Post("/hold"); });
    ASSERT_TRUE(testing_support::Eventually([&] { return held_.load(); }));
    EXPECT_EQ(budget_.Held(), 1000u);
  }
  testing_support::HttpReply Post(const std::string& target) {
    return testing_support::Fetch("127.0.0.1", port_, "POST", target, std::string(1000, 'b'));
  }

  BodyBudget budget_{1024};
  std::jthread holder_;
  testing_support::HttpReply hold_reply_;
};

TEST_F(BodyBudgetServerTest, ABodyThatWaitsPastTheReadTimeOutGets503WithRetryAfter) {
  StartWithBudget(300ms);
  const auto busy = Post("/echo");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.count("Retry-After"), 1u) << busy.body;
  EXPECT_EQ(served_, 0);
  // The 3 bytes that Answers() posts are within the 24 left. It comes after the served_ check
  // because it adds one.
  EXPECT_TRUE(Answers()) << "a request without a body needs no share";
  Release();
  // hold_reply_ is written by the holder thread, so it may be read only after the join.
  holder_.join();
  EXPECT_EQ(hold_reply_.status, 200);
  EXPECT_TRUE(testing_support::Eventually([&] { return budget_.Held() == 0; })) << "every share comes back";
}

TEST_F(BodyBudgetServerTest, AWaitingBodyIsReadOnceMemoryComesBack) {
  // The long time-out leaves the second body waiting, where 300 ms would end in a 503.
  StartWithBudget(10s);
  std::jthread waiter([this] { EXPECT_EQ(Post("/echo").status, 200); });
  std::this_thread::sleep_for(100ms);  // the second request is waiting for its share
  EXPECT_EQ(served_, 0);
  Release();
  waiter.join();
  holder_.join();
  EXPECT_EQ(served_, 1);
  EXPECT_TRUE(testing_support::Eventually([&] { return budget_.Held() == 0; }));
}

}  // namespace
}  // namespace agent::http
