// Computation errors: their ownership chain and display texts.
#include "computation/error.hpp"

namespace tuvex {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Detaches the source of an upstream error so the caller decides how it dies.
ErrorPtr take_source(ComputationError::Variant& value) {
  if (auto* upstream = std::get_if<UpstreamError>(&value)) return std::move(upstream->source);
  if (auto* branch = std::get_if<SelectedBranchFailed>(&value)) return std::move(branch->source);
  return nullptr;
}

}  // namespace

ComputationError::~ComputationError() {
  // Walk down the chain while we hold the last reference to each link,
  // cutting every link's source before it is destroyed, so destruction never
  // nests one level per link.
  ErrorPtr next = take_source(value_);
  while (next && next.use_count() == 1) {
    // We own the only reference, so nobody can observe this change.
    ErrorPtr after = take_source(const_cast<ComputationError&>(*next).value_);
    next = std::move(after);
  }
}

std::string node_index_text(NodeIndex id) { return "NodeIndex(" + std::to_string(id) + ")"; }

std::string ComputationError::display_text() const {
  return std::visit(
      Overloaded{
          [](const DivisionByZero& e) {
            return "Division by zero at node '" + e.node_name + "' (" + node_index_text(e.node_id) +
                   ")";
          },
          [](const UpstreamError& e) {
            return "Upstream dependency '" + e.dependency_name + "' (" +
                   node_index_text(e.dependency_id) + ") of node '" + e.node_name + "' failed";
          },
          [](const SolverConvergence& e) { return "Solver failed to converge: " + e.message; },
          [](const SolverConfiguration& e) { return "Solver configuration error: " + e.message; },
          [](const CycleDetected&) { return std::string("Graph contains a cycle"); },
          [](const ParentCountMismatch& e) {
            return "Node '" + e.node_name + "' (" + node_index_text(e.node_id) + ") expected " +
                   std::to_string(e.expected) + " parents for operation \"" + e.operation +
                   "\", but got " + std::to_string(e.actual);
          },
          [](const PowerDomainError& e) {
            return "Power without a finite result at node '" + e.node_name + "' (" +
                   node_index_text(e.node_id) + ")";
          },
          [](const SelectedBranchFailed& e) {
            return "Selected branch '" + e.branch_name + "' (" + node_index_text(e.branch_id) +
                   ") of node '" + e.node_name + "' failed in period " + std::to_string(e.period);
          },
      },
      value_);
}

}  // namespace tuvex
