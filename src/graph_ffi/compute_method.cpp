// compute(targets, ledger, changed_inputs): incremental evaluation into a
// ledger that the caller keeps and reuses as a cache.
#include "computation/engine.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// The first id that names no node, or nothing.
std::optional<NodeId> first_unknown(const ComputationGraph& graph, const std::vector<NodeId>& ids) {
  for (const NodeId id : ids) {
    if (!graph.contains(id.index())) return id;
  }
  return std::nullopt;
}

}  // namespace

PyObject* compute(PyComputationGraph& self, const Arguments& arguments) {
  auto graph_borrow = Borrow::shared(self.state.borrow);
  if (!graph_borrow) return nullptr;
  // The ledger is held for writing from its conversion on.
  auto converted =
      arguments.convert_all(to_node_id_sequence, to_writable_ledger, to_optional_node_id_sequence);
  if (!converted) return nullptr;
  auto& [targets, ledger_access, changed_inputs] = *converted;

  // Unknown ids are refused before anything is invalidated or evaluated.
  const ComputationGraph& graph = self.state.graph;
  if (auto unknown = first_unknown(graph, targets)) return raise_node_not_found(*unknown);
  if (changed_inputs) {
    if (auto unknown = first_unknown(graph, *changed_inputs)) return raise_node_not_found(*unknown);
  }

  Ledger& ledger = ledger_access.ledger();
  if (changed_inputs) ledger.invalidate(graph.downstream_from(narrow(*changed_inputs)));
  const std::vector<NodeIndex> target_ids = narrow(targets);
  auto computed = ComputationEngine(graph).compute(target_ids, ledger);
  if (!computed) return raise_computation_error(computed.error());
  Py_RETURN_NONE;
}

}  // namespace tuvex::ffi::graph_methods
