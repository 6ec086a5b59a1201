// The batch methods' shared arguments: buffers, inputs, outputs, threads.
#include "graph_ffi/batch_arguments.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/interpreter_exit.hpp"

namespace tuvex::ffi {

namespace {

bool type_error(const char* what, const char* wanted) {
  PyErr_Format(PyExc_TypeError, "%s must be %s", what, wanted);
  return false;
}

}  // namespace

DoubleMatrix::~DoubleMatrix() {
  // A thread that finalisation ends leaves the export to the ending process.
  if (open_ && !thread_ended_by_finalisation()) PyBuffer_Release(&view_);
}

bool DoubleMatrix::open(PyObject* object, bool writable, const char* what, int dimensions) {
  const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
  if (PyObject_GetBuffer(object, &view_, flags) != 0) {
    PyErr_Clear();
    return type_error(what, writable ? "a writable two-dimensional float64 array"
                                     : "a two-dimensional float64 array");
  }
  open_ = true;
  const char* format = view_.format ? view_.format : "B";
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  const bool doubles = std::strcmp(format, "d") == 0 && view_.itemsize == sizeof(double);
  const bool aligned =
      reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0 &&
      view_.strides[0] % static_cast<Py_ssize_t>(sizeof(double)) == 0 &&
      (view_.ndim < 2 || view_.strides[1] % static_cast<Py_ssize_t>(sizeof(double)) == 0);
  if (view_.ndim != dimensions || !doubles || !aligned) {
    return type_error(what, dimensions == 2 ? "a two-dimensional, aligned float64 array"
                                            : "a one-dimensional, aligned float64 array");
  }
  return true;
}

bool ScenarioCount::agree(std::size_t rows) {
  if (count_ && *count_ != rows) {
    PyErr_SetString(PyExc_ValueError, "every input and output must have one row per scenario");
    return false;
  }
  count_ = rows;
  return true;
}

bool BatchInputArguments::read(const ComputationGraph& graph, PyObject* items,
                               ScenarioCount& scenarios) {
  constexpr const char* kShape = "inputs must be a sequence of (id, array) pairs";
  Ref pairs = Ref::steal(PySequence_Fast(items, kShape));
  if (!pairs) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(pairs.get());
  const std::size_t node_count = graph.node_count();
  arrays = std::vector<DoubleMatrix>(static_cast<std::size_t>(count));
  inputs.clear();
  std::vector<bool> seen(node_count, false);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(pairs.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, kShape);
      return false;
    }
    auto id = to_node_id(PyTuple_GET_ITEM(pair, 0));
    if (!id) return false;
    if (id->raw >= node_count) {
      raise_node_not_found(id->raw);
      return false;
    }
    if (graph.constant_series(id->index()) == nullptr || seen[id->index()]) {
      PyErr_Format(PyExc_ValueError, "input %llu is not a constant, or is given twice",
                   static_cast<unsigned long long>(id->raw));
      return false;
    }
    seen[id->index()] = true;
    DoubleMatrix& matrix = arrays[static_cast<std::size_t>(i)];
    if (!matrix.open(PyTuple_GET_ITEM(pair, 1), false, "an input's values")) return false;
    if (!scenarios.agree(matrix.rows())) return false;
    inputs.push_back(BatchInput{id->index(), matrix.array<const double>()});
  }
  return true;
}

bool BatchOutputArguments::read(PyObject* items, std::size_t targets, ScenarioCount& scenarios) {
  Ref sequence = Ref::steal(PySequence_Fast(items, "outputs must be a sequence of arrays"));
  if (!sequence) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  if (static_cast<std::size_t>(count) != targets) {
    PyErr_SetString(PyExc_ValueError, "outputs must hold one array per target");
    return false;
  }
  arrays = std::vector<DoubleMatrix>(static_cast<std::size_t>(count));
  outputs.clear();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (item == Py_None) {  // a target that is only summarised
      outputs.push_back(ScenarioArray<double>{});
      continue;
    }
    DoubleMatrix& matrix = arrays[static_cast<std::size_t>(i)];
    if (!matrix.open(item, true, "an output")) return false;
    if (!scenarios.agree(matrix.rows())) return false;
    outputs.push_back(matrix.array<double>());
  }
  return true;
}

bool BatchSummaryArguments::read(PyObject* items, std::size_t targets, ScenarioCount& scenarios) {
  Ref sequence = Ref::steal(PySequence_Fast(items, "summaries must be a sequence of quadruples"));
  if (!sequence) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  arrays = std::vector<DoubleMatrix>(static_cast<std::size_t>(count));
  summaries.clear();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
      PyErr_SetString(PyExc_TypeError,
                      "summaries must be a sequence of (target, reduction, periods, array) tuples");
      return false;
    }
    const Py_ssize_t target = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 0));
    if (target == -1 && PyErr_Occurred()) return false;
    const Py_ssize_t periods = PyLong_AsSsize_t(PyTuple_GET_ITEM(item, 2));
    if (periods == -1 && PyErr_Occurred()) return false;
    if (target < 0 || static_cast<std::size_t>(target) >= targets || periods < 1) {
      PyErr_SetString(PyExc_ValueError,
                      "a summary needs a target position in range and at least one period");
      return false;
    }
    PyObject* name_object = PyTuple_GET_ITEM(item, 1);
    const char* name = PyUnicode_Check(name_object) ? PyUnicode_AsUTF8(name_object) : nullptr;
    if (name == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a summary's reduction is a str");
      return false;
    }
    static constexpr std::pair<const char*, BatchReduction> kReductions[] = {
        {"first", BatchReduction::First}, {"last", BatchReduction::Last},
        {"sum", BatchReduction::Sum},     {"mean", BatchReduction::Mean},
        {"min", BatchReduction::Min},     {"max", BatchReduction::Max},
    };
    const auto* found =
        std::find_if(std::begin(kReductions), std::end(kReductions),
                     [&](const auto& entry) { return std::strcmp(name, entry.first) == 0; });
    if (found == std::end(kReductions)) {
      PyErr_Format(PyExc_ValueError,
                   "unknown reduction '%s': use first, last, sum, mean, min or max", name);
      return false;
    }
    DoubleMatrix& matrix = arrays[static_cast<std::size_t>(i)];
    if (!matrix.open(PyTuple_GET_ITEM(item, 3), true, "a summary", 1)) return false;
    if (!scenarios.agree(matrix.rows())) return false;
    summaries.push_back(BatchSummary{static_cast<std::size_t>(target), found->second,
                                     static_cast<std::size_t>(periods), matrix.vector(),
                                     matrix.stride()});
  }
  return true;
}

bool BatchArguments::read(const ComputationGraph& graph, const Arguments& arguments) {
  const std::size_t node_count = graph.node_count();
  auto ids = arguments.convert(0, [&](const ModuleState& module, PyObject* object) {
    return to_node_id_list(module, object, node_count);
  });
  if (!ids) return false;
  if (ids->first_unknown) {
    raise_node_not_found(ids->first_unknown->raw);
    return false;
  }
  targets = std::move(ids->ids);
  return inputs.read(graph, arguments[1], scenarios) &&
         outputs.read(arguments[2], targets.size(), scenarios) &&
         summaries.read(arguments[3], targets.size(), scenarios);
}

Ref to_scenario_list(const std::vector<std::size_t>& scenarios) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(scenarios.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    PyObject* scenario = PyLong_FromSize_t(scenarios[i]);
    if (!scenario) return Ref{};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), scenario);
  }
  return list;
}

std::optional<std::size_t> to_thread_count(PyObject* object) {
  const std::size_t count = PyLong_AsSize_t(object);
  if (count == static_cast<std::size_t>(-1) && PyErr_Occurred()) return std::nullopt;
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return std::nullopt;
  }
  return count;
}

bool LockReleased::interrupted() {
  // Finalisation may end this thread inside RestoreThread: the lock must
  // then not be asked for again on the way out.
  PyEval_RestoreThread(std::exchange(state_, nullptr));
  const bool raised = PyErr_CheckSignals() != 0;
  state_ = PyEval_SaveThread();
  return raised;
}

}  // namespace tuvex::ffi
