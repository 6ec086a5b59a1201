// The type checker: walks a graph in topological order, infers each formula's
// unit and temporal type from its parents, compares them with what the node
// declares, and collects every violation in one pass.
//
// The graph is only read. What the checker infers lives in the checker and is
// discarded with it; children see their parents' inferred values, never the
// declared ones.
#pragma once

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.hpp"
#include "type_system/error.hpp"
#include "type_system/rules/parent_metadata.hpp"

namespace tuvex {

// The check broke an internal rule (a formula parent had no settled metadata:
// the traversal order was wrong or the parent does not exist). Not a user
// error; the check stops at once and reports only this.
struct InternalCheckError {
  std::string message;
};

// Either the violations found, in the order found, or the internal error.
using CheckFailure = std::variant<std::vector<ValidationError>, InternalCheckError>;

class TypeChecker {
 public:
  // `graph` must outlive the checker.
  explicit TypeChecker(const ComputationGraph& graph) : graph_(graph) {}

  // Checks the whole graph. A cycle gives the single Structural error naming
  // the node the sort found. Errors are kept by the checker and not cleared,
  // so use a fresh checker for every check.
  std::expected<void, CheckFailure> check_and_infer();

  // After check_and_infer: what the check settled for the node (a formula's
  // inferred metadata, another node's own), or nullptr when it did not get
  // that far.
  const NodeMetadata* settled(NodeIndex id) const {
    return id < recorded_.size() ? recorded_[id] : nullptr;
  }

 private:
  // Settles a formula's metadata. False when a parent has none settled yet.
  bool check_formula(NodeIndex id, const Formula& formula);
  // A Power's exponent when it is a constant node holding one whole number.
  ConstantExponent constant_exponent(const Formula& formula) const;
  void verify_temporal_type(NodeIndex id, const NodeMetadata& declared,
                            std::optional<TemporalType> inferred);
  void verify_unit(NodeIndex id, const NodeMetadata& declared,
                   const std::optional<std::string>& inferred);
  void report(NodeIndex id, const NodeMetadata& own, ValidationError error);

  const ComputationGraph& graph_;
  std::vector<ValidationError> errors_;
  // Indexed by NodeIndex; null until the node is visited. Constants and
  // solver variables point at their own metadata in the graph, formulas at
  // their entry in `inferred_` (a deque, so entries never move).
  std::vector<const NodeMetadata*> recorded_;
  std::deque<NodeMetadata> inferred_;
  std::vector<const NodeMetadata*> parents_;  // reused for every formula
};

struct ValidationFailure {
  bool internal;        // true: `message` is the internal-error text
  std::string message;  // otherwise the complete report of every violation
};

// Every violation as a record, and what the check inferred for every node
// (indexed by id; a formula's inferred unit and temporal type, a constant's or
// solver variable's declared ones). `internal` holds the checker's internal
// fault instead; `settled` is then empty, as it is on a cycle.
struct TypeCheckReport {
  std::vector<ValidationError> issues;
  std::optional<std::string> internal;
  std::vector<NodeMetadata> settled;
};
TypeCheckReport check_types(const ComputationGraph& graph);

// Runs a fresh TypeChecker over `graph`, which is not changed. On violations
// `message` is "Validation failed with {count} error(s):\n- {e1}\n- {e2}..."
// with each error in its text form and no final line feed.
std::expected<void, ValidationFailure> validate_graph(const ComputationGraph& graph);

}  // namespace tuvex
