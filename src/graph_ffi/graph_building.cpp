// Building, editing and inspecting a graph from Python.
//
// Each body follows the same order, with the graph already borrowed by the
// method wrapper: convert the arguments in parameter order, run the method's
// own checks, and only then change the graph, so a failed call leaves the
// object as it was.
#include <expected>
#include <string>

#include "graph_ffi/graph_building.hpp"

#include "graph/operations.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/series_object.hpp"

namespace tuvex::ffi {

std::optional<OperationKind> same_period_operation(std::string_view op_name, std::size_t arity) {
  const OperationInfo* row = operation_by_saved_name(op_name);
  if (row && row->arity == arity && row->period_access == PeriodAccess::SamePeriod &&
      row->kind != OperationKind::Select) {
    return row->kind;
  }
  raise_unsupported_operation(op_name);
  return std::nullopt;
}

namespace graph_methods {

namespace {

// None, "Stock" or "Flow", compared byte for byte. Anything else raises
// ValueError and yields an unexpected value.
std::expected<std::optional<TemporalType>, std::monostate> parse_temporal_type(
    const std::optional<std::string>& text) {
  std::optional<TemporalType> type;
  if (!text) return type;
  if (*text == "Stock") return type = TemporalType::Stock;
  if (*text == "Flow") return type = TemporalType::Flow;
  raise_invalid_temporal_type(*text);
  return std::unexpected(std::monostate{});
}

// The id the next node will get, as a Python int made before the graph
// changes, so that no failure can come after the change.
Ref next_node_id(const ComputationGraph& graph) {
  return Ref::steal(PyLong_FromSize_t(graph.node_count()));
}

// Adds a formula over `parents` and returns its id, or raises for the first
// parent that names no node; the graph is unchanged then.
PyObject* add_formula(ComputationGraph& graph, std::vector<NodeId> parents, Operation op,
                      std::string name) {
  Ref id = next_node_id(graph);
  if (!id) return nullptr;
  auto added = graph.add_formula(narrow(parents), op, NodeMetadata{std::move(name), {}, {}});
  if (!added) return raise_unknown_parent(parents[added.error().position].raw);
  return id.release();
}

}  // namespace

PyObject* add_constant_node(PyComputationGraph& self, const Arguments& arguments) {
  auto converted =
      arguments.convert_all(to_float_sequence, to_text, to_optional_text, to_optional_text);
  if (!converted) return nullptr;
  auto& [value, name, unit, temporal_text] = *converted;
  auto temporal_type = parse_temporal_type(temporal_text);
  if (!temporal_type) return nullptr;

  ComputationGraph& graph = self.state.graph;
  Ref id = next_node_id(graph);
  if (!id) return nullptr;
  graph.add_constant(NodeMetadata{std::move(name), std::move(unit), *temporal_type},
                     Series::copy_of(value));
  return id.release();
}

PyObject* set_node_name(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_text);
  if (!converted) return nullptr;
  auto& [node_id, new_name] = *converted;

  Node* node = self.state.graph.node(node_id.index());
  if (!node) return raise_node_not_found(node_id.raw);
  metadata_of(*node).name = std::move(new_name);
  Py_RETURN_NONE;
}

// The lag of a previous or next value, 0 for any other node: the front end
// reads it from here rather than keeping a table of its own.
PyObject* node_lag(PyComputationGraph& self, const Arguments& arguments) {
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;
  const Node* node = self.state.graph.node(node_id->index());
  if (!node) return raise_node_not_found(node_id->raw);
  const Formula* formula = as_formula(*node);
  const bool lagged = formula && (formula->op.kind == OperationKind::PreviousValue ||
                                  formula->op.kind == OperationKind::NextValue);
  return PyLong_FromUnsignedLong(lagged ? formula->op.lag : 0);
}

// The constant's stored values as a _Series buffer (no copy).
PyObject* constant_series(PyComputationGraph& self, const Arguments& arguments) {
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;
  const Series* series = self.state.graph.constant_series(node_id->index());
  if (!series) return raise_node_not_found(node_id->raw);
  return new_series_object(module_state_of_instance(reinterpret_cast<PyObject*>(&self)), *series);
}

PyObject* update_constant_node(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_float_sequence);
  if (!converted) return nullptr;
  auto& [node_id, new_value] = *converted;

  auto updated = self.state.graph.update_constant(node_id.index(), Series::copy_of(new_value));
  if (!updated) return raise_update_refused(updated.error());
  Py_RETURN_NONE;
}

PyObject* set_node_metadata(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_optional_text, to_optional_text);
  if (!converted) return nullptr;
  auto& [node_id, unit, temporal_text] = *converted;

  Node* node = self.state.graph.node(node_id.index());
  if (!node) return raise_node_not_found(node_id.raw);
  NodeMetadata& metadata = metadata_of(*node);

  // The result describes the metadata before this call; build it first.
  Ref previous_unit = Ref::steal(optional_text_object(metadata.unit));
  Ref previous_type = Ref::steal(optional_temporal_type_object(metadata.temporal_type));
  if (!previous_unit || !previous_type) return nullptr;
  Ref previous = Ref::steal(PyTuple_Pack(2, previous_unit.get(), previous_type.get()));
  if (!previous) return nullptr;

  // A new unit stays set even when the temporal type text below is refused.
  if (unit) metadata.unit = std::move(*unit);
  auto temporal_type = parse_temporal_type(temporal_text);
  if (!temporal_type) return nullptr;
  if (*temporal_type) metadata.temporal_type = *temporal_type;
  return previous.release();
}

PyObject* add_binary_formula(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_text, to_node_id_sequence, to_text);
  if (!converted) return nullptr;
  auto& [op_name, parents, name] = *converted;
  auto kind = same_period_operation(op_name, 2);
  if (!kind) return nullptr;
  return add_formula(self.state.graph, std::move(parents), Operation{*kind}, std::move(name));
}

PyObject* add_unary_formula(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_text, to_node_id, to_text);
  if (!converted) return nullptr;
  auto& [op_name, parent, name] = *converted;
  auto kind = same_period_operation(op_name, 1);
  if (!kind) return nullptr;
  return add_formula(self.state.graph, {parent}, Operation{*kind}, std::move(name));
}

PyObject* add_formula_select(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_node_id, to_node_id, to_text);
  if (!converted) return nullptr;
  auto& [condition, if_true, if_false, name] = *converted;
  return add_formula(self.state.graph, {condition, if_true, if_false},
                     Operation{OperationKind::Select}, std::move(name));
}

PyObject* add_formula_previous_value(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_node_id, to_lag, to_text);
  if (!converted) return nullptr;
  auto& [main_parent, default_parent, lag, name] = *converted;
  const Operation op{OperationKind::PreviousValue, lag};
  return add_formula(self.state.graph, {main_parent, default_parent}, op, std::move(name));
}

PyObject* add_formula_next_value(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_node_id, to_lag, to_text);
  if (!converted) return nullptr;
  auto& [main_parent, default_parent, lag, name] = *converted;
  const Operation op{OperationKind::NextValue, lag};
  return add_formula(self.state.graph, {main_parent, default_parent}, op, std::move(name));
}

PyObject* add_solver_variable(PyComputationGraph& self, const Arguments& arguments) {
  auto name = arguments.convert(0, to_text);
  if (!name) return nullptr;

  ComputationGraph& graph = self.state.graph;
  Ref id = next_node_id(graph);
  if (!id) return nullptr;
  graph.add_solver_variable(NodeMetadata{std::move(*name), {}, {}});
  return id.release();
}

PyObject* topological_order(PyComputationGraph& self, const Arguments&) {
  auto order = self.state.graph.topological_order();
  if (!order) return raise_cycle(order.error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(order->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < order->size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong((*order)[i]);
    if (!id) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);  // steals `id`
  }
  return list.release();
}

PyObject* node_count(PyComputationGraph& self, const Arguments&) {
  return PyLong_FromSize_t(self.state.graph.node_count());
}

}  // namespace graph_methods

}  // namespace tuvex::ffi
