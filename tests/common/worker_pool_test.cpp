#include "common/worker_pool.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace agent {
namespace {

using testing_support::Eventually;

TEST(WorkerPoolTest, GrowsWhileJobsBlockAndShrinksBackToTheKeptWorkers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  {
    WorkerPool pool("test-worker", 1);
    for (int i = 0; i < 3; ++i)
      pool.Run([&] {
        released.wait();
        ++done;
      });
    EXPECT_EQ(pool.Workers(), 3u);  // no job waits behind a blocked one
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return done == 3 && pool.Workers() == 1; }));

    pool.Run([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done == 4 && pool.Workers() == 1; }));
    for (int i = 0; i < 5; ++i) pool.Run([&] { ++done; });
  }  // waits for the queued jobs too
  EXPECT_EQ(done, 9);
}

}  // namespace
}  // namespace agent
