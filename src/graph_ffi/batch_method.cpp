// compute_batch(targets, inputs, outputs, summaries, ledger, changed_inputs,
// threads) -> (failures, single_scenarios):
// many scenarios of one graph at once, on native threads, with the
// interpreter lock released while they run; the scenarios the batch left to
// a single compute each are listed apart. The arguments it shares with
// solve_batch are read by batch_arguments.hpp.
#include <optional>
#include <utility>
#include <vector>

#include "computation/batch_engine.hpp"
#include "computation/engine.hpp"
#include "computation/worker_pool.hpp"
#include "graph_ffi/batch_arguments.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// (scenario, target position, core message, root node id, root message):
// the failure's first node upstream is where the chain of errors ends.
PyObject* failure_record(const BatchFailure& failure) {
  const ComputationError* root = failure.error.get();
  NodeIndex root_id = 0;
  while (true) {
    if (const auto* upstream = root->get_if<UpstreamError>()) {
      if (!upstream->source) break;
      root_id = upstream->dependency_id;
      root = upstream->source.get();
      continue;
    }
    if (const auto* selected = root->get_if<SelectedBranchFailed>()) {
      if (!selected->source) break;
      root_id = selected->branch_id;
      root = selected->source.get();
      continue;
    }
    if (const auto* division = root->get_if<DivisionByZero>()) root_id = division->node_id;
    if (const auto* mismatch = root->get_if<ParentCountMismatch>()) root_id = mismatch->node_id;
    if (const auto* power = root->get_if<PowerDomainError>()) root_id = power->node_id;
    break;
  }
  const std::string message = failure.error->display_text();
  const std::string root_message = root->display_text();
  return Py_BuildValue("(nns#Is#)", static_cast<Py_ssize_t>(failure.scenario),
                       static_cast<Py_ssize_t>(failure.target), message.data(),
                       static_cast<Py_ssize_t>(message.size()), static_cast<unsigned int>(root_id),
                       root_message.data(), static_cast<Py_ssize_t>(root_message.size()));
}

}  // namespace

PyObject* ready_batch_threads(PyComputationGraph&, const Arguments& arguments) {
  auto threads = arguments.convert(0, to_thread_count);
  if (!threads) return nullptr;
  auto scenarios = arguments.convert(1, [](PyObject* object) -> std::optional<std::size_t> {
    const std::size_t count = PyLong_AsSize_t(object);
    if (count == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
    return count;
  });
  if (!scenarios) return nullptr;
  WorkerPool::ready(batch_threads(*threads, *scenarios) - 1);
  Py_RETURN_NONE;
}

PyObject* compute_batch(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  BatchArguments batch;
  if (!batch.read(graph, arguments)) return nullptr;

  auto rest = [&]() {
    auto ledger = arguments.convert(4, to_writable_ledger);
    if (!ledger)
      return std::optional<std::tuple<LedgerAccess, std::optional<NodeIdList>, std::size_t>>{};
    auto changed = arguments.convert(5, [&](const ModuleState& module, PyObject* object) {
      return to_optional_node_id_list(module, object, node_count);
    });
    if (!changed)
      return std::optional<std::tuple<LedgerAccess, std::optional<NodeIdList>, std::size_t>>{};
    auto threads = arguments.convert(6, to_thread_count);
    if (!threads)
      return std::optional<std::tuple<LedgerAccess, std::optional<NodeIdList>, std::size_t>>{};
    return std::optional{std::tuple{std::move(*ledger), std::move(*changed), *threads}};
  }();
  if (!rest) return nullptr;
  auto& [ledger_access, changed_inputs, threads] = *rest;
  if (changed_inputs && changed_inputs->first_unknown) {
    return raise_node_not_found(changed_inputs->first_unknown->raw);
  }
  // The pool's threads wake while the plan is made and the base brought up
  // to date (a call that fails there only woke them for nothing).
  WorkerPool::ready(batch_threads(threads, batch.scenarios.value()) - 1);

  auto plan = BatchPlan::make(graph, batch.inputs.inputs, batch.targets);
  if (!plan) return raise_computation_error(plan.error());
  // The base (what no scenario changes) is brought up to date once, as a
  // compute would, before the scenarios run.
  Ledger& ledger = ledger_access.ledger();
  if (changed_inputs) ledger.invalidate(graph.downstream_from(changed_inputs->ids));
  auto computed = ComputationEngine(graph).compute(plan->base_nodes(), ledger);
  if (!computed) return raise_computation_error(computed.error());

  std::expected<BatchResult, BatchInterrupted> ran;
  {
    // From here on no Python object is touched until the lock is back:
    // the graph, the ledger and the buffers stay borrowed for the call.
    LockReleased released;
    ran = run_batch(graph, *plan, ledger, batch.inputs.inputs, batch.scenarios.value(),
                    batch.outputs.outputs, batch.summaries.summaries, BatchOptions{threads, 0},
                    [&] { return released.interrupted(); });
  }
  if (!ran) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  Ref failures = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ran->failures.size())));
  if (!failures) return nullptr;
  for (std::size_t i = 0; i < ran->failures.size(); ++i) {
    PyObject* record = failure_record(ran->failures[i]);
    if (!record) return nullptr;
    PyList_SET_ITEM(failures.get(), static_cast<Py_ssize_t>(i), record);
  }
  Ref singles = to_scenario_list(ran->single_scenarios);
  if (!singles) return nullptr;
  return PyTuple_Pack(2, failures.get(), singles.get());
}

}  // namespace tuvex::ffi::graph_methods
