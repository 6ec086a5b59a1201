// What the batch methods (compute_batch, solve_batch) share: their leading
// arguments (targets, the changed inputs, the outputs and their summaries)
// with scenario values as buffers of doubles, the thread count, the
// interpreter lock given up while the scenarios run, and the list of the
// scenarios left to their own runs.
//
// Scenario values travel as buffers (numpy arrays) of doubles, read and
// written in place through their strides; nothing is converted per element.
// Every buffer stays exported for the whole call, so that its owner can
// neither resize nor free it while the core reads or writes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "computation/batch_engine.hpp"
#include "graph/graph.hpp"
#include "graph_ffi/args.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

// A one- or two-dimensional buffer of native, aligned doubles (two:
// scenarios × periods), held exported until destroyed.
class DoubleMatrix {
 public:
  DoubleMatrix() = default;
  DoubleMatrix(const DoubleMatrix&) = delete;
  DoubleMatrix& operator=(const DoubleMatrix&) = delete;
  ~DoubleMatrix();

  // Takes the buffer, or raises TypeError naming `what`.
  bool open(PyObject* object, bool writable, const char* what, int dimensions = 2);

  std::size_t rows() const { return static_cast<std::size_t>(view_.shape[0]); }
  std::size_t columns() const { return static_cast<std::size_t>(view_.shape[1]); }

  // A one-dimensional buffer's first element, and the step between elements.
  double* vector() const { return static_cast<double*>(view_.buf); }
  std::ptrdiff_t stride() const {
    return view_.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
  }

  template <class Double>
  ScenarioArray<Double> array() const {
    return {static_cast<Double*>(view_.buf),
            view_.strides[0] / static_cast<Py_ssize_t>(sizeof(double)),
            view_.strides[1] / static_cast<Py_ssize_t>(sizeof(double)), columns()};
  }

 private:
  Py_buffer view_{};
  bool open_ = false;
};

// The number of scenarios, taken from the first buffer that has rows per
// scenario; every later one must agree.
class ScenarioCount {
 public:
  // False, with ValueError raised, when `rows` differs from the count so far.
  bool agree(std::size_t rows);
  std::size_t value() const { return count_.value_or(0); }

 private:
  std::optional<std::size_t> count_;
};

// The changed inputs: a sequence of (constant id, scenarios × periods
// array) pairs, each id a constant of the graph, given once.
struct BatchInputArguments {
  std::vector<DoubleMatrix> arrays;  // held for the call
  std::vector<BatchInput> inputs;

  // Reads `items`, or raises (TypeError, ValueError, the error of an
  // unknown node) and returns false.
  bool read(const ComputationGraph& graph, PyObject* items, ScenarioCount& scenarios);
};

// The outputs: one writable scenarios × periods array per target, or None
// for a target that is not written out.
struct BatchOutputArguments {
  std::vector<DoubleMatrix> arrays;  // held for the call
  std::vector<ScenarioArray<double>> outputs;

  bool read(PyObject* items, std::size_t targets, ScenarioCount& scenarios);
};

// The summaries: (target position, reduction name, periods, one writable
// value per scenario) quadruples, each reduction one of first, last, sum,
// mean, min and max.
struct BatchSummaryArguments {
  std::vector<DoubleMatrix> arrays;  // held for the call
  std::vector<BatchSummary> summaries;

  bool read(PyObject* items, std::size_t targets, ScenarioCount& scenarios);
};

// The arguments every batch method begins with, in this order: the targets
// (node ids), the inputs, the outputs and the summaries.
struct BatchArguments {
  std::vector<NodeIndex> targets;
  ScenarioCount scenarios;
  BatchInputArguments inputs;
  BatchOutputArguments outputs;
  BatchSummaryArguments summaries;

  // Reads arguments 0 to 3, or raises (the parameter's TypeError or
  // ValueError, the error of an unknown node) and returns false.
  bool read(const ComputationGraph& graph, const Arguments& arguments);
};

// The scenarios a batch left to their own runs, as a list of ints; null,
// with the error raised, when memory runs out.
Ref to_scenario_list(const std::vector<std::size_t>& scenarios);

// A thread count of at least 1, or an exception raised.
std::optional<std::size_t> to_thread_count(PyObject* object);

// Gives the interpreter lock up for its lifetime; `interrupted` takes it
// back for the signal check only.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() {
    if (state_) PyEval_RestoreThread(state_);
  }

  // Runs the signal handlers, as the interpreter does between bytecodes;
  // true when one raised (KeyboardInterrupt is then pending).
  bool interrupted();

 private:
  PyThreadState* state_;
};

}  // namespace tuvex::ffi
