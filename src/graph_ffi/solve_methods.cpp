// must_equal(lhs_id, rhs_id, name), solve() and its variants: constraints and the solver.
#include <chrono>

#include "graph/constraint.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/py_ref.hpp"
#include "solver/determination.hpp"
#include "solver/solve_model.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// Ctrl-C during the solve: the interpreter's check runs the signal handler,
// which leaves KeyboardInterrupt pending; the solve then stops and that
// exception is the method's outcome.
bool interrupt_pending() { return PyErr_CheckSignals() != 0; }

PyObject* solve_with(PyComputationGraph& self, const Arguments& arguments,
                     const SolveOptions& options) {
  auto solved = solve_model(self.state.graph, self.state.constraints, interrupt_pending, options);
  if (!solved) return raise_solve_failure(solved.error());
  return new_ledger_object(arguments.module(), std::move(*solved));
}

// A list of tuples built by `item(element)` (a new reference or nullptr).
template <class Element, class Item>
Ref list_of(const std::vector<Element>& elements, Item&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(elements.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    PyObject* entry = item(elements[i]);
    if (!entry) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);  // steals `entry`
  }
  return list;
}

double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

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
  return solve_with(self, arguments, SolveOptions{});
}

PyObject* solve_whole_problem(PyComputationGraph& self, const Arguments& arguments) {
  return solve_with(self, arguments, SolveOptions{.whole_problem = true});
}

PyObject* solve_profile(PyComputationGraph& self, const Arguments& arguments) {
  BlockTimings blocks;
  CallbackTimings callbacks;
  Ref ledger = Ref::steal(solve_with(
      self, arguments, SolveOptions{.block_timings = &blocks, .callback_timings = &callbacks}));
  if (!ledger) return nullptr;
  Ref profile = Ref::steal(Py_BuildValue(
      "{s:d,s:d,s:d,s:d,s:K,s:K,s:K,s:K,s:s#,s:d,s:d}", "decomposition",
      seconds(blocks.decomposition), "magnitudes", seconds(blocks.magnitudes), "blocks",
      seconds(blocks.blocks), "settling", seconds(blocks.settling), "block_count",
      static_cast<unsigned long long>(blocks.block_count), "largest_block",
      static_cast<unsigned long long>(blocks.largest_block), "evaluations",
      static_cast<unsigned long long>(blocks.evaluations), "factorisations",
      static_cast<unsigned long long>(blocks.factorisations), "gave_up", blocks.gave_up.data(),
      static_cast<Py_ssize_t>(blocks.gave_up.size()), "ipopt_residuals", seconds(callbacks.eval_g),
      "ipopt_jacobian", seconds(callbacks.eval_jac_g)));
  if (!profile) return nullptr;
  return PyTuple_Pack(2, ledger.get(), profile.get());
}

PyObject* solve_structure(PyComputationGraph& self, const Arguments&) {
  auto determined = determine_system(self.state.graph, self.state.constraints);
  if (!determined) return raise_solve_failure(determined.error());
  const auto run = [](const PeriodRun& r) {
    return Py_BuildValue("(IKK)", static_cast<unsigned>(r.node),
                         static_cast<unsigned long long>(r.first),
                         static_cast<unsigned long long>(r.last));
  };
  Ref undetermined = list_of(determined->undetermined, run);
  if (!undetermined) return nullptr;
  Ref surplus = list_of(determined->surplus, run);
  if (!surplus) return nullptr;
  Ref determined_by = list_of(determined->determined_by, [](const DeterminingRun& r) {
    return Py_BuildValue(
        "(IIKK)", static_cast<unsigned>(r.variable), static_cast<unsigned>(r.residual),
        static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last));
  });
  if (!determined_by) return nullptr;
  return PyTuple_Pack(3, undetermined.get(), surplus.get(), determined_by.get());
}

}  // namespace tuvex::ffi::graph_methods
