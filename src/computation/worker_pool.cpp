// The worker pool: threads started once, parked on a semaphore each.
#include "computation/worker_pool.hpp"

#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

namespace tuvex {

WorkerPool::WorkerPool() : process_(static_cast<int>(getpid())) {}

WorkerPool* WorkerPool::acquire() {
  // Never freed: parked threads read it until the process ends.
  static std::atomic<WorkerPool*> current{nullptr};
  WorkerPool* pool = current.load(std::memory_order_acquire);
  if (pool == nullptr || pool->process_ != static_cast<int>(getpid())) {
    auto* fresh = new WorkerPool();
    if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
      pool = fresh;
    } else {
      delete fresh;  // another thread's is in place (`pool` now points to it)
    }
  }
  return pool->in_use_.try_lock() ? pool : nullptr;
}

void WorkerPool::release() { in_use_.unlock(); }

std::size_t WorkerPool::start(std::size_t helpers, const std::function<void(std::size_t)>& work) {
  while (workers_.size() < helpers) {
    workers_.push_back(std::make_unique<Worker>());
    try {
      std::thread(&WorkerPool::serve, this, std::ref(*workers_.back()), workers_.size() - 1)
          .detach();
    } catch (const std::system_error&) {
      workers_.pop_back();  // the system has no thread to give: fewer helpers
      break;
    }
  }
  const std::size_t count = std::min(helpers, workers_.size());
  work_ = &work;
  started_ = count;
  running_.store(count, std::memory_order_release);
  wake_after(count, 0);
  return count;
}

// Waking a parked thread takes a system call that can cost as much as a
// chunk of work, so the wake-ups spread as a binary tree: the caller wakes
// two threads, each woken thread two more, and so on.
void WorkerPool::wake_after(std::size_t count, std::size_t first) {
  for (std::size_t i = first; i < std::min(first + 2, count); ++i) workers_[i]->go.release();
}

void WorkerPool::wait() {
  for (std::size_t left = running_.load(std::memory_order_acquire); left != 0;
       left = running_.load(std::memory_order_acquire)) {
    running_.wait(left, std::memory_order_acquire);
  }
}

void WorkerPool::serve(Worker& worker, std::size_t index) {
  while (true) {
    worker.go.acquire();
    wake_after(started_, 2 * index + 2);
    (*work_)(index + 1);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_all();
  }
}

}  // namespace tuvex
