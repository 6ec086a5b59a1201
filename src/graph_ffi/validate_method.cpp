// validate() and check_types(): units and stock/flow types of the whole model.
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "type_system/checker.hpp"

namespace tuvex::ffi::graph_methods {

namespace {

const char* kind_text(ValidationErrorKind kind) {
  switch (kind) {
    case ValidationErrorKind::Temporal: return "Temporal";
    case ValidationErrorKind::Unit: return "Unit";
    case ValidationErrorKind::Structural: return "Structural";
  }
  return "Internal";
}

// (node_id, kind, message); node_id is None for the checker's internal fault.
PyObject* issue_object(PyObject* node_id, const char* kind, const std::string& message) {
  Ref kind_object = Ref::steal(PyUnicode_FromString(kind));
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!kind_object || !text) return nullptr;
  return PyTuple_Pack(3, node_id, kind_object.get(), text.get());
}

}  // namespace

PyObject* validate(PyComputationGraph& self, const Arguments&) {
  auto checked = validate_graph(self.state.graph);
  if (!checked) return raise_validation_failure(checked.error());
  Py_RETURN_NONE;
}

PyObject* check_types(PyComputationGraph& self, const Arguments&) {
  const TypeCheckReport report = tuvex::check_types(self.state.graph);
  Ref issues = Ref::steal(PyList_New(0));
  if (!issues) return nullptr;
  if (report.internal) {
    Ref issue = Ref::steal(issue_object(Py_None, "Internal", *report.internal));
    if (!issue || PyList_Append(issues.get(), issue.get()) < 0) return nullptr;
  }
  for (const ValidationError& error : report.issues) {
    Ref node_id = Ref::steal(PyLong_FromUnsignedLong(error.node_id));
    if (!node_id) return nullptr;
    Ref issue = Ref::steal(issue_object(node_id.get(), kind_text(error.kind), error.message));
    if (!issue || PyList_Append(issues.get(), issue.get()) < 0) return nullptr;
  }
  Ref settled = Ref::steal(PyList_New(static_cast<Py_ssize_t>(report.settled.size())));
  if (!settled) return nullptr;
  for (std::size_t id = 0; id < report.settled.size(); ++id) {
    Ref unit = Ref::steal(optional_text_object(report.settled[id].unit));
    Ref type = Ref::steal(optional_temporal_type_object(report.settled[id].temporal_type));
    if (!unit || !type) return nullptr;
    PyObject* pair = PyTuple_Pack(2, unit.get(), type.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(settled.get(), static_cast<Py_ssize_t>(id), pair);  // steals `pair`
  }
  return PyTuple_Pack(2, issues.get(), settled.get());
}

}  // namespace tuvex::ffi::graph_methods
