// compute(targets, ledger, changed_inputs): incremental evaluation into a
// ledger that the caller keeps and reuses as a cache.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "computation/engine.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/series_object.hpp"
#include "graph_ffi/series_table_object.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// A Python object as passed, for a method that reads it in its body.
std::optional<PyObject*> as_passed(PyObject* object) { return object; }

// A read-only view of a one-dimensional buffer of int32 or int64, released
// with it: positions of every node of a model, where int32 halves what a
// large model holds for them.
class PositionView {
 public:
  PositionView() = default;
  PositionView(const PositionView&) = delete;
  PositionView& operator=(const PositionView&) = delete;
  ~PositionView() {
    if (open_) PyBuffer_Release(&view_);
  }

  // False, with TypeError set, unless `object` exports such a buffer.
  bool open(PyObject* object, const char* parameter) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_FORMAT | PyBUF_ND | PyBUF_C_CONTIGUOUS) != 0) {
      return false;
    }
    open_ = true;
    const std::string_view format = view_.format ? view_.format : "B";
    const bool wide = view_.itemsize == 8 && (format == "q" || format == "l");
    const bool narrow = view_.itemsize == 4 && (format == "i" || format == "l");
    if (view_.ndim != 1 || !(wide || narrow)) {
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': expected a one-dimensional int64 or int32 buffer", parameter);
      return false;
    }
    return true;
  }
  std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }
  std::int64_t operator[](std::size_t i) const {
    if (view_.itemsize == 4) return static_cast<const std::int32_t*>(view_.buf)[i];
    return static_cast<const std::int64_t*>(view_.buf)[i];
  }

 private:
  Py_buffer view_{};
  bool open_ = false;
};

// True when the engine's run ended; otherwise false with its error or the
// interrupt raised as the method's exception.
bool succeeded(const std::expected<ComputeOutcome, ComputationError>& computed) {
  if (!computed) {
    raise_computation_error(computed.error());
    return false;
  }
  if (*computed == ComputeOutcome::Interrupted) {
    raise_interrupted();
    return false;
  }
  return true;
}

// Runs the engine on `targets` with Ctrl-C checks; nullptr with the
// exception set when it failed or was interrupted.
bool compute_interruptibly(const ComputationGraph& graph, std::span<const NodeIndex> targets,
                           Ledger& ledger) {
  // Ctrl-C during a long computation: the interpreter's check runs the
  // signal handler, which leaves KeyboardInterrupt pending; the engine then
  // removes what it wrote and that exception is the method's outcome.
  return succeeded(
      ComputationEngine(graph).compute(targets, ledger, [] { return PyErr_CheckSignals() != 0; }));
}

// As compute_interruptibly, for targets in an order they can be evaluated
// in as they come (ComputationEngine::compute_in_order).
bool compute_in_order_interruptibly(const ComputationGraph& graph,
                                    std::span<const NodeIndex> targets, Ledger& ledger,
                                    std::size_t capacity) {
  return succeeded(ComputationEngine(graph).compute_in_order(
      targets, ledger, [] { return PyErr_CheckSignals() != 0; }, capacity));
}

}  // namespace

PyObject* compute(PyComputationGraph& self, const Arguments& arguments) {
  // The ledger is held for writing from its conversion on.
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  auto converted = arguments.convert_all(
      [&](const ModuleState& module, PyObject* targets) {
        return to_node_id_list(module, targets, node_count);
      },
      to_writable_ledger,
      [&](const ModuleState& module, PyObject* changed) {
        return to_optional_node_id_list(module, changed, node_count);
      });
  if (!converted) return nullptr;
  auto& [targets, ledger_access, changed_inputs] = *converted;

  // Unknown ids are refused before anything is invalidated or evaluated.
  if (targets.first_unknown) return raise_node_not_found(targets.first_unknown->raw);
  if (changed_inputs && changed_inputs->first_unknown) {
    return raise_node_not_found(changed_inputs->first_unknown->raw);
  }

  Ledger& ledger = ledger_access.ledger();
  if (changed_inputs) ledger.invalidate(graph.downstream_from(changed_inputs->ids));
  if (!compute_interruptibly(graph, targets.ids, ledger)) return nullptr;
  Py_RETURN_NONE;
}

// recompute_reached(changed_inputs, ledger, positions, series): what the
// changed inputs reach is invalidated in one walk, and the reached nodes
// that `positions` (an int32 or int64 per node id: the node's position in `series`,
// or -1; ids past its end have none) marks are computed again; each one's
// new series (None for a failed one) replaces `series[position]`, a list of
// _Series or a _SeriesTable. Returns whether every one of them has values.
// The caller keeping every target's series in `series` thus replaces exactly
// what changed.
PyObject* recompute_reached(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  auto converted = arguments.convert_all(
      [&](const ModuleState& module, PyObject* changed) {
        return to_node_id_list(module, changed, node_count);
      },
      to_writable_ledger, as_passed, as_passed);
  if (!converted) return nullptr;
  auto& [changed_inputs, ledger_access, positions_object, series_object] = *converted;
  if (changed_inputs.first_unknown) return raise_node_not_found(changed_inputs.first_unknown->raw);
  PositionView position_of;
  if (!position_of.open(positions_object, "positions")) return nullptr;
  const ModuleState& module = module_state_of_instance(reinterpret_cast<PyObject*>(&self));
  PySeriesTable* table = as_series_table(module, series_object);
  if (!table && !PyList_Check(series_object)) {
    PyErr_SetString(PyExc_TypeError, "argument 'series': expected a list or a _SeriesTable");
    return nullptr;
  }

  // Everything that can fail before the ledger changes comes first. The
  // reached nodes come in id order, which is an evaluation order, so the
  // targets are computed as they come, without a plan.
  const Py_ssize_t slots =
      table ? static_cast<Py_ssize_t>(table->size()) : PyList_GET_SIZE(series_object);
  const std::vector<NodeIndex> reached = graph.downstream_in_id_order(changed_inputs.ids);
  std::vector<NodeIndex> targets;
  for (const NodeIndex id : reached) {
    if (id >= position_of.size() || position_of[id] < 0) continue;
    if (position_of[id] >= slots) {
      PyErr_SetString(PyExc_IndexError, "argument 'positions': a position past the series list");
      return nullptr;
    }
    targets.push_back(id);
  }
  Ledger& ledger = ledger_access.ledger();
  // The targets' new series will need about what the old ones held.
  const std::size_t capacity = ledger.invalidate(reached);
  if (!compute_in_order_interruptibly(graph, targets, ledger, capacity)) return nullptr;

  bool complete = true;
  // The table's slots, like the ledger's, are far apart in a large model.
  constexpr std::size_t kSlotsAhead = 8;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const NodeIndex id = targets[k];
    const NodeResult* entry = ledger.find(id);
    const Series* values = entry ? as_series(*entry) : nullptr;
    complete = complete && values != nullptr;
    if (table) {
      if (k + kSlotsAhead < targets.size()) {
        table->prefetch(static_cast<std::size_t>(position_of[targets[k + kSlotsAhead]]));
      }
      table->set(static_cast<std::size_t>(position_of[id]), values);
      continue;
    }
    PyObject* item = values ? new_series_object(module, *values) : Py_NewRef(Py_None);
    if (!item) return nullptr;
    // Steals `item` and releases what the slot held.
    PyList_SetItem(series_object, static_cast<Py_ssize_t>(position_of[id]), item);
  }
  return PyBool_FromLong(complete);
}

// The given nodes and everything computed from them: what compute
// recomputes when they are its changed inputs.
PyObject* downstream(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  auto ids = arguments.convert(0, [&](const ModuleState& module, PyObject* object) {
    return to_node_id_list(module, object, graph.node_count());
  });
  if (!ids) return nullptr;
  if (ids->first_unknown) return raise_node_not_found(ids->first_unknown->raw);
  const std::vector<NodeIndex> reached = graph.downstream_from(ids->ids);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(reached.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong(reached[i]);
    if (!id) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);  // steals `id`
  }
  return list.release();
}

}  // namespace tuvex::ffi::graph_methods
