// Parked solve workers: a free list per fork generation.
#include "graph_ffi/solve_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "graph_ffi/fork_generation.hpp"

namespace tuvex::ffi {

namespace {

// At most this many workers stay parked; one more ends after its run. A
// process that ran many solves at once keeps a few threads, not all.
constexpr std::size_t kMostParked = 4;

class Worker;

// What run_on_solve_thread hands over: the run, and the word that it ended.
struct Job {
  std::function<void()> work;
  std::function<void()> report;
};

// The parked workers of one fork generation. Never freed: a child
// forgets its parent's pool (whose lock a parent thread may have held at
// the fork) and makes its own.
struct Pool {
  std::uint64_t generation;
  std::mutex mutex;
  std::vector<Worker*> parked;
};

class Worker {
 public:
  explicit Worker(Pool& pool) : pool_(&pool) {}

  // Starts the thread on its first job.
  void start(Job job) {
    job_ = std::move(job);
    has_job_ = true;
    handed_.store(true, std::memory_order_relaxed);
    std::thread([this] { loop(); }).detach();
  }

  void hand(Job job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
      has_job_ = true;
      handed_.store(true, std::memory_order_release);
    }
    woken_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      Job job;
      // Solves often come one after another (a what-if loop): a short poll
      // takes the next one without a wake-up through the kernel.
      spin_until([this] { return handed_.load(std::memory_order_acquire); });
      {
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return has_job_; });
        job = std::exchange(job_, {});
        has_job_ = false;
        handed_.store(false, std::memory_order_relaxed);
      }
      job.work();
      job.work = nullptr;  // what the work holds goes before the worker parks
      const bool parked = park();
      // From here on a caller may hand this worker its next job: that job
      // goes to `job_`, taken only once the report is done and gone.
      job.report();
      job.report = nullptr;
      if (!parked) {
        delete this;  // off the free list: nothing else knows this worker
        return;
      }
    }
  }

  // Back on the free list; false when enough workers are parked already
  // (this one then ends).
  bool park() {
    std::lock_guard lock(pool_->mutex);
    if (pool_->parked.size() >= kMostParked) return false;
    pool_->parked.push_back(this);
    return true;
  }

  Pool* pool_;
  std::mutex mutex_;
  std::condition_variable woken_;
  Job job_;
  bool has_job_ = false;
  std::atomic<bool> handed_{false};  // has_job_, read without the lock
};

// Read and replaced with the interpreter lock held only, which orders the
// callers; no lock of its own that a fork could leave taken.
Pool* current = nullptr;

Pool& pool() {
  const std::uint64_t generation = fork_generation();
  if (!current || current->generation != generation) current = new Pool{generation, {}, {}};
  return *current;
}

}  // namespace

void run_on_solve_thread(std::function<void()> work, std::function<void()> report) {
  Job job{std::move(work), std::move(report)};
  Pool& free = pool();
  Worker* worker = nullptr;
  {
    std::lock_guard lock(free.mutex);
    if (!free.parked.empty()) {
      worker = free.parked.back();
      free.parked.pop_back();
    }
  }
  if (worker) {
    worker->hand(std::move(job));
    return;
  }
  (new Worker(free))->start(std::move(job));
}

}  // namespace tuvex::ffi
