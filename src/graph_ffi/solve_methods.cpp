// must_equal(lhs_id, rhs_id, name), solve() and its variants: constraints and the solver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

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

// The solve runs on a worker thread of its own while the calling thread
// gives up the interpreter lock and waits: other Python threads run for the
// whole solve (the graph stays borrowed by this call, so none can change
// it), and the caller, woken every few milliseconds, takes the lock back
// just long enough to run the interpreter's signal check. Ctrl-C leaves
// KeyboardInterrupt pending there and raises a flag that the solve reads at
// its safe points (between periods and blocks, within long block work, in
// every Ipopt callback); the worker never touches Python.
class SolveWorker {
 public:
  SolveWorker(const GraphState& state, const SolveOptions& options)
      : thread_([this, &state, options] { run(state, options); }) {}
  SolveWorker(const SolveWorker&) = delete;
  SolveWorker& operator=(const SolveWorker&) = delete;
  // Also reached when finalisation ends the calling thread while it asks
  // for the lock back: the solve is stopped and joined, never left running.
  ~SolveWorker() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void stop() { stop_.store(true, std::memory_order_relaxed); }

  // Waits up to `period` for the solve to end; true once it has.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, period, [this] { return done_; });
  }

  // The outcome, once wait_for said the solve ended; rethrows what the
  // solve threw (std::bad_alloc).
  std::expected<Ledger, SolveFailure> take() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*outcome_);
  }

 private:
  void run(const GraphState& state, const SolveOptions& options) {
    try {
      outcome_.emplace(solve_model(
          state.graph, state.constraints, [this] { return stop_.load(std::memory_order_relaxed); },
          options));
    } catch (...) {
      failure_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<std::expected<Ledger, SolveFailure>> outcome_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above exists
};

constexpr std::chrono::milliseconds kSignalCheckPeriod{10};

PyObject* solve_with(PyComputationGraph& self, const Arguments& arguments,
                     const SolveOptions& options) {
  SolveWorker worker(self.state, options);
  bool interrupted = false;
  for (;;) {
    bool ended;
    Py_BEGIN_ALLOW_THREADS ended = worker.wait_for(kSignalCheckPeriod);
    Py_END_ALLOW_THREADS if (ended) break;
    if (!interrupted && PyErr_CheckSignals() != 0) {
      // The handler's exception is pending; the solve stops at its next
      // safe point and the exception is the outcome.
      interrupted = true;
      worker.stop();
    }
  }
  auto solved = worker.take();
  if (interrupted) return nullptr;  // even if the solve ended first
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

// A list of node ids.
Ref id_list(const std::vector<NodeIndex>& ids) {
  return list_of(ids, [](NodeIndex id) { return PyLong_FromUnsignedLong(id); });
}

PyObject* solve_profile(PyComputationGraph& self, const Arguments& arguments) {
  BlockTimings blocks;
  CallbackTimings callbacks;
  Ref ledger = Ref::steal(solve_with(
      self, arguments, SolveOptions{.block_timings = &blocks, .callback_timings = &callbacks}));
  // A failed solve is part of the profile (with the block where the block
  // path stopped); an interrupt is not, and stays the outcome.
  Ref failure;
  if (!ledger) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
        !PyErr_ExceptionMatches(PyExc_Exception)) {
      return nullptr;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_traceback = Ref::steal(traceback);
    failure = Ref::steal(value);
    if (!failure) return nullptr;
  }
  Ref failed_block;
  if (!blocks.failed_variables.empty()) {
    Ref variables = id_list(blocks.failed_variables);
    Ref residuals = id_list(blocks.failed_residuals);
    if (!variables || !residuals) return nullptr;
    failed_block = Ref::steal(Py_BuildValue("(OOK)", variables.get(), residuals.get(),
                                            static_cast<unsigned long long>(blocks.failed_period)));
  } else {
    failed_block = Ref::borrow(Py_None);
  }
  if (!failed_block) return nullptr;
  Ref profile = Ref::steal(Py_BuildValue(
      "{s:d,s:d,s:d,s:d,s:K,s:K,s:K,s:K,s:s#,s:d,s:d,s:O,s:O}", "decomposition",
      seconds(blocks.decomposition), "magnitudes", seconds(blocks.magnitudes), "blocks",
      seconds(blocks.blocks), "settling", seconds(blocks.settling), "block_count",
      static_cast<unsigned long long>(blocks.block_count), "largest_block",
      static_cast<unsigned long long>(blocks.largest_block), "evaluations",
      static_cast<unsigned long long>(blocks.evaluations), "factorisations",
      static_cast<unsigned long long>(blocks.factorisations), "gave_up", blocks.gave_up.data(),
      static_cast<Py_ssize_t>(blocks.gave_up.size()), "ipopt_residuals", seconds(callbacks.eval_g),
      "ipopt_jacobian", seconds(callbacks.eval_jac_g), "failure", failure ? failure.get() : Py_None,
      "failed_block", failed_block.get()));
  if (!profile) return nullptr;
  return PyTuple_Pack(2, ledger ? ledger.get() : Py_None, profile.get());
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
