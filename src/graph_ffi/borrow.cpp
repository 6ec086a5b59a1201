#include "graph_ffi/borrow.hpp"

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

std::optional<Borrow> Borrow::shared(BorrowFlag& flag) {
  if (flag.state_ < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++flag.state_;
  return Borrow(flag);
}

std::optional<Borrow> Borrow::exclusive(BorrowFlag& flag) {
  if (flag.state_ != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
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
