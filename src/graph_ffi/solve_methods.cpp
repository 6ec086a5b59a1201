// must_equal(lhs_id, rhs_id, name) and solve(): constraints and the solver.
#include "graph/constraint.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "solver/solve_model.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* must_equal(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_node_id, to_text);
  if (!converted) return nullptr;
  auto& [lhs, rhs, name] = *converted;

  auto added = add_equality_constraint(self.state.graph, self.state.constraints, lhs.index(),
                                       rhs.index(), std::move(name));
  if (!added) return raise_node_not_found((added.error() == ConstraintSide::Lhs ? lhs : rhs).raw);
  Py_RETURN_NONE;
}

PyObject* solve(PyComputationGraph& self, const Arguments& arguments) {
  // Ctrl-C during the Ipopt run: the interpreter's check runs the signal
  // handler, which leaves KeyboardInterrupt pending; the solve then stops
  // and that exception is the method's outcome.
  auto solved = solve_model(self.state.graph, self.state.constraints,
                            [] { return PyErr_CheckSignals() != 0; });
  if (!solved) return raise_solve_failure(solved.error());
  return new_ledger_object(arguments.module(), std::move(*solved));
}

}  // namespace tuvex::ffi::graph_methods
