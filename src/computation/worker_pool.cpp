// The worker pool: threads started once, each parked on a semaphore of its
// own or, shortly before and after a batch, waiting for one awake.
#include "computation/worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tuvex {

namespace {

// How long threads woken ahead of a batch wait for it awake: longer than
// the preparation of a large batch in the calling process, short enough
// that a batch which never comes costs little.
constexpr std::int64_t kReadyNanoseconds = 1'000'000;
// How long threads stay awake after a batch, for one that follows at once
// (the next slice of a sweep).
constexpr std::int64_t kLingerNanoseconds = 250'000;
// How long the caller waits awake for the last threads of its batch before
// it sleeps: about a chunk's time, the most the threads finish apart.
constexpr std::int64_t kFinishNanoseconds = 300'000;

std::int64_t now_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One step of a busy wait: a few spins kind to a sibling hardware thread,
// then the processor offered to any other thread that wants it, so that
// waiting awake on a busy machine takes no processor from others' work.
void pause() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) _mm_pause();
#endif
  std::this_thread::yield();
}

}  // namespace

WorkerPool::WorkerPool() : process_(static_cast<int>(getpid())) {}

WorkerPool* WorkerPool::current() {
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
  return pool;
}

WorkerPool* WorkerPool::acquire() {
  WorkerPool* pool = current();
  return pool->in_use_.try_lock() ? pool : nullptr;
}

void WorkerPool::release() { in_use_.unlock(); }

void WorkerPool::ready(std::size_t helpers) {
  if (helpers == 0) return;
  WorkerPool* pool = acquire();
  if (pool == nullptr) return;
  const std::size_t count = pool->grow(helpers);
  pool->wanted_.store(count, std::memory_order_release);  // after the workers it counts
  pool->stay_awake_for(kReadyNanoseconds);
  // The caller prepares the batch meanwhile: it wakes one thread only,
  // which passes the wake on.
  pool->wake_after(std::min<std::size_t>(count, 1), 0);
  pool->release();
}

std::size_t WorkerPool::grow(std::size_t helpers) {
  helpers = std::min(helpers, kMostWorkers);
  while (count_ < helpers) {
    workers_[count_] = std::make_unique<Worker>();
    try {
      std::thread(&WorkerPool::serve, this, std::ref(*workers_[count_]), count_,
                  batch_.load(std::memory_order_relaxed))
          .detach();
    } catch (const std::system_error&) {
      workers_[count_].reset();  // the system has no thread to give: fewer helpers
      break;
    }
    ++count_;
  }
  return std::min(helpers, count_);
}

std::size_t WorkerPool::start(std::size_t helpers, const std::function<void(std::size_t)>& work) {
  const std::size_t count = grow(helpers);
  work_.store(&work, std::memory_order_relaxed);
  wanted_.store(count, std::memory_order_release);  // after the workers it counts
  running_.store(count, std::memory_order_relaxed);
  const std::uint64_t number = batch_.load(std::memory_order_relaxed) / kBatchStep + 1;
  batch_.store(number * kBatchStep + count, std::memory_order_seq_cst);  // publishes the above
  wake_after(count, 0);
  return count;
}

void WorkerPool::stay_awake_for(std::int64_t nanoseconds) {
  const std::int64_t until = now_nanoseconds() + nanoseconds;
  std::int64_t seen = awake_until_.load(std::memory_order_relaxed);
  while (seen < until &&
         !awake_until_.compare_exchange_weak(seen, until, std::memory_order_seq_cst)) {
  }
}

// Waking a parked thread takes a system call that can cost as much as a
// chunk of work, so the wake-ups spread as a tree: the caller wakes threads
// 0 and 1 (0 only, ahead of a batch), each woken thread k wakes 2k + 1 to
// 2k + 3, and so on; a thread that is awake already (woken by another, or
// waiting awake) needs no call.
void WorkerPool::wake_after(std::size_t count, std::size_t first, std::size_t wakes) {
  for (std::size_t i = first; i < std::min(first + wakes, count); ++i) {
    Worker& worker = *workers_[i];
    if (worker.parked.load(std::memory_order_seq_cst) &&
        worker.parked.exchange(false, std::memory_order_seq_cst)) {
      worker.go.release();
    }
  }
}

void WorkerPool::wait() {
  const std::int64_t give_up = now_nanoseconds() + kFinishNanoseconds;
  std::size_t left = running_.load(std::memory_order_acquire);
  while (left != 0 && now_nanoseconds() < give_up) {
    pause();
    left = running_.load(std::memory_order_acquire);
  }
  for (; left != 0; left = running_.load(std::memory_order_acquire)) {
    running_.wait(left, std::memory_order_acquire);
  }
}

// Until the batch differs from `batch_seen` (which it then takes): awake
// while the pool asks its threads to be, parked otherwise. Whenever the
// thread wakes it passes the wake on to its two children of the tree.
void WorkerPool::wait_for_batch(Worker& worker, std::size_t index, std::uint64_t& batch_seen) {
  while (true) {
    const std::uint64_t batch = batch_.load(std::memory_order_acquire);
    if (batch != batch_seen) {
      batch_seen = batch;
      return;
    }
    if (now_nanoseconds() < awake_until_.load(std::memory_order_relaxed)) {
      pause();
      continue;
    }
    // Announced first, checked after: a batch or a wake-ahead that came in
    // between sees the announcement and releases the semaphore.
    worker.parked.store(true, std::memory_order_seq_cst);
    if (batch_.load(std::memory_order_seq_cst) == batch_seen &&
        now_nanoseconds() >= awake_until_.load(std::memory_order_seq_cst)) {
      worker.go.acquire();  // its waker cleared `parked`
    } else if (!worker.parked.exchange(false, std::memory_order_seq_cst)) {
      worker.go.acquire();  // a waker came in between: its release is taken at once
    }
    wake_after(wanted_.load(std::memory_order_acquire), 2 * index + 1, 3);
  }
}

void WorkerPool::serve(Worker& worker, std::size_t index, std::uint64_t batch_seen) {
  while (true) {
    wait_for_batch(worker, index, batch_seen);
    const std::size_t started = batch_seen % kBatchStep;
    if (index >= started) continue;  // a batch of fewer threads
    // Its children may still be parked (a thread that was awake saw the
    // batch without a wake-up to pass on); a child already awake costs no call.
    wake_after(started, 2 * index + 1, 3);
    (*work_.load(std::memory_order_relaxed))(index + 1);
    stay_awake_for(kLingerNanoseconds);
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_all();
  }
}

void run_beside_helpers(std::size_t helpers, const std::function<void(std::size_t)>& helper,
                        const std::function<void()>& caller, const std::function<void()>& stop) {
  WorkerPool* pool = helpers > 0 ? WorkerPool::acquire() : nullptr;
  std::vector<std::thread> own;
  const auto end_helpers = [&] {
    if (pool != nullptr) {
      pool->wait();
      pool->release();
      pool = nullptr;
    }
    for (std::thread& thread : own) thread.join();
    own.clear();
  };
  try {
    if (pool != nullptr) {
      pool->start(helpers, helper);
    } else if (helpers > 0) {
      own.reserve(helpers);
      for (std::size_t worker = 1; worker <= helpers; ++worker) own.emplace_back(helper, worker);
    }
    caller();
  } catch (...) {
    stop();
    end_helpers();
    throw;
  }
  end_helpers();
}

}  // namespace tuvex
