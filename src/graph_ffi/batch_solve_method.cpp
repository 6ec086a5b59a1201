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
  BatchArguments batch;
  if (!batch.read(graph, arguments)) return nullptr;
  auto threads = arguments.convert(4, to_thread_count);
  if (!threads) return nullptr;

  std::expected<LockstepResult, BatchInterrupted> ran;
  {
    // From here on no Python object is touched until the lock is back:
    // the graph and the buffers stay borrowed for the call.
    LockReleased released;
    ran = solve_scenarios(graph, self.state.constraints, batch.inputs.inputs,
                          batch.scenarios.value(), batch.targets, batch.outputs.outputs,
                          batch.summaries.summaries, LockstepOptions{.threads = *threads},
                          [&] { return released.interrupted(); });
  }
  if (!ran) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  Ref singles = to_scenario_list(ran->single_scenarios);
  if (!singles) return nullptr;
  Ref declined = Ref::steal(PyUnicode_FromStringAndSize(
      ran->declined.data(), static_cast<Py_ssize_t>(ran->declined.size())));
  if (!declined) return nullptr;
  return PyTuple_Pack(2, declined.get(), singles.get());
}

}  // namespace tuvex::ffi::graph_methods
