/*
 * Checks how a PushBatcher groups pushes into upstream calls and hands each call's result back to
 * its pushes. Both tests hold the first call on a future, queue more pushes behind it and then
 * release it, so the grouping does not hang on thread timing. The batcher sits in an inner scope
 * and dies before the recorders its callbacks point to.
 */
#include "http/push_batcher.h"

#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace agent::http {
namespace {

using testing_support::Eventually;

// An upstream whose calls are recorded and can be held until released; the
// result of the n-th call is results[n] (OK past the end).
struct Upstream {
  std::mutex mu;
  std::vector<std::vector<int>> calls;
  std::vector<absl::Status> results;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool hold_first = false;

  absl::Status Send(const std::vector<int>& samples) {
    size_t index;
    {
      std::lock_guard lock(mu);
      index = calls.size();
      calls.push_back(samples);
    }
    // Waits without holding mu: the test polls Calls(), which takes the same mutex, while this
    // call is held.
    if (index == 0 && hold_first) released.wait();
    std::lock_guard lock(mu);
    return index < results.size() ? results[index] : absl::OkStatus();
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

struct Answers {
  std::mutex mu;
  std::vector<std::pair<int, absl::Status>> got;  // (push id, status)
  PushBatcher<int>::Done For(int id) {
    return [this, id](const absl::Status& status) {
      std::lock_guard lock(mu);
      got.emplace_back(id, status);
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(PushBatcherTest, PushesArrivingDuringACallJoinTheNextAndShareItsResult) {
  Upstream upstream;
  upstream.hold_first = true;
  upstream.results = {absl::OkStatus(), absl::UnavailableError("transfer down")};
  Answers answers;
  {
    PushBatcher<int> batcher([&](const std::vector<int>& s) { return upstream.Send(s); }, 100);
    batcher.Submit({1}, answers.For(1));
    // Later pushes may be submitted only once the first call is recorded, or they could join it.
    ASSERT_TRUE(Eventually([&] { return upstream.Calls() == 1; }));
    batcher.Submit({2, 3}, answers.For(2));
    batcher.Submit({4}, answers.For(3));
    upstream.release.set_value();
    ASSERT_TRUE(Eventually([&] { return answers.Size() == 3; }));
  }
  EXPECT_EQ(upstream.calls, (std::vector<std::vector<int>>{{1}, {2, 3, 4}}));
  ASSERT_EQ(answers.got.size(), 3u);
  EXPECT_EQ(answers.got[0], std::make_pair(1, absl::OkStatus()));
  EXPECT_EQ(answers.got[1], std::make_pair(2, absl::UnavailableError("transfer down")));
  // Pushes 2 and 3 travelled in one call, {2, 3, 4}, so both get results[1].
  EXPECT_EQ(answers.got[2], std::make_pair(3, absl::UnavailableError("transfer down")));
}

TEST(PushBatcherTest, CallsCarryWholePushesUpToTheLimitAndALargerPushAlone) {
  Upstream upstream;
  upstream.hold_first = true;
  Answers answers;
  {
    PushBatcher<int> batcher([&](const std::vector<int>& s) { return upstream.Send(s); }, 3);
    batcher.Submit({0}, answers.For(0));
    ASSERT_TRUE(Eventually([&] { return upstream.Calls() == 1; }));
    batcher.Submit({1, 2}, answers.For(1));
    batcher.Submit({3, 4}, answers.For(2));  // would pass the limit with the one before
    batcher.Submit({5, 6, 7, 8}, answers.For(3));
    batcher.Submit({9}, answers.For(4));
    upstream.release.set_value();
  }  // the destructor sends what is still queued
  // With a limit of 3, {1, 2} and {3, 4} would make 4 samples and stay apart. The push of four
  // exceeds the limit by itself, yet goes out unsplit, and {9} cannot join it.
  EXPECT_EQ(upstream.calls, (std::vector<std::vector<int>>{{0}, {1, 2}, {3, 4}, {5, 6, 7, 8}, {9}}));
  EXPECT_EQ(answers.Size(), 5u);
}

}  // namespace
}  // namespace agent::http
