// Threads kept for the whole process and lent to its parallel steps in turn. Making and
// joining 14 threads took about 0.5 ms on a 15-core machine, and a run's loading alone
// asked for a set of them a dozen times; a helper made once waits for its next task.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

// Runs task(i) for every i in [0, n) on up to `threads` threads, the caller's among them;
// the threads take indices in turn, so independent tasks give the same results for any
// thread count. Fewer threads when no more can be made. The first exception of a task
// reaches the caller, once every task has ended.
void parallel_for(int threads, size_t n, const std::function<void(size_t)>& task);

// Tasks task(0), ..., task(count - 1) running at once on helper threads beside the caller
// (for tasks that wait on one another, as a pool of workers does). The destructor waits
// for them.
class HelperGroup {
 public:
  HelperGroup();
  ~HelperGroup();
  HelperGroup(const HelperGroup&) = delete;
  HelperGroup& operator=(const HelperGroup&) = delete;

  // Starts task(t) for t in [0, count). Throws std::system_error when a thread cannot be
  // made: the tasks started before it keep running; started() tells how many.
  void start(int count, std::function<void(int)> task);
  int started() const { return started_; }
  // Waits until every task started has ended; rethrows the first exception of one.
  void wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
  int started_ = 0;
};
