// compute(targets, ledger, changed_inputs): incremental evaluation into a
// ledger that the caller keeps and reuses as a cache.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "computation/engine.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/series_object.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// The bytes of a bytes-like object (bytes, bytearray, a contiguous numpy
// array of uint8 or bool), copied: one byte per node id, nonzero for a
// target. Copying a byte per node costs far less than converting as many ids.
std::optional<std::vector<std::uint8_t>> to_target_mask(PyObject* object) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  std::vector<std::uint8_t> mask(bytes, bytes + view.len);
  PyBuffer_Release(&view);
  return mask;
}

// Runs the engine on `targets` with Ctrl-C checks; nullptr with the
// exception set when it failed or was interrupted.
bool compute_interruptibly(const ComputationGraph& graph, std::span<const NodeIndex> targets,
                           Ledger& ledger) {
  // Ctrl-C during a long computation: the interpreter's check runs the
  // signal handler, which leaves KeyboardInterrupt pending; the engine then
  // removes what it wrote and that exception is the method's outcome.
  auto computed =
      ComputationEngine(graph).compute(targets, ledger, [] { return PyErr_CheckSignals() != 0; });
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

// recompute_reached(changed_inputs, ledger, targets_mask): what the changed
// inputs reach is invalidated in one walk, and the reached nodes that the
// mask marks as targets are computed again; returns their ids, ascending,
// and their new series (_Series, None for a failed one). A caller keeping
// every target's series thus replaces exactly the ones returned.
PyObject* recompute_reached(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  auto converted = arguments.convert_all(
      [&](const ModuleState& module, PyObject* changed) {
        return to_node_id_list(module, changed, node_count);
      },
      to_writable_ledger, to_target_mask);
  if (!converted) return nullptr;
  auto& [changed_inputs, ledger_access, mask] = *converted;
  if (changed_inputs.first_unknown) return raise_node_not_found(changed_inputs.first_unknown->raw);

  // Everything that can fail before the ledger changes comes first.
  const std::vector<NodeIndex> reached = graph.downstream_from(changed_inputs.ids);
  std::vector<NodeIndex> targets;
  for (const NodeIndex id : reached) {
    if (id < mask.size() && mask[id] != 0) targets.push_back(id);
  }
  // Ascending ids are a dependency order, so each target's plan finds the
  // targets it reads already planned.
  std::sort(targets.begin(), targets.end());
  Ledger& ledger = ledger_access.ledger();
  ledger.invalidate(reached);
  if (!compute_interruptibly(graph, targets, ledger)) return nullptr;

  const ModuleState& module = module_state_of_instance(reinterpret_cast<PyObject*>(&self));
  const auto count = static_cast<Py_ssize_t>(targets.size());
  Ref ids = Ref::steal(PyList_New(count));
  Ref series = Ref::steal(PyList_New(count));
  if (!ids || !series) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const NodeIndex id = targets[static_cast<std::size_t>(i)];
    PyObject* number = PyLong_FromUnsignedLong(id);
    if (!number) return nullptr;
    PyList_SET_ITEM(ids.get(), i, number);  // steals `number`
    const NodeResult* entry = ledger.find(id);
    const Series* values = entry ? as_series(*entry) : nullptr;
    PyObject* item = values ? new_series_object(module, *values) : Py_NewRef(Py_None);
    if (!item) return nullptr;
    PyList_SET_ITEM(series.get(), i, item);  // steals `item`
  }
  return PyTuple_Pack(2, ids.get(), series.get());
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
