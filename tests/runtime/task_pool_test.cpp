#include "runtime/task_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/oneshot.h"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end at once; reaching it means a job was lost.
constexpr auto kLimit = 10s;

TEST(TaskPoolTest, EveryJobPostedFromManyThreadsRunsOnce) {
  constexpr int kPosters = 4, kJobs = 2000;
  std::vector<std::atomic<int>> runs(kPosters * kJobs);
  {
    TaskPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i) {
          pool.post([&runs, k = p * kJobs + i] { ++runs[k]; });
          // Now and then the threads run dry and spin or sleep before the next job.
          if (i % 250 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    for (auto& t : posters) t.join();
    pool.join();
  }
  for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k], 1) << "job " << k;
}

TEST(TaskPoolTest, AJobPostedAfterAnyPauseRuns) {
  // Pauses shorter than the spin, about as long, and longer: the job posted next finds a
  // thread spinning, one about to sleep, or one asleep, and must run all the same.
  TaskPool pool(2);
  for (auto pause : {0us, 20us, TaskPool::kSpin - 5us, TaskPool::kSpin, TaskPool::kSpin + 50us, 2000us}) {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(pause);
      auto [tx, rx] = oneshot<int>();
      pool.post([tx = std::move(tx), i]() mutable { tx.send(i); });
      auto got = rx.recv_for(kLimit);
      ASSERT_TRUE(got.has_value()) << "after a pause of " << pause.count() << " us";
      EXPECT_EQ(*got, i);
    }
  }
}

TEST(TaskPoolTest, JoinRunsWhatIsQueuedAndWhatJobsPostMeanwhile) {
  TaskPool pool(1);
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  // The only thread is held by the first job while join() begins; the job then posts one
  // more, which still runs, after those queued before it.
  pool.post([&] {
    std::this_thread::sleep_for(50ms);
    record(1);
    pool.post([&] { record(6); });
  });
  for (int n = 2; n <= 5; ++n) pool.post([&, n] { record(n); });
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  pool.join();  // a second call is harmless
}

}  // namespace
}  // namespace orvane::runtime
