// _ComputationGraph: the Python object that owns one model.
#pragma once

#include <new>
#include <vector>

#include "graph/constraint.hpp"
#include "graph/graph.hpp"
#include "graph_ffi/args.hpp"
#include "graph_ffi/borrow.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct GraphState {
  BorrowFlag borrow;
  ComputationGraph graph;
  std::vector<Constraint> constraints;  // one per must_equal call, in call order
};

struct PyComputationGraph {
  static constexpr const char* kPythonName = "_ComputationGraph";

  PyObject_HEAD GraphState state;  // constructed in place after tp_alloc

  void construct() { new (&state) GraphState(); }
  // A solve interrupted inside work it cannot leave may still read the
  // graph from its worker (graph_ffi/borrow.hpp); the graph outlives it.
  void destroy() {
    state.borrow.wait_for_detached_readers();
    state.~GraphState();
  }
};

extern PyType_Spec graph_type_spec;

// Method bodies, one file per area: graph_building.cpp, compute_method.cpp,
// validate_method.cpp, solve_methods.cpp, trace_method.cpp, batch_method.cpp. Each runs with
// the arguments bound and the graph borrowed as its row in graph_object.cpp
// says.
namespace graph_methods {
PyObject* add_constant_node(PyComputationGraph& self, const Arguments& arguments);
PyObject* set_node_name(PyComputationGraph& self, const Arguments& arguments);
PyObject* update_constant_node(PyComputationGraph& self, const Arguments& arguments);
PyObject* set_node_metadata(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_binary_formula(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_unary_formula(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_formula_select(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_formula_previous_value(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_formula_next_value(PyComputationGraph& self, const Arguments& arguments);
PyObject* add_solver_variable(PyComputationGraph& self, const Arguments& arguments);
PyObject* must_equal(PyComputationGraph& self, const Arguments& arguments);
PyObject* compute(PyComputationGraph& self, const Arguments& arguments);
PyObject* compute_batch(PyComputationGraph& self, const Arguments& arguments);
PyObject* ready_batch_threads(PyComputationGraph& self, const Arguments& arguments);
PyObject* solve_batch(PyComputationGraph& self, const Arguments& arguments);
PyObject* downstream(PyComputationGraph& self, const Arguments& arguments);
PyObject* recompute_reached(PyComputationGraph& self, const Arguments& arguments);
PyObject* solve(PyComputationGraph& self, const Arguments& arguments);
PyObject* solve_whole_problem(PyComputationGraph& self, const Arguments& arguments);
PyObject* solve_profile(PyComputationGraph& self, const Arguments& arguments);
PyObject* solve_structure(PyComputationGraph& self, const Arguments& arguments);
PyObject* trace_node(PyComputationGraph& self, const Arguments& arguments);
PyObject* validate(PyComputationGraph& self, const Arguments& arguments);
PyObject* check_types(PyComputationGraph& self, const Arguments& arguments);
PyObject* constant_series(PyComputationGraph& self, const Arguments& arguments);
PyObject* topological_order(PyComputationGraph& self, const Arguments& arguments);
PyObject* node_count(PyComputationGraph& self, const Arguments& arguments);
PyObject* node_lag(PyComputationGraph& self, const Arguments& arguments);
}  // namespace graph_methods

}  // namespace tuvex::ffi
