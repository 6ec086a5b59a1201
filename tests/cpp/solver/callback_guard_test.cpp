// The callback guard and a thread that is being ended inside a callback.
#include "solver/callback_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <expected>
#include <string>
#include <thread>

namespace tuvex {
namespace {

void end_thread_inside_guard() {
  std::thread([] {
    run_guarded([]() -> std::expected<void, std::string> { pthread_exit(nullptr); });
  }).join();
}

// The unwind can neither cross Ipopt's frames nor be stopped, so the process
// ends at once, and not with the panic line that reports a C++ exception.
TEST(CallbackGuardDeathTest, AThreadEndedInsideACallbackEndsTheProcessWithoutThePanicLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(end_thread_inside_guard(), "^terminate called");
}

}  // namespace
}  // namespace tuvex
