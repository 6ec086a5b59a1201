// Computation errors: why one node, a whole computation or a solve failed.
//
// Errors are immutable once made. An UpstreamError points at its parent's
// error through a shared pointer instead of holding a deep copy: a chain of k
// failed nodes then costs O(k), not O(k^2), and since nothing ever changes an
// error, sharing is indistinguishable from copying. Releasing a long chain is
// done iteratively (see ~ComputationError) so it cannot overflow the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "graph/node.hpp"

namespace tuvex {

class ComputationError;
using ErrorPtr = std::shared_ptr<const ComputationError>;

struct DivisionByZero {
  NodeIndex node_id;
  std::string node_name;
};

// Finite operands whose power is not finite: 0 ** -1, (-8) ** 0.5, an overflow.
struct PowerDomainError {
  NodeIndex node_id;
  std::string node_name;
};

struct UpstreamError {
  NodeIndex node_id;
  std::string node_name;
  NodeIndex dependency_id;
  std::string dependency_name;
  ErrorPtr source;  // the parent's error; leads back to the first failure
};

// A Select chose a branch that failed, first in period `period`; a failed
// branch that no period chooses does not fail the Select.
struct SelectedBranchFailed {
  NodeIndex node_id;
  std::string node_name;
  NodeIndex branch_id;
  std::string branch_name;
  std::uint64_t period;
  ErrorPtr source;  // the branch's error
};

struct SolverConvergence {
  std::string message;
};

struct SolverConfiguration {
  std::string message;
};

struct CycleDetected {};

struct ParentCountMismatch {
  NodeIndex node_id;
  std::string node_name;
  std::string operation;
  std::uint64_t expected;
  std::uint64_t actual;
};

class ComputationError {
 public:
  using Variant =
      std::variant<DivisionByZero, UpstreamError, SolverConvergence, SolverConfiguration,
                   CycleDetected, ParentCountMismatch, PowerDomainError, SelectedBranchFailed>;

  template <class Alternative>
  ComputationError(Alternative alternative) : value_(std::move(alternative)) {}  // NOLINT
  ComputationError(const ComputationError&) = default;
  ComputationError(ComputationError&&) noexcept = default;
  ComputationError& operator=(const ComputationError&) = default;
  ComputationError& operator=(ComputationError&&) noexcept = default;
  ~ComputationError();

  const Variant& value() const { return value_; }
  template <class Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value_);
  }

  // The message users read, e.g. "Division by zero at node 'Margin' (NodeIndex(4))".
  std::string display_text() const;

 private:
  Variant value_;
};

template <class Alternative>
ErrorPtr make_error(Alternative alternative) {
  return std::make_shared<const ComputationError>(std::move(alternative));
}

// "NodeIndex(7)": the id form used inside computation-error and trace texts.
std::string node_index_text(NodeIndex id);

}  // namespace tuvex
