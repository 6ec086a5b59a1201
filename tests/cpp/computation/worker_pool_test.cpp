// Tests of the worker pool: every batch runs each of its threads' work once
// and only then lets wait() return, whether the threads were parked, woken
// ahead, or still awake from the batch before; batches of changing sizes.
#include "computation/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tuvex {
namespace {

struct Round {
  std::size_t ready;                 // helpers woken ahead (0: none)
  std::size_t helpers;               // the batch's
  std::chrono::microseconds before;  // pause before the round: long ones let the threads park
};

class WorkerPoolRounds : public testing::TestWithParam<Round> {};

TEST_P(WorkerPoolRounds, RunEveryThreadsWorkOncePerBatch) {
  const Round round = GetParam();
  for (int repeat = 0; repeat < 50; ++repeat) {
    std::this_thread::sleep_for(round.before);
    if (round.ready) WorkerPool::ready(round.ready);
    WorkerPool* pool = WorkerPool::acquire();
    ASSERT_NE(pool, nullptr);
    std::vector<std::atomic<int>> runs(round.helpers + 1);
    const std::function<void(std::size_t)> work = [&](std::size_t k) {
      runs[k].fetch_add(1, std::memory_order_relaxed);
    };
    const std::size_t count = pool->start(round.helpers, work);
    pool->wait();
    pool->release();
    ASSERT_EQ(count, round.helpers);
    EXPECT_EQ(runs[0].load(), 0);
    for (std::size_t k = 1; k <= round.helpers; ++k) {
      ASSERT_EQ(runs[k].load(), 1) << "helper " << k << ", repeat " << repeat;
    }
  }
}

using std::chrono::microseconds;

INSTANTIATE_TEST_SUITE_P(
    Rounds, WorkerPoolRounds,
    testing::Values(Round{0, 7, microseconds(0)}, Round{0, 7, microseconds(3000)},
                    Round{7, 7, microseconds(0)}, Round{7, 7, microseconds(3000)},
                    Round{3, 7, microseconds(2000)}, Round{7, 2, microseconds(0)},
                    Round{12, 5, microseconds(400)}, Round{0, 1, microseconds(300)}));

TEST(WorkerPool, AcquiredOnlyByOneHolderAtATime) {
  WorkerPool* pool = WorkerPool::acquire();
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> other_got_it{true};
  std::thread([&] { other_got_it = WorkerPool::acquire() != nullptr; }).join();
  EXPECT_FALSE(other_got_it.load());
  WorkerPool::ready(4);  // while held: does nothing, and does not block
  pool->release();
}

}  // namespace
}  // namespace tuvex
