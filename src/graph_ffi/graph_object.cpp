// The _ComputationGraph type: constructor, method table and text signatures.
#include "graph_ffi/graph_object.hpp"

#include "graph_ffi/method.hpp"

namespace tuvex::ffi {

namespace {

using namespace graph_methods;

constexpr Signature kConstructor{"_ComputationGraph", {}};
constexpr Signature kAddConstantNode{"_ComputationGraph.add_constant_node",
                                     {"value", "name", "unit", "temporal_type"}};
constexpr Signature kSetNodeName{"_ComputationGraph.set_node_name", {"node_id", "new_name"}};
constexpr Signature kUpdateConstantNode{"_ComputationGraph.update_constant_node",
                                        {"node_id", "new_value"}};
constexpr Signature kSetNodeMetadata{"_ComputationGraph.set_node_metadata",
                                     {"node_id", "unit", "temporal_type"}};
constexpr Signature kAddBinaryFormula{"_ComputationGraph.add_binary_formula",
                                      {"op_name", "parents", "name"}};
constexpr Signature kAddFormulaPreviousValue{
    "_ComputationGraph.add_formula_previous_value",
    {"main_parent_idx", "default_parent_idx", "lag", "name"}};
constexpr Signature kAddSolverVariable{"_ComputationGraph.add_solver_variable", {"name"}};
constexpr Signature kMustEqual{"_ComputationGraph.must_equal", {"lhs_id", "rhs_id", "name"}};
constexpr Signature kCompute{"_ComputationGraph.compute", {"targets", "ledger", "changed_inputs"}};
constexpr Signature kSolve{"_ComputationGraph.solve", {}};
constexpr Signature kTraceNode{"_ComputationGraph.trace_node", {"node_id", "ledger"}};
constexpr Signature kValidate{"_ComputationGraph.validate", {}};
constexpr Signature kTopologicalOrder{"_ComputationGraph.topological_order", {}};
constexpr Signature kNodeCount{"_ComputationGraph.node_count", {}};

template <const Signature& kSignature, MethodBody<PyComputationGraph> kBody>
PyMethodDef entry(const char* name, const char* doc) {
  return method_entry<PyComputationGraph, kSignature, kBody>(name, doc);
}

PyMethodDef graph_methods_table[] = {
    entry<kAddConstantNode, add_constant_node>(
        "add_constant_node", "add_constant_node($self, value, name, unit, temporal_type)\n--\n\n"),
    entry<kSetNodeName, set_node_name>("set_node_name",
                                       "set_node_name($self, node_id, new_name)\n--\n\n"),
    entry<kUpdateConstantNode, update_constant_node>(
        "update_constant_node", "update_constant_node($self, node_id, new_value)\n--\n\n"),
    entry<kSetNodeMetadata, set_node_metadata>(
        "set_node_metadata", "set_node_metadata($self, node_id, unit, temporal_type)\n--\n\n"),
    entry<kAddBinaryFormula, add_binary_formula>(
        "add_binary_formula", "add_binary_formula($self, op_name, parents, name)\n--\n\n"),
    entry<kAddFormulaPreviousValue, add_formula_previous_value>(
        "add_formula_previous_value",
        "add_formula_previous_value($self, main_parent_idx, default_parent_idx, lag, name)\n--\n\n"),
    entry<kAddSolverVariable, add_solver_variable>("add_solver_variable",
                                                   "add_solver_variable($self, name)\n--\n\n"),
    entry<kMustEqual, must_equal>("must_equal", "must_equal($self, lhs_id, rhs_id, name)\n--\n\n"),
    entry<kCompute, compute>("compute", "compute($self, targets, ledger, changed_inputs)\n--\n\n"),
    entry<kSolve, solve>("solve",
                         "solve($self)\n--\n\n"
                         "The \"Orchestrator\": Manages the sequence of operations for solving the "
                         "graph."),
    entry<kTraceNode, trace_node>("trace_node", "trace_node($self, node_id, ledger)\n--\n\n"),
    entry<kValidate, validate>("validate", "validate($self)\n--\n\n"),
    entry<kTopologicalOrder, topological_order>("topological_order",
                                                "topological_order($self)\n--\n\n"),
    entry<kNodeCount, node_count>("node_count", "node_count($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!Arguments::bind(kConstructor, args, kwargs)) return nullptr;
  return new_instance<PyComputationGraph>(type);
}

PyType_Slot graph_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyComputationGraph>)},
    {Py_tp_methods, graph_methods_table},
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
