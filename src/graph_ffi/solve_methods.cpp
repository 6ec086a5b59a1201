// must_equal(lhs_id, rhs_id, name), solve() and its variants: constraints and the solver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "graph/constraint.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/py_ref.hpp"
#include "graph_ffi/solve_thread.hpp"
#include "solver/determination.hpp"
#include "solver/solve_model.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// The solve runs on a worker thread (a parked one: graph_ffi/solve_thread.hpp)
// while the calling thread gives up the interpreter lock and waits: other
// Python threads run for the
// whole solve (the graph stays borrowed by this call, so none can change
// it), and the caller, woken every few milliseconds, takes the lock back
// just long enough to run the interpreter's signal check. Ctrl-C leaves
// KeyboardInterrupt pending there and raises a flag that the solve reads at
// its safe points (between periods and blocks, within long block work, in
// every Ipopt callback); the worker never touches Python.
//
// One step of Ipopt's has no safe point inside: a sparse factorisation,
// which at 60,000 unknowns lasts about a second. So the caller waits only
// briefly for the worker to stop; if it has not, the call raises
// KeyboardInterrupt at once and leaves the worker to end at its next check,
// on its own, its outcome dropped. Everything the worker writes is its own
// (the run below, shared with the thread); what it reads is the graph,
// which counts it as a detached reader until it ends, so that a call that
// would change or free the graph waits for it (graph_ffi/borrow.hpp). The
// graph and every ledger are thus unchanged, as for an interrupt that
// stopped the solve itself.
class SolveRun {
 public:
  // Starts the worker on `state`, which must stay unchanged until it ends.
  static std::shared_ptr<SolveRun> start(const GraphState& state, bool whole_problem,
                                         bool profile) {
    auto run = std::make_shared<SolveRun>();
    run->options_.whole_problem = whole_problem;
    if (profile) {
      run->options_.block_timings = &run->blocks;
      run->options_.callback_timings = &run->callbacks;
    }
    // The worker holds its own share until it reported: a run left
    // detached lives until its worker ends.
    run_on_solve_thread([run, &state] { run->work(state); }, [run] { run->report(); });
    return run;
  }

  void stop() { stop_.store(true, std::memory_order_relaxed); }

  // Waits up to `period` for the solve to end; true once it has.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, period, [this] { return done_; });
  }

  // Polls briefly for the solve to end, without blocking; true once it has.
  // A small solve ends sooner than a wake-up through the kernel would
  // arrive, so the caller polls through it before its first wait.
  bool ended_soon() {
    return spin_until([this] { return finished_.load(std::memory_order_acquire); }, kLongSpinLimit);
  }

  // Waits, however long, for the solve to end.
  void finish() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }

  // The outcome, once the solve ended; rethrows what the solve threw
  // (std::bad_alloc).
  std::expected<Ledger, SolveFailure> take() {
    finish();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*outcome_);
  }

  // Leaves the stopped worker to end by itself, counted among `readers`
  // (the graph's) and the process's detached solves until then. When it
  // has ended meanwhile nothing is left to wait for.
  void detach(std::shared_ptr<DetachedReaders> readers);

  BlockTimings blocks;
  CallbackTimings callbacks;

 private:
  // On the worker: the solve, its outcome published; then, with the worker
  // free again, the word that the solve ended.
  void work(const GraphState& state);
  void report();

  std::atomic<bool> stop_{false};
  SolveOptions options_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::atomic<bool> finished_{false};         // done_, read without the lock
  std::shared_ptr<DetachedReaders> readers_;  // set once detached
  std::optional<std::expected<Ledger, SolveFailure>> outcome_;
  std::exception_ptr failure_;
};

// The detached solves of the process. The process must not end under a
// worker still reading the graph or calling Ipopt (its exit runs the
// destructors of the libraries' statics): this static, made after them on
// the first detach, is destroyed before them and waits for every detached
// worker, which was asked to stop and ends at its next check.
struct DetachedSolves {
  DetachedReaders workers;
  ~DetachedSolves() {
    while (!workers.wait_for(std::chrono::milliseconds(10))) {
    }
  }
};

DetachedSolves& detached_solves() {
  static DetachedSolves solves;
  return solves;
}

void SolveRun::detach(std::shared_ptr<DetachedReaders> readers) {
  DetachedReaders& process = detached_solves().workers;
  std::lock_guard lock(mutex_);
  if (done_) return;
  readers->add();
  process.add();
  readers_ = std::move(readers);
}

void SolveRun::work(const GraphState& state) {
  try {
    outcome_.emplace(solve_model(
        state.graph, state.constraints, [this] { return stop_.load(std::memory_order_relaxed); },
        options_));
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void SolveRun::report() {
  // Nothing of the run is read after a detach: its outcome goes with it.
  std::lock_guard lock(mutex_);
  done_ = true;
  finished_.store(true, std::memory_order_release);
  if (readers_) {
    readers_->remove();
    detached_solves().workers.remove();
  }
  ended_.notify_all();
}

// Stops the solve and waits for it when the call ends otherwise than by
// handing the run on: an exception, or finalisation ending the calling
// thread as it asks for the lock back. The solve is never left running
// then.
class JoinOnExit {
 public:
  explicit JoinOnExit(SolveRun& run) : run_(&run) {}
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
  ~JoinOnExit() {
    if (!run_) return;
    run_->stop();
    run_->finish();
  }
  void dismiss() { run_ = nullptr; }

 private:
  SolveRun* run_;
};

constexpr std::chrono::milliseconds kSignalCheckPeriod{10};
// How long an interrupted call waits for the solve to reach its next check
// before leaving it detached: most checks come within milliseconds, and a
// solve that stopped is done with the call, its worker parked again.
constexpr int kStopWaits = 5;

// The outcome of a solve, or nullptr with KeyboardInterrupt (or the signal
// handler's exception) set.
std::shared_ptr<SolveRun> run_solve(PyComputationGraph& self, bool whole_problem, bool profile) {
  // A solve waits for the workers that interrupted solves left behind:
  // the sparse solver under Ipopt keeps state of its own that two runs at
  // once could share, and a program that runs one solve at a time should
  // never see two. The wait lasts one factorisation at most.
  DetachedReaders& detached = detached_solves().workers;
  while (!detached.wait_for(std::chrono::milliseconds(0))) {
    bool none;
    Py_BEGIN_ALLOW_THREADS none = detached.wait_for(kSignalCheckPeriod);
    Py_END_ALLOW_THREADS if (none) break;
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
  std::shared_ptr<SolveRun> run = SolveRun::start(self.state, whole_problem, profile);
  JoinOnExit joined(*run);
  for (bool first = true;; first = false) {
    bool ended;
    Py_BEGIN_ALLOW_THREADS ended =
        (first && run->ended_soon()) || run->wait_for(kSignalCheckPeriod);
    Py_END_ALLOW_THREADS if (ended) {
      joined.dismiss();
      return run;
    }
    if (PyErr_CheckSignals() != 0) break;
  }
  // The handler's exception is pending and is the outcome, even if the
  // solve ends first.
  run->stop();
  bool ended = false;
  Py_BEGIN_ALLOW_THREADS for (int k = 0; k < kStopWaits && !ended; ++k) {
    ended = run->wait_for(kSignalCheckPeriod);
  }
  Py_END_ALLOW_THREADS if (!ended) run->detach(self.state.borrow.detached_readers());
  // Stopped, or left to stop by itself: the call does not wait for it.
  joined.dismiss();
  return nullptr;
}

PyObject* solve_with(PyComputationGraph& self, const Arguments& arguments, bool whole_problem) {
  std::shared_ptr<SolveRun> run = run_solve(self, whole_problem, false);
  if (!run) return nullptr;
  auto solved = run->take();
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
  return solve_with(self, arguments, false);
}

PyObject* solve_whole_problem(PyComputationGraph& self, const Arguments& arguments) {
  return solve_with(self, arguments, true);
}

// A list of node ids.
Ref id_list(const std::vector<NodeIndex>& ids) {
  return list_of(ids, [](NodeIndex id) { return PyLong_FromUnsignedLong(id); });
}

PyObject* solve_profile(PyComputationGraph& self, const Arguments& arguments) {
  // An interrupt is not part of the profile, and stays the outcome.
  std::shared_ptr<SolveRun> run = run_solve(self, false, true);
  if (!run) return nullptr;
  auto solved = run->take();
  const BlockTimings& blocks = run->blocks;
  const CallbackTimings& callbacks = run->callbacks;
  Ref ledger = Ref::steal(solved ? new_ledger_object(arguments.module(), std::move(*solved))
                                 : raise_solve_failure(solved.error()));
  // A failed solve is part of the profile (with the block where the block
  // path stopped).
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
