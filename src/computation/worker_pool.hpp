// Native threads kept from one batch to the next.
//
// Starting a thread costs tens of microseconds on some machines (a virtual
// machine's stack mapping and its cross-processor interrupts), so that eight
// threads started per call would take a good share of a batch that itself
// runs for a millisecond. The pool starts its threads once, when a batch
// first asks for them, and parks them between batches. It serves one batch
// at a time: a batch that finds it in use starts threads of its own.
//
// Waking a parked thread is slow too: on a virtual machine the woken
// processor may itself be halted, and the thread starts working a few
// hundred microseconds after the call that woke it, a fifth of an
// eight-thread batch. So a caller that knows a batch is coming can have the
// threads woken ahead (ready()), while it prepares the batch: they then wait
// for it awake, for a bounded time, and start at once. After each batch the
// threads also stay awake a little while, for a batch that follows at once.
//
// After fork() the child has none of the parent's threads: the pool then
// starts afresh (the parent's stays behind, unreachable, as it must, since
// its locks may have been held when the process was copied).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

  // Wakes (starting them if need be) `helpers` threads of the process's
  // pool so that a batch about to start finds them awake; they wait awake
  // for it for about a millisecond, then park again. Does nothing while
  // another batch holds the pool.
  static void ready(std::size_t helpers);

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
    // On `go`, or about to be: it needs a release to see a batch. A waker
    // clears it, so that one release only is given per sleep.
    std::atomic<bool> parked{false};
  };

  // The most threads the pool keeps; a batch that asks for more gets these.
  static constexpr std::size_t kMostWorkers = 256;

  static WorkerPool* current();
  // Starts threads until there are `helpers` (fewer when the system refuses).
  std::size_t grow(std::size_t helpers);
  void serve(Worker& worker, std::size_t index, std::uint64_t batch_seen);
  void wait_for_batch(Worker& worker, std::size_t index, std::uint64_t& batch_seen);
  // Wakes the parked ones among threads [first, first + wakes) of the first `count`.
  void wake_after(std::size_t count, std::size_t first, std::size_t wakes = 2);
  void stay_awake_for(std::int64_t nanoseconds);

  const int process_;
  std::mutex in_use_;
  // Fixed room, so that threads may read an entry while the holder adds
  // one; entries [0, count_) exist, and grow only, under in_use_.
  std::vector<std::unique_ptr<Worker>> workers_ =
      std::vector<std::unique_ptr<Worker>>(kMostWorkers);
  std::size_t count_ = 0;
  // Published by start() before it advances `batch_`, read by the threads
  // after they see the new batch number.
  std::atomic<const std::function<void(std::size_t)>*> work_{nullptr};
  std::atomic<std::size_t> wanted_{0};  // how many threads should be awake now
  // The current batch: its number times kBatchStep plus the count of
  // threads it runs on, in one word, so that a thread late to see one
  // batch cannot read the next one's count.
  static constexpr std::uint64_t kBatchStep = 1024;
  std::atomic<std::uint64_t> batch_{0};
  std::atomic<std::int64_t> awake_until_{0};  // steady-clock nanoseconds
  std::atomic<std::size_t> running_{0};
};

// Runs helper(1), ..., helper(helpers) beside caller() on the calling
// thread: on the process's pool, or on threads started for this call while
// another batch holds the pool. Returns once every helper has returned.
// Should starting a thread or caller() throw, stop() tells the helpers to
// finish, they are waited for, and the exception goes on. `helper` must not
// throw.
void run_beside_helpers(std::size_t helpers, const std::function<void(std::size_t)>& helper,
                        const std::function<void()>& caller, const std::function<void()>& stop);

}  // namespace tuvex
