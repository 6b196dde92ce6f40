// 200 local clients push to "/api/update" and "/api/upload" at once for ten
// seconds (a minute with AGENT_FAULT_SCALE=long): the agent stays up, every
// sample it accepted reaches the transfer service, and its counters add up.

#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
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
using testing_support::FaultFixture;
using testing_support::HttpConnection;
using testing_support::HttpReply;
using testing_support::ReadFile;

// Two hundred threads each alternate a bare sample array to one route with a wrapped request to
// the other, and tally every reply against the status they expected. The test merges the tallies
// and compares three views of the same traffic: the tags clients saw accepted, the requests the
// sink logged, and the agent's own counters. A tag unique to each sample ties the first two
// together. The order matters: clients must be joined before their tallies are read, and the
// arrival check comes before the counter checks.
constexpr int kClients = 200;
constexpr int kSamplesPerRequest = 5;
constexpr int kInvalidEvery = 10;  // every tenth upload breaks the metric pattern

// What one client saw.
struct ClientTally {
  std::vector<std::string> accepted_tags;  // one per accepted sample
  // Kept apart from the accepted tags because the test compares one agent counter with uploads
  // alone.
  int64_t accepted_uploaded = 0;           // accepted samples that went through "/api/upload"
  int64_t rejected_uploads = 0;            // "/api/upload" requests answered 400
  int64_t unexpected = 0;                  // replies other than the expected one, or none
  std::string first_unexpected;            // the first of them: status and body
  int64_t requests = 0;
};

// The tags are the sample's identity, since values overlap between requests: n=4 with k=1 and n=5
// with k=0 both carry the value 5. Client, n and k together never repeat within a run, so a lost
// sample can be told from its neighbours.
nlohmann::json LoadSamples(const std::string& metric, int client, int64_t n) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json samples = nlohmann::json::array();
  for (int k = 0; k < kSamplesPerRequest; ++k)
    samples.push_back(
        {{"Metric", metric},
         {"Endpoint", "load-host"},
         {"Value", n + k},
         {"Timestamp", now},
         {"Tags", "c=" + std::to_string(client) + ",n=" + std::to_string(n) + ",k=" + std::to_string(k)}});
  return samples;
}

// Stops at the first check of the clock past `end`, so a request already under way is finished and
// counted. The tally belongs to this thread alone until it is joined, which is why nothing here
// locks.
void RunClient(int port, int client, std::chrono::steady_clock::time_point end, ClientTally& tally) {
  HttpConnection connection("127.0.0.1", port);
  for (int64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
    ++tally.requests;
    const bool upload = n % 2 == 1;
    // Odd n are uploads and n / 2 numbers them from 0, so n = 1, 21, 41 are the bad ones. The
    // first upload is among them, so even a slow client sends one.
    const bool invalid = upload && (n / 2) % kInvalidEvery == 0;
    const nlohmann::json samples = LoadSamples(invalid ? "Faults-load" : "faults.load.push", client, n);
    HttpReply reply;
    if (upload) {
      const nlohmann::json request = {{"SessionId", "s" + std::to_string(client)},
                                      {"Ip", "127.0.0.1"},
                                      {"Token", "cli0987654"},
                                      {"MetricValues", samples}};
      reply = connection.Call("POST", "/api/upload", request.dump());
    } else {
      reply = connection.Call("POST", "/api/update", samples.dump());
    }
    if (upload && reply.status == 400) ++tally.rejected_uploads;
    // The increment runs only when the status differs from the expected one, and the text is kept
    // only when the count was still 0. Later surprises are counted without being stored.
    if (reply.status != (invalid ? 400 : 200) && tally.unexpected++ == 0)
      tally.first_unexpected = std::string(upload ? "upload" : "update") + ": " + std::to_string(reply.status) + " " +
                               reply.body.substr(0, 200);
    if (reply.status != 200) continue;
    for (const auto& sample : samples) tally.accepted_tags.push_back(sample["Tags"]);
    if (upload) tally.accepted_uploaded += kSamplesPerRequest;
  }
}

class PushLoadTest : public FaultFixture {
 protected:
  // Samples in the sink's Update requests: all of them, and the tags of the pushed ones.
  int64_t ArrivedTotal(std::set<std::string>* pushed_tags) const {
    // The total counts repeated deliveries, while the set folds equal tags into one. A sample
    // delivered twice therefore shows in the total but not in the tags.
    int64_t total = 0;
    for (const auto& sample : Samples()) {
      ++total;
      if (pushed_tags != nullptr && sample.value("Metric", "") == "faults.load.push")
        pushed_tags->insert(sample.value("Tags", ""));
    }
    return total;
  }
  std::string WarningsAndErrors() const {
    std::istringstream log(AgentLogText());
    std::string lines;
    for (std::string line; std::getline(log, line);)
      if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos) lines += line + "\n";
    return lines;
  }
  // A counter that is absent or not a number gives -1, which cannot equal the non-negative tallies
  // it is compared with.
  int64_t StatNumber(int port, const std::string& group, const std::string& name) const {
    const auto value = Stat(port, group, name);
    return value.is_number() ? value.get<int64_t>() : -1;
  }
};

TEST_F(PushLoadTest, EveryAcceptedSampleArrivesAndTheCountersAddUp) {
  ASSERT_FALSE(StartSink("127.0.0.1:0").empty()) << ReadFile(Path("sink.err"));
  const int port = testing_support::UnusedLoopbackPort();
  // Built-in rows once a minute, so that the counters can be caught at rest.
  StartAgent({{"http", {{"enabled", true}, {"listen_port", port}}},
              {"transfer", {{"timeout", 10}, {"interval", 60}}},
              {"interval", {{"cpu", 60}, {"net", 60}, {"mem", 60}, {"load", 60}, {"diskio", 60}, {"agent", 60}}}});
  // Clients start only once the HTTP side answers; otherwise early failed connections would count
  // as unexpected replies.
  ASSERT_TRUE(WaitFor([&] { return testing_support::HttpCall(port, "GET", "/api/version").status == 200; }, 60s))
      << ReadFile(Path("agent.err"));

  const auto length = testing_support::LongScale() ? 60s : 10s;
  const auto start = std::chrono::steady_clock::now();
  // Sized before the threads start, so no element moves while a client holds a reference to its
  // own.
  std::vector<ClientTally> tallies(kClients);
  {
    // Leaving this block destroys the jthreads, which joins them. Only then may the tallies be
    // read.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back([&, c] { RunClient(port, c, start + length, tallies[c]); });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Collects the numbers only; the tags go into the set below, whose sorted order std::includes
  // relies on.
  ClientTally sum;
  std::set<std::string> accepted;
  for (const auto& t : tallies) {
    accepted.insert(t.accepted_tags.begin(), t.accepted_tags.end());
    sum.accepted_uploaded += t.accepted_uploaded;
    sum.rejected_uploads += t.rejected_uploads;
    sum.unexpected += t.unexpected;
    if (!t.first_unexpected.empty()) sum.first_unexpected += t.first_unexpected + "\n";
    sum.requests += t.requests;
  }
  ASSERT_TRUE(testing_support::Alive(agent_->pid())) << ReadFile(Path("agent.err"));
  EXPECT_EQ(sum.unexpected, 0) << "replies other than 200 for good and 400 for bad requests:\n"
                               << sum.first_unexpected << WarningsAndErrors();

  std::set<std::string> arrived;
  const auto all_arrived = [&] {
    // Each poll reads all arrivals afresh, so the previous result is dropped first.
    arrived.clear();
    ArrivedTotal(&arrived);
    return std::includes(arrived.begin(), arrived.end(), accepted.begin(), accepted.end());
  };
  EXPECT_TRUE(WaitFor(all_arrived, 120s));
  int64_t lost = 0;
  for (const auto& tags : accepted) lost += arrived.contains(tags) ? 0 : 1;
  std::cout << "[faults] load: " << kClients << " clients, " << sum.requests << " requests in " << seconds << " s ("
            << sum.requests / seconds << "/s), " << accepted.size() << " samples accepted, " << lost << " lost\n";

  // Samples are compared here, five to an accepted upload, while the next line compares whole
  // refused requests.
  EXPECT_EQ(StatNumber(port, "thirdpart", "kestrel3.thirdpart.success.data"), sum.accepted_uploaded);
  EXPECT_EQ(StatNumber(port, "thirdpart", "kestrel3.thirdpart.failed.req"), sum.rejected_uploads);
  // Everything the service received was counted once by the agent, as its own
  // or pushed samples: caught when nothing arrives while the counters are read.
  int64_t counted = 0, received = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        received = ArrivedTotal(nullptr);
        counted = StatNumber(port, "data", "kestrel3.collect.success.data") +
                  StatNumber(port, "thirdpart", "kestrel3.thirdpart.success.data");
        // Reading the arrivals again shows whether any landed between the first read and the
        // counters. If so, the two sides describe different moments and the poll tries again.
        return counted == received && ArrivedTotal(nullptr) == received;
      },
      90s))
      << counted << " counted, " << received << " received";

  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace agent
