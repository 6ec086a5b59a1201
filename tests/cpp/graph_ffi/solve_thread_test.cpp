// The parked solve workers: a run that follows another at once takes the
// worker that ran it, which is free before it reports.
#include "graph_ffi/solve_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

namespace tuvex::ffi {
namespace {

// The threads the runs of one test ran on.
class Threads {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ids_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
};

// Runs one job and waits for its report; the worker lingers after
// reporting, as one pre-empted right after its word would.
void run_and_wait(Threads& threads) {
  std::binary_semaphore reported{0};
  run_on_solve_thread([&threads] { threads.add(); },
                      [&reported] {
                        reported.release();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      });
  reported.acquire();
}

TEST(SolveThread, RunsOneAfterAnotherAllRunOnOneWorker) {
  Threads threads;
  for (int k = 0; k < 200; ++k) run_and_wait(threads);
  EXPECT_EQ(threads.ids().size(), 1u);
}

// Runs side by side each start or take a worker of their own; afterwards
// the runs one at a time take the parked ones and start none.
TEST(SolveThread, RunsAfterRunsSideBySideTakeTheParkedWorkers) {
  constexpr int kSideBySide = 3;  // within the number of workers kept parked
  Threads side_by_side;
  std::latch all_running{kSideBySide};
  std::counting_semaphore<kSideBySide> reported{0};
  for (int k = 0; k < kSideBySide; ++k) {
    run_on_solve_thread(
        [&] {
          side_by_side.add();
          all_running.arrive_and_wait();
        },
        [&reported] { reported.release(); });
  }
  for (int k = 0; k < kSideBySide; ++k) reported.acquire();
  ASSERT_EQ(side_by_side.ids().size(), static_cast<std::size_t>(kSideBySide));

  Threads after;
  for (int k = 0; k < 50; ++k) run_and_wait(after);
  for (std::thread::id id : after.ids()) EXPECT_TRUE(side_by_side.ids().contains(id));
}

// A parked worker holds nothing of its last run: what the work held is
// gone before the report runs, and the report's own captures once it ran.
TEST(SolveThread, AWorkerKeepsNothingOfItsRun) {
  auto held_by_work = std::make_shared<int>(1);
  auto held_by_report = std::make_shared<int>(2);
  std::weak_ptr<int> work_share = held_by_work, report_share = held_by_report;
  bool work_gone_at_report = false;
  std::binary_semaphore reported{0};
  run_on_solve_thread([share = std::move(held_by_work)] { static_cast<void>(share); },
                      [&, share = std::move(held_by_report)] {
                        work_gone_at_report = work_share.expired();
                        reported.release();
                      });
  reported.acquire();
  EXPECT_TRUE(work_gone_at_report);
  // The report's captures go right after it returned, on the worker.
  for (int k = 0; k < 100'000 && !report_share.expired(); ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(report_share.expired());
}

}  // namespace
}  // namespace tuvex::ffi
