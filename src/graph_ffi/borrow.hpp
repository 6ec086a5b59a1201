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
#pragma once

#include <optional>
#include <utility>

namespace tuvex::ffi {

class BorrowFlag {
 public:
  bool is_free() const { return state_ == 0; }
  bool is_written() const { return state_ < 0; }

 private:
  friend class Borrow;
  int state_ = 0;  // > 0: that many readers; -1: one writer
};

class Borrow {
 public:
  // Both set the Python error ("Already borrowed" / "Already mutably
  // borrowed") and return nothing when the object is held in a conflicting way.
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
