// Taking and releasing borrow flags.
#include "graph_ffi/borrow.hpp"

#include "graph_ffi/errors.hpp"

namespace tuvex::ffi {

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
