// The profiling pages: index, CPU profile (one at a time, timed by the clock),
// thread list, and the pages pprof's remote mode asks for.
#include "http/pprof.h"

#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "http/api_fixture.h"

namespace agent::http {
namespace {

using testing_support::ApiFixture;
using testing_support::Eventually;

// Checks the profiling pages with a clock the test moves by hand and with process files written
// below tree_. A profile request sleeps on clock_ until its time is over, so it runs in a
// std::async task while the test waits for the sleeper, advances the clock and then collects the
// reply. Requests that are refused return without the clock moving.
class PprofTest : public ApiFixture {
 protected:
  void SetUp() override { StartHttp(); }
};

TEST_F(PprofTest, OneCpuProfileAtATimeLastingTheAskedSeconds) {
  auto first = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile?seconds=5"); });
  // The profile must be running before the test goes on. Otherwise the second request could get
  // the profiler first, or the clock could move before the sleep began.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const auto refused = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Could not enable CPU profiling: cpu profiling already in use");
  clock_.Advance(std::chrono::seconds(4));
  // 4 of the 5 seconds have passed on the manual clock. The 50 ms are real time, given to a reply
  // that came too early.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "5 s are not over";
  clock_.Advance(std::chrono::seconds(1));
  const auto profile = first.get();
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.headers.at("Content-Type"), "application/octet-stream");
  // A gperftools CPU profile starts with the header words 0, 3, 0.
  ASSERT_GE(profile.body.size(), 3 * sizeof(uintptr_t));
  // The header is made of pointer-sized words. The size check above makes sure that three of them
  // can be read.
  const auto* words = reinterpret_cast<const uintptr_t*>(profile.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  // The length must be a plain whole number within limits: 0 is too short, 301 too long, and "1e3"
  // is not taken as 1000. An empty value is refused too, unlike a missing one, which gets the
  // default below.
  for (const char* bad : {"x", "0", "-1", "301", "1e3", ""}) {
    EXPECT_EQ(Get(std::string("/debug/pprof/profile?seconds=") + bad).status, 400) << bad;
  }
  auto next = std::async(std::launch::async, [&] { return Get("/debug/pprof/profile"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(kDefaultProfileSeconds));
  EXPECT_EQ(next.get().status, 200) << "no length means the default, and the profiler was free again";
}

// google-pprof's remote mode fetches the profile by URL and reads it with the
// program's symbols (its fetched copies go to PPROF_TMPDIR, here a temp dir).
TEST_F(PprofTest, GooglePprofReadsTheProfileByUrl) {
  if (::access("/usr/bin/google-pprof", X_OK) != 0) GTEST_SKIP() << "google-perftools is not installed";
  // The server lives in the test's own process, so /proc/<pid>/exe is the program whose symbols
  // fit the profile. Standard error is merged in because the output is searched for a message
  // below.
  const std::string command = "PPROF_TMPDIR=" + tree_.root() + " /usr/bin/google-pprof --text --seconds=2 /proc/" +
                              std::to_string(::getpid()) + "/exe http://127.0.0.1:" + std::to_string(port()) +
                              "/debug/pprof/profile 2>&1";
  // The command blocks until the profile is complete, and that needs the clock to be moved from
  // the test's thread.
  auto run = std::async(std::launch::async, [&] {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    return std::make_pair(status, out);
  });
  // Starting an external program takes longer than a direct request, hence the long limit.
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(60)));
  clock_.Advance(std::chrono::seconds(2));
  const auto [status, out] = run.get();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Wrote profile to "), std::string::npos) << out;
}

TEST_F(PprofTest, IndexThreadsHeapAndTheRemoteModePages) {
  // In the stat format the user and system times are fields 14 and 15, here 7 and 3. The second
  // thread's name contains a space, so fields cannot be counted by splitting the whole line at
  // spaces.
  tree_.Write("proc/self/task/100/stat", "100 (agent) S 1 1 1 0 -1 0 0 0 0 0 7 3 0 0 20 0 2 0 1\n");
  tree_.Write("proc/self/task/101/stat", "101 (grpc worker) R 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 2 0 1\n");
  // The length is given because the text has NUL bytes inside, where a plain literal would end.
  // The three arguments take 6 + 3 + 9 = 18 bytes, and the literal's own terminator makes 19.
  tree_.Write("proc/self/cmdline", std::string("agent\0-c\0cfg.json\0", 19));
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // In the POST to the symbol page, addresses are joined by "+". Neither of these two yields a
  // name, which gives an empty reply and not an error. A POST to the heap page finds no route,
  // while a GET finds one that reports 501.
  const Case cases[] = {
      {"GET", "/debug/pprof/threads", "", 200,
       "threads: 2\n\n100 (agent) state=S utime=7 stime=3\n101 (grpc worker) state=R utime=1 stime=2\n"},
      {"GET", "/debug/pprof/cmdline", "", 200, std::string("agent\0-c\0cfg.json\0", 19)},
      {"GET", "/debug/pprof/symbol", "", 200, "num_symbols: 1\n"},
      {"POST", "/debug/pprof/symbol", "0x0+zz", 200, ""},
      {"GET", "/debug/pprof/heap", "", 501, "heap profile not available: the agent is built without tcmalloc"},
      {"POST", "/debug/pprof/heap", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    const auto reply = testing_support::Fetch(testing_support::kLoopback, port(), c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.reply) << c.target;
  }
  const auto index = Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile?seconds=N"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/", testing_support::kMiniHost).status, 403) << "the relay's pages are host-only too";
}

}  // namespace
}  // namespace agent::http
