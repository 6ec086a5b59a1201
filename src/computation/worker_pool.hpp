// Native threads kept from one batch to the next.
//
// Starting a thread costs tens of microseconds on some machines (a virtual
// machine's stack mapping and its cross-processor interrupts), so that eight
// threads started per call would take a good share of a batch that itself
// runs for a millisecond. The pool starts its threads once, when a batch
// first asks for them, and parks them between batches. It serves one batch
// at a time: a batch that finds it in use starts threads of its own.
//
// After fork() the child has none of the parent's threads: the pool then
// starts afresh (the parent's stays behind, unreachable, as it must, since
// its locks may have been held when the process was copied).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

namespace tuvex {

class WorkerPool {
 public:
  // The process's pool, or null while another batch holds it. The holder
  // hands it back with release().
  static WorkerPool* acquire();
  void release();

  // Runs work(1), ..., work(n) on pool threads, where n is `helpers` or as
  // many as could be started (returned; threads the system refuses are not
  // retried). `work` must outlive wait() and must not throw.
  std::size_t start(std::size_t helpers, const std::function<void(std::size_t)>& work);
  // Until every work(k) started has returned.
  void wait();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  WorkerPool();
  ~WorkerPool() = default;

  struct Worker {
    std::binary_semaphore go{0};
  };

  void serve(Worker& worker, std::size_t index);
  void wake_after(std::size_t count, std::size_t first);

  const int process_;
  std::mutex in_use_;
  std::vector<std::unique_ptr<Worker>> workers_;  // grows only
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t started_ = 0;  // how many threads the current batch woke
  std::atomic<std::size_t> running_{0};
};

}  // namespace tuvex
