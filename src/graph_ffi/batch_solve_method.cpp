// solve_batch(targets, inputs, outputs, threads) -> (declined, single_scenarios):
// scenarios whose changes reach a constraint, their block solves run side by
// side on native threads with the interpreter lock released. `declined` is
// empty when the batch ran, or says why the model's solve cannot be batched
// (then every scenario is single); the single scenarios' outputs are not
// written.
//
// Scenario values travel as buffers (numpy arrays) of doubles, read and
// written in place through their strides; nothing is converted per element.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/interpreter_exit.hpp"
#include "solver/batch_block_solve.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

// A two-dimensional buffer of native doubles (scenarios × periods), held
// exported for the whole call so that its owner can neither resize nor free it.
class ScenarioMatrix {
 public:
  ScenarioMatrix() = default;
  ScenarioMatrix(const ScenarioMatrix&) = delete;
  ScenarioMatrix& operator=(const ScenarioMatrix&) = delete;
  ~ScenarioMatrix() {
    if (open_ && !thread_ended_by_finalisation()) PyBuffer_Release(&view_);
  }

  // Takes the buffer, or raises TypeError naming `what`.
  bool open(PyObject* object, bool writable, const char* what) {
    const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object, &view_, flags) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be a %stwo-dimensional float64 array", what,
                   writable ? "writable " : "");
      return false;
    }
    open_ = true;
    const char* format = view_.format ? view_.format : "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    const bool doubles = std::strcmp(format, "d") == 0 && view_.itemsize == sizeof(double);
    const bool aligned = view_.ndim == 2 &&
                         reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0 &&
                         view_.strides[0] % static_cast<Py_ssize_t>(sizeof(double)) == 0 &&
                         view_.strides[1] % static_cast<Py_ssize_t>(sizeof(double)) == 0;
    if (!doubles || !aligned) {
      PyErr_Format(PyExc_TypeError, "%s must be a two-dimensional, aligned float64 array", what);
      return false;
    }
    return true;
  }

  std::size_t rows() const { return static_cast<std::size_t>(view_.shape[0]); }

  template <class Double>
  ScenarioArray<Double> array() const {
    return {static_cast<Double*>(view_.buf),
            view_.strides[0] / static_cast<Py_ssize_t>(sizeof(double)),
            view_.strides[1] / static_cast<Py_ssize_t>(sizeof(double)),
            static_cast<std::size_t>(view_.shape[1])};
  }

 private:
  Py_buffer view_{};
  bool open_ = false;
};

// Gives the interpreter lock up for its lifetime; `interrupted` takes it
// back for the signal check only.
class LockGivenUp {
 public:
  LockGivenUp() : state_(PyEval_SaveThread()) {}
  LockGivenUp(const LockGivenUp&) = delete;
  LockGivenUp& operator=(const LockGivenUp&) = delete;
  ~LockGivenUp() {
    if (state_) PyEval_RestoreThread(state_);
  }

  bool interrupted() {
    PyEval_RestoreThread(std::exchange(state_, nullptr));
    const bool raised = PyErr_CheckSignals() != 0;
    state_ = PyEval_SaveThread();
    return raised;
  }

 private:
  PyThreadState* state_;
};

bool rows_agree(std::optional<std::size_t>& scenarios, std::size_t rows) {
  if (scenarios && *scenarios != rows) {
    PyErr_SetString(PyExc_ValueError, "every input and output must have one row per scenario");
    return false;
  }
  scenarios = rows;
  return true;
}

}  // namespace

PyObject* solve_batch(PyComputationGraph& self, const Arguments& arguments) {
  const ComputationGraph& graph = self.state.graph;
  const std::size_t node_count = graph.node_count();
  auto targets = arguments.convert(0, [&](const ModuleState& module, PyObject* object) {
    return to_node_id_list(module, object, node_count);
  });
  if (!targets) return nullptr;
  if (targets->first_unknown) return raise_node_not_found(targets->first_unknown->raw);

  Ref input_items =
      Ref::steal(PySequence_Fast(arguments[1], "inputs must be a sequence of (id, array) pairs"));
  if (!input_items) return nullptr;
  const Py_ssize_t input_count = PySequence_Fast_GET_SIZE(input_items.get());
  std::vector<ScenarioMatrix> input_arrays(static_cast<std::size_t>(input_count));
  std::vector<BatchInput> inputs;
  std::vector<bool> seen(node_count, false);
  std::optional<std::size_t> scenarios;
  for (Py_ssize_t i = 0; i < input_count; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(input_items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "inputs must be a sequence of (id, array) pairs");
      return nullptr;
    }
    auto id = to_node_id(PyTuple_GET_ITEM(pair, 0));
    if (!id) return nullptr;
    if (id->raw >= node_count) return raise_node_not_found(id->raw);
    if (graph.constant_series(id->index()) == nullptr || seen[id->index()]) {
      PyErr_Format(PyExc_ValueError, "input %llu is not a constant, or is given twice",
                   static_cast<unsigned long long>(id->raw));
      return nullptr;
    }
    seen[id->index()] = true;
    ScenarioMatrix& matrix = input_arrays[static_cast<std::size_t>(i)];
    if (!matrix.open(PyTuple_GET_ITEM(pair, 1), false, "an input's values")) return nullptr;
    if (!rows_agree(scenarios, matrix.rows())) return nullptr;
    inputs.push_back(BatchInput{id->index(), matrix.array<const double>()});
  }

  Ref output_items =
      Ref::steal(PySequence_Fast(arguments[2], "outputs must be a sequence of arrays"));
  if (!output_items) return nullptr;
  const Py_ssize_t output_count = PySequence_Fast_GET_SIZE(output_items.get());
  if (static_cast<std::size_t>(output_count) != targets->ids.size()) {
    PyErr_SetString(PyExc_ValueError, "outputs must hold one array per target");
    return nullptr;
  }
  std::vector<ScenarioMatrix> output_arrays(static_cast<std::size_t>(output_count));
  std::vector<ScenarioArray<double>> outputs;
  for (Py_ssize_t i = 0; i < output_count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(output_items.get(), i);
    if (item == Py_None) {
      outputs.push_back(ScenarioArray<double>{});
      continue;
    }
    ScenarioMatrix& matrix = output_arrays[static_cast<std::size_t>(i)];
    if (!matrix.open(item, true, "an output")) return nullptr;
    if (!rows_agree(scenarios, matrix.rows())) return nullptr;
    outputs.push_back(matrix.array<double>());
  }
  const Py_ssize_t threads = PyLong_AsSsize_t(arguments[3]);
  if (threads == -1 && PyErr_Occurred()) return nullptr;
  if (threads < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return nullptr;
  }

  std::expected<LockstepResult, BatchInterrupted> ran;
  {
    // From here on no Python object is touched until the lock is back:
    // the graph and the buffers stay borrowed for the call.
    LockGivenUp released;
    ran =
        solve_scenarios(graph, self.state.constraints, inputs, scenarios.value_or(0), targets->ids,
                        outputs, LockstepOptions{static_cast<std::size_t>(threads), 0},
                        [&] { return released.interrupted(); });
  }
  if (!ran) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  Ref singles = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ran->single_scenarios.size())));
  if (!singles) return nullptr;
  for (std::size_t i = 0; i < ran->single_scenarios.size(); ++i) {
    PyObject* scenario = PyLong_FromSize_t(ran->single_scenarios[i]);
    if (!scenario) return nullptr;
    PyList_SET_ITEM(singles.get(), static_cast<Py_ssize_t>(i), scenario);
  }
  Ref declined = Ref::steal(PyUnicode_FromStringAndSize(
      ran->declined.data(), static_cast<Py_ssize_t>(ran->declined.size())));
  if (!declined) return nullptr;
  return PyTuple_Pack(2, declined.get(), singles.get());
}

}  // namespace tuvex::ffi::graph_methods
