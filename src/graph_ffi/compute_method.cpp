// compute(targets, ledger, changed_inputs): incremental evaluation into a
// ledger that the caller keeps and reuses as a cache.
#include "computation/engine.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"

namespace tuvex::ffi::graph_methods {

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
  // Ctrl-C during a long computation: the interpreter's check runs the
  // signal handler, which leaves KeyboardInterrupt pending; the engine then
  // removes what it wrote and that exception is the method's outcome.
  auto computed = ComputationEngine(graph).compute(targets.ids, ledger,
                                                   [] { return PyErr_CheckSignals() != 0; });
  if (!computed) return raise_computation_error(computed.error());
  if (*computed == ComputeOutcome::Interrupted) return raise_interrupted();
  Py_RETURN_NONE;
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
