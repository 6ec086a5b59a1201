// The _ComputationGraph type: its method rows, constructor and type slots.
#include "graph_ffi/graph_object.hpp"

#include "graph_ffi/method.hpp"

namespace tuvex::ffi {

namespace {

using namespace graph_methods;

constexpr Signature kConstructor{PyComputationGraph::kPythonName, {}};

using enum BorrowMode;

// The methods in the order Python lists them.
constexpr MethodRow<PyComputationGraph> kGraphMethods[] = {
    {"add_constant_node", {"value", "name", "unit", "temporal_type"}, Exclusive, add_constant_node},
    {"set_node_name", {"node_id", "new_name"}, Exclusive, set_node_name},
    {"update_constant_node", {"node_id", "new_value"}, Exclusive, update_constant_node},
    {"constant_series", {"node_id"}, Shared, constant_series},
    {"set_node_metadata", {"node_id", "unit", "temporal_type"}, Exclusive, set_node_metadata},
    {"add_binary_formula", {"op_name", "parents", "name"}, Exclusive, add_binary_formula},
    {"add_formula_previous_value",
     {"main_parent_idx", "default_parent_idx", "lag", "name"},
     Exclusive,
     add_formula_previous_value},
    {"add_unary_formula", {"op_name", "parent_idx", "name"}, Exclusive, add_unary_formula},
    {"add_formula_select",
     {"condition_idx", "if_true_idx", "if_false_idx", "name"},
     Exclusive,
     add_formula_select},
    {"add_formula_next_value",
     {"main_parent_idx", "default_parent_idx", "lag", "name"},
     Exclusive,
     add_formula_next_value},
    {"add_solver_variable", {"name"}, Exclusive, add_solver_variable},
    {"must_equal", {"lhs_id", "rhs_id", "name"}, Exclusive, must_equal},
    // The ledger argument is borrowed by its own conversion, for writing.
    {"compute", {"targets", "ledger", "changed_inputs"}, Shared, compute},
    // The graph stays borrowed while the scenarios run without the
    // interpreter lock; the ledger is borrowed for writing by its conversion.
    {"compute_batch",
     {"targets", "inputs", "outputs", "summaries", "ledger", "changed_inputs", "threads"},
     Shared,
     compute_batch},
    {"ready_batch_threads",
     {"threads", "scenarios"},
     None,
     ready_batch_threads,
     "Wakes the batch engine's threads ahead of a batch of `scenarios` scenarios on `threads` "
     "threads that the caller is about to prepare, so that they start at once; they park again "
     "after about a millisecond."},
    // Solves of many scenarios side by side; the graph stays borrowed while
    // they run without the interpreter lock.
    {"solve_batch", {"targets", "inputs", "outputs", "summaries", "threads"}, Shared, solve_batch},
    {"downstream", {"node_ids"}, Shared, downstream},
    // As compute, with the ledger borrowed for writing by its conversion.
    {"recompute_reached",
     {"changed_inputs", "ledger", "positions", "series"},
     Shared,
     recompute_reached},
    {"solve",
     {},
     Shared,
     solve,
     "The \"Orchestrator\": Manages the sequence of operations for solving the graph."},
    {"solve_whole_problem",
     {},
     Shared,
     solve_whole_problem,
     "solve() without the block path: the whole problem in one Ipopt run."},
    {"solve_profile",
     {},
     Shared,
     solve_profile,
     "solve(), with where the block path spent its time; a failed solve's exception is in the "
     "profile."},
    {"solve_structure",
     {},
     Shared,
     solve_structure,
     "Which constraint determines each solver variable, and what is left undetermined or "
     "surplus."},
    {"trace_node", {"node_id", "ledger"}, Shared, trace_node},
    {"validate", {}, Shared, validate},
    {"check_types", {}, Shared, check_types},
    {"topological_order", {}, Shared, topological_order},
    {"node_count", {}, Shared, node_count},
    {"node_lag",
     {"node_id"},
     Shared,
     node_lag,
     "A previous or next value's lag in periods; 0 for every other node."},
};

auto graph_methods_table = method_table<kGraphMethods>();

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!Arguments::check(kConstructor, args, kwargs)) return nullptr;
  return new_instance<PyComputationGraph>(type);
}

PyType_Slot graph_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyComputationGraph>)},
    {Py_tp_methods, graph_methods_table.data()},
    {Py_tp_doc, const_cast<char*>("_ComputationGraph()\n--\n\n")},
    {0, nullptr},
};

}  // namespace

PyType_Spec graph_type_spec = {
    "tuvex_finance._core._ComputationGraph",
    sizeof(PyComputationGraph),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    graph_slots,
};

}  // namespace tuvex::ffi
