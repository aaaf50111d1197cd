#include "helper_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

// Every index once, for thread counts below, at and above the task count, and again with
// the helpers of the calls before (they are kept and lent again).
TEST(HelperThreads, ParallelForRunsEveryIndexOnce) {
  for (int round = 0; round < 2; ++round)
    for (int threads : {0, 1, 2, 7, 33})
      for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{1000}}) {
        std::vector<std::atomic<int>> seen(n);
        parallel_for(threads, n, [&](size_t i) { seen[i].fetch_add(1); });
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(seen[i].load(), 1) << "threads " << threads << ", n " << n << ", i " << i;
      }
}

TEST(HelperThreads, AnExceptionReachesTheCallerAfterEveryTask) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(4, 100,
                            [&](size_t i) {
                              ran.fetch_add(1);
                              if (i == 17) throw std::runtime_error("task 17");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);  // the other threads took the indices after it

  HelperGroup group;
  group.start(3, [](int t) {
    if (t == 1) throw std::logic_error("task 1");
  });
  EXPECT_THROW(group.wait(), std::logic_error);
  EXPECT_NO_THROW(group.wait());  // reported once
}

// Tasks that wait on one another run at once, and a task may itself use parallel_for
// (the pool grows instead of waiting for its own helpers).
TEST(HelperThreads, GroupTasksRunAtOnceAndMayUseParallelFor) {
  constexpr int count = 6;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  std::vector<long long> sums(count, 0);
  HelperGroup group;
  group.start(count, [&](int t) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      all_in.notify_all();
      all_in.wait(lock, [&] { return arrived == count; });  // hangs unless all run at once
    }
    std::atomic<long long> sum{0};
    parallel_for(3, 100, [&](size_t i) { sum.fetch_add(static_cast<long long>(i)); });
    sums[t] = sum.load();
  });
  EXPECT_EQ(group.started(), count);
  group.wait();
  for (long long s : sums) EXPECT_EQ(s, 4950);
}
