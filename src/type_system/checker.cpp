// The type checker's walk over the graph and the validation report.
#include "type_system/checker.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "type_system/rules/temporal.hpp"
#include "type_system/rules/units.hpp"

namespace tuvex {

namespace {

// Fixed by the interface, "BUG:" prefix included: callers match this text.
constexpr const char* kMissingParentMessage =
    "BUG: Parent node metadata not found during check. This indicates a non-topological "
    "traversal.";

ValidationError cycle_error(NodeIndex node) {
  const std::string id = std::to_string(node);
  return ValidationError{
      node, "id:" + id,
      "Structural Error: Graph contains a cycle. Node " + id + " depends on itself.",
      ValidationErrorKind::Structural};
}

std::string failure_report(const std::vector<ValidationError>& errors) {
  std::string report = "Validation failed with " + std::to_string(errors.size()) + " error(s):";
  for (const ValidationError& error : errors) {
    report += "\n- ";
    report += to_text(error);
  }
  return report;
}

}  // namespace

std::expected<void, CheckFailure> TypeChecker::check_and_infer() {
  const auto order = graph_.topological_order();
  if (!order) {
    errors_.push_back(cycle_error(order.error().node));
    return std::unexpected(errors_);
  }
  recorded_.assign(graph_.node_count(), nullptr);
  inferred_.clear();
  for (const NodeIndex id : *order) {
    const Node& node = *graph_.node(id);
    if (const Formula* formula = as_formula(node)) {
      if (!check_formula(id, *formula)) {
        return std::unexpected(InternalCheckError{kMissingParentMessage});
      }
    } else {
      recorded_[id] = &metadata_of(node);
    }
  }
  if (errors_.empty()) return {};
  return std::unexpected(errors_);
}

bool TypeChecker::check_formula(NodeIndex id, const Formula& formula) {
  parents_.clear();
  for (const NodeIndex parent : formula.parents) {
    if (parent >= recorded_.size() || recorded_[parent] == nullptr) return false;
    parents_.push_back(recorded_[parent]);
  }
  const NodeMetadata& own = formula.metadata;
  const ConstantExponent exponent = constant_exponent(formula);

  std::optional<TemporalType> temporal_type;
  if (auto inferred = temporal::infer_and_validate(formula.op, parents_, exponent)) {
    temporal_type = *inferred;
  } else {
    report(id, own, std::move(inferred.error()));
  }

  std::optional<std::string> unit;
  if (auto inferred = units::infer_and_validate(formula.op, parents_, exponent)) {
    unit = std::move(*inferred);
  } else {
    report(id, own, std::move(inferred.error()));
  }

  verify_temporal_type(id, own, temporal_type);
  verify_unit(id, own, unit);

  inferred_.push_back(NodeMetadata{own.name, std::move(unit), temporal_type});
  recorded_[id] = &inferred_.back();
  return true;
}

ConstantExponent TypeChecker::constant_exponent(const Formula& formula) const {
  if (formula.op.kind != OperationKind::Power || formula.parents.size() != 2) return std::nullopt;
  const Node* exponent = graph_.node(formula.parents[1]);
  if (!exponent || !is_constant(*exponent)) return std::nullopt;
  const Series* series = graph_.constant_series(formula.parents[1]);
  if (!series || series->empty()) return std::nullopt;
  const double first = (*series)[0];
  if (!(first >= INT32_MIN && first <= INT32_MAX) || std::trunc(first) != first) {
    return std::nullopt;
  }
  for (const double value : series->values()) {
    if (value != first) return std::nullopt;
  }
  return static_cast<std::int32_t>(first);
}

void TypeChecker::verify_temporal_type(NodeIndex id, const NodeMetadata& declared,
                                       std::optional<TemporalType> inferred) {
  if (!declared.temporal_type || declared.temporal_type == inferred) return;
  std::string message = "Verification Error: Declared temporal type '";
  message += to_text(*declared.temporal_type);
  message += "' does not match inferred type '";
  message += inferred ? to_text(*inferred) : "None";
  message += "'.";
  report(id, declared, ValidationError{0, {}, std::move(message), ValidationErrorKind::Temporal});
}

void TypeChecker::verify_unit(NodeIndex id, const NodeMetadata& declared,
                              const std::optional<std::string>& inferred) {
  // Compared as texts: a declared "m / s" does not match an inferred "m/s".
  if (!declared.unit || declared.unit == inferred) return;
  std::string message = "Verification Error: Declared unit '";
  message += *declared.unit;
  message += "' does not match inferred unit '";
  message += inferred ? *inferred : "None";
  message += "'.";
  report(id, declared, ValidationError{0, {}, std::move(message), ValidationErrorKind::Unit});
}

void TypeChecker::report(NodeIndex id, const NodeMetadata& own, ValidationError error) {
  error.node_id = id;
  error.node_name = own.name;
  errors_.push_back(std::move(error));
}

TypeCheckReport check_types(const ComputationGraph& graph) {
  TypeChecker checker(graph);
  const auto result = checker.check_and_infer();
  TypeCheckReport report;
  if (!result) {
    if (const auto* internal = std::get_if<InternalCheckError>(&result.error())) {
      report.internal = internal->message;
      return report;
    }
    report.issues = std::get<std::vector<ValidationError>>(result.error());
  }
  if (report.issues.size() == 1 && report.issues[0].kind == ValidationErrorKind::Structural) {
    return report;  // a cycle: nothing was inferred
  }
  report.settled.reserve(graph.node_count());
  for (NodeIndex id = 0; id < graph.node_count(); ++id) {
    const NodeMetadata* settled = checker.settled(id);
    report.settled.push_back(settled ? NodeMetadata{{}, settled->unit, settled->temporal_type}
                                     : NodeMetadata{});
  }
  return report;
}

std::expected<void, ValidationFailure> validate_graph(const ComputationGraph& graph) {
  TypeChecker checker(graph);
  const auto result = checker.check_and_infer();
  if (result) return {};
  if (const auto* internal = std::get_if<InternalCheckError>(&result.error())) {
    return std::unexpected(ValidationFailure{true, internal->message});
  }
  return std::unexpected(ValidationFailure{
      false, failure_report(std::get<std::vector<ValidationError>>(result.error()))});
}

}  // namespace tuvex
