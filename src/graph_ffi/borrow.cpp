// Taking and releasing borrow flags; waiting for detached readers.
#include "graph_ffi/borrow.hpp"

#include "graph_ffi/errors.hpp"
#include "graph_ffi/interpreter_exit.hpp"

namespace tuvex::ffi {

namespace {

constexpr std::chrono::milliseconds kSignalCheckPeriod{10};

}  // namespace

void DetachedReaders::forget_if_forked() {
  const std::uint64_t generation = fork_generation();
  if (generation_ == generation) return;
  generation_ = generation;
  count_ = 0;
}

void DetachedReaders::add() {
  std::lock_guard lock(mutex_);
  forget_if_forked();
  ++count_;
}

void DetachedReaders::remove() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) ended_.notify_all();
}

bool DetachedReaders::wait_for(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  forget_if_forked();
  return ended_.wait_for(lock, period, [this] { return count_ == 0; });
}

std::shared_ptr<DetachedReaders> BorrowFlag::detached_readers() {
  if (!detached_) detached_ = std::make_shared<DetachedReaders>();
  return detached_;
}

void BorrowFlag::wait_for_detached_readers() {
  if (!detached_ || detached_->wait_for(std::chrono::milliseconds(0))) return;
    // During finalisation giving the lock up and asking for it back could
    // end this thread; the detached reader needs no lock to finish.
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (finalizing || !Py_IsInitialized() || !holds_interpreter_lock()) {
    while (!detached_->wait_for(kSignalCheckPeriod)) {
    }
    return;
  }
  Py_BEGIN_ALLOW_THREADS while (!detached_->wait_for(kSignalCheckPeriod)) {}
  Py_END_ALLOW_THREADS
}

bool BorrowFlag::wait_for_detached_readers_interruptibly() {
  if (!detached_ || detached_->wait_for(std::chrono::milliseconds(0))) return true;
  for (;;) {
    bool ended;
    Py_BEGIN_ALLOW_THREADS ended = detached_->wait_for(kSignalCheckPeriod);
    Py_END_ALLOW_THREADS if (ended) return true;
    if (PyErr_CheckSignals() != 0) return false;
  }
}

std::optional<Borrow> Borrow::shared(BorrowFlag& flag) {
  if (flag.state_ < 0) {
    raise_already_mutably_borrowed();
    return std::nullopt;
  }
  ++flag.state_;
  return Borrow(flag);
}

std::optional<Borrow> Borrow::exclusive(BorrowFlag& flag) {
  if (flag.state_ != 0) {
    raise_already_borrowed();
    return std::nullopt;
  }
  // Checked again after the wait: another thread may have borrowed while
  // this one waited without the lock.
  if (!flag.wait_for_detached_readers_interruptibly()) return std::nullopt;
  if (flag.state_ != 0) {
    raise_already_borrowed();
    return std::nullopt;
  }
  flag.state_ = -1;
  return Borrow(flag);
}

Borrow::~Borrow() {
  if (!flag_) return;
  if (flag_->state_ < 0) {
    flag_->state_ = 0;
  } else {
    --flag_->state_;
  }
}

}  // namespace tuvex::ffi
