// solve_batch(targets, inputs, outputs, summaries, threads)
// -> (declined, single_scenarios):
// scenarios whose changes reach a constraint, their block solves run side by
// side on native threads with the interpreter lock released. `declined` is
// empty when the batch ran, or says why the model's solve cannot be batched
// (then every scenario is single); the single scenarios' outputs and
// summaries are not written. The arguments it shares with compute_batch,
// summaries included, are read by batch_arguments.hpp.
#include <optional>
#include <vector>

#include "graph_ffi/batch_arguments.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "solver/batch_block_solve.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* solve_batch(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  auto targets = arguments.convert(0, [&](const ModuleState& module, PyObject* object) {
    return to_node_id_list(module, object, node_count);
  });
  if (!targets) return nullptr;
  if (targets->first_unknown) return raise_node_not_found(targets->first_unknown->raw);

  ScenarioCount scenarios;
  BatchInputArguments inputs;
  if (!inputs.read(graph, arguments[1], scenarios)) return nullptr;
  BatchOutputArguments outputs;
  if (!outputs.read(arguments[2], targets->ids.size(), scenarios)) return nullptr;
  BatchSummaryArguments summaries;
  if (!summaries.read(arguments[3], targets->ids.size(), scenarios)) return nullptr;
  auto threads = arguments.convert(4, to_thread_count);
  if (!threads) return nullptr;

  std::expected<LockstepResult, BatchInterrupted> ran;
  {
    // From here on no Python object is touched until the lock is back:
    // the graph and the buffers stay borrowed for the call.
    LockReleased released;
    ran = solve_scenarios(graph, self.state.constraints, inputs.inputs, scenarios.value(),
                          targets->ids, outputs.outputs, summaries.summaries,
                          LockstepOptions{*threads, 0}, [&] { return released.interrupted(); });
  }
  if (!ran) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  Ref singles = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ran->single_scenarios.size())));
  if (!singles) return nullptr;
  for (std::size_t i = 0; i < ran->single_scenarios.size(); ++i) {
    PyObject* scenario = PyLong_FromSize_t(ran->single_scenarios[i]);
    if (!scenario) return nullptr;
    PyList_SET_ITEM(singles.get(), static_cast<Py_ssize_t>(i), scenario);
  }
  Ref declined = Ref::steal(PyUnicode_FromStringAndSize(
      ran->declined.data(), static_cast<Py_ssize_t>(ran->declined.size())));
  if (!declined) return nullptr;
  return PyTuple_Pack(2, declined.get(), singles.get());
}

}  // namespace tuvex::ffi::graph_methods
