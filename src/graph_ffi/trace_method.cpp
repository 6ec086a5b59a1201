// trace_node(node_id, ledger): the audit trace of one node as a str.
#include "display/trace.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* trace_node(PyComputationGraph& self, const Arguments& arguments) {
  auto converted = arguments.convert_all(to_node_id, to_readable_ledger);
  if (!converted) return nullptr;
  auto& [node_id, ledger_access] = *converted;

  // A report too large for memory throws std::bad_alloc, which the method
  // wrapper turns into MemoryError.
  // Ctrl-C during a long report: the check leaves KeyboardInterrupt pending.
  const std::optional<std::string> report =
      format_trace(self.state.graph, ledger_access.ledger(), node_id.index(),
                   self.state.constraints, [] { return PyErr_CheckSignals() != 0; });
  if (!report) return nullptr;
  return PyUnicode_FromStringAndSize(report->data(), static_cast<Py_ssize_t>(report->size()));
}

}  // namespace tuvex::ffi::graph_methods
