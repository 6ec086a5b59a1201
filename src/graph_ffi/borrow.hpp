// Borrow flags: many readers or one writer per Python object, refused at once.
//
// Methods hold the interpreter lock throughout, so a conflict arises only
// when Python code run during argument conversion (an element's __float__, a
// sequence's __getitem__, ...) calls back into the same object. The inner
// call then fails with RuntimeError and the outer call goes on undisturbed.
// The solves (solve_methods.cpp) are the exception: they give up the lock
// while the solver runs, keeping the graph borrowed, so that a call from
// another thread that would change the graph is refused the same way. The
// flags are only ever read or written with the lock held.
//
// A solve interrupted in the middle of work it cannot leave (one sparse
// factorisation) returns KeyboardInterrupt at once and leaves its worker
// to stop at its next check: the worker goes on reading the graph, as a
// detached reader. A writer, or the object's deallocation, waits for the
// detached readers to end instead of being refused: the caller that just
// saw KeyboardInterrupt may change the model right away, and must neither
// fail nor change what the worker still reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "graph_ffi/fork_generation.hpp"

namespace tuvex::ffi {

// The readers that outlive the call which borrowed. Shared between the
// flag and the detached workers; its own lock, not the interpreter's,
// guards it, since a worker ends without the interpreter lock. In a forked
// child the parent's readers do not exist: they count as ended there.
class DetachedReaders {
 public:
  void add();
  void remove();  // any thread
  // Waits up to `period` for every detached reader to end; true once none is left.
  bool wait_for(std::chrono::milliseconds period);

 private:
  void forget_if_forked();  // with `mutex_` held

  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
  std::uint64_t generation_ = fork_generation();
};

class BorrowFlag {
 public:
  bool is_free() const { return state_ == 0; }
  bool is_written() const { return state_ < 0; }

  // The readers left behind by interrupted calls, made on first use.
  std::shared_ptr<DetachedReaders> detached_readers();

  // Waits, with the interpreter lock released unless the interpreter is
  // ending, until no detached reader is left; not interruptible (a
  // deallocation cannot fail). The readers were asked to stop, so the wait
  // lasts at most the work they cannot leave.
  void wait_for_detached_readers();

 private:
  friend class Borrow;
  // Waits like the above, but returns false with the Python error of an
  // interrupt when a signal handler raises meanwhile.
  bool wait_for_detached_readers_interruptibly();

  int state_ = 0;  // > 0: that many readers; -1: one writer
  std::shared_ptr<DetachedReaders> detached_;
};

class Borrow {
 public:
  // Both set the Python error ("Already borrowed" / "Already mutably
  // borrowed") and return nothing when the object is held in a conflicting
  // way. `exclusive` first waits for detached readers (see above); an
  // interrupt during that wait sets its error and returns nothing.
  static std::optional<Borrow> shared(BorrowFlag& flag);
  static std::optional<Borrow> exclusive(BorrowFlag& flag);

  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

 private:
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace tuvex::ffi
