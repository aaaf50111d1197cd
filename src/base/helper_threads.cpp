#include "helper_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Helper {
  std::condition_variable wake;
  std::function<void()> job;
  bool assigned = false;
};

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Helper>> helpers;
  std::vector<Helper*> idle;
};

// Never destroyed: at the process's end its helpers may still wait for a task.
Pool& pool() {
  static Pool* const p = new Pool();
  return *p;
}

void serve(Helper* h) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    h->wake.wait(lock, [h] { return h->assigned; });
    std::function<void()> job = std::move(h->job);
    h->job = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the helper is lent again
    lock.lock();
    h->assigned = false;
    p.idle.push_back(h);
  }
}

// Hands `job` to an idle helper, made when none is idle. Throws std::system_error (or
// std::bad_alloc) when none can be made, with nothing changed.
void lend(std::function<void()> job) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  Helper* h = nullptr;
  if (p.idle.empty()) {
    p.helpers.reserve(p.helpers.size() + 1);
    p.idle.reserve(p.helpers.size() + 1);
    auto made = std::make_unique<Helper>();
    std::thread(serve, made.get()).detach();  // it waits for the lock held here
    h = made.get();
    p.helpers.push_back(std::move(made));
  } else {
    h = p.idle.back();
    p.idle.pop_back();
  }
  h->job = std::move(job);
  h->assigned = true;
  h->wake.notify_one();
}

}  // namespace

struct HelperGroup::State {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  std::exception_ptr error;
};

HelperGroup::HelperGroup() : state_(std::make_shared<State>()) {}

HelperGroup::~HelperGroup() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->running == 0; });
}

void HelperGroup::start(int count, std::function<void(int)> task) {
  auto shared = std::make_shared<const std::function<void(int)>>(std::move(task));
  for (int t = 0; t < count; ++t) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->running;
    }
    std::shared_ptr<State> state = state_;
    try {
      lend([state, shared, t] {
        try {
          (*shared)(t);
        } catch (...) {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (!state->error) state->error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        if (--state->running == 0) state->ended.notify_all();
      });
    } catch (...) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->running;
      throw;
    }
    ++started_;
  }
}

void HelperGroup::wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->running == 0; });
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
}

void parallel_for(int threads, size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) task(i);
  };
  const size_t wanted = std::min<size_t>(threads > 1 ? static_cast<size_t>(threads) - 1 : 0, n - 1);
  HelperGroup group;  // declared after what its tasks use: it waits for them first
  try {
    group.start(static_cast<int>(wanted), [&loop](int) { loop(); });
  } catch (const std::system_error&) {
    // fewer helpers: the same results
  }
  std::exception_ptr mine;
  try {
    loop();
  } catch (...) {
    mine = std::current_exception();
  }
  group.wait();
  if (mine) std::rethrow_exception(mine);
}
