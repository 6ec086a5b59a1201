// trace_node(node_id, ledger): the audit trace of one node as a str.
#include "display/trace.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* trace_node(PyComputationGraph& self, const Arguments& arguments) {
  auto graph_borrow = Borrow::shared(self.state.borrow);
  if (!graph_borrow) return nullptr;
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;
  auto ledger_object = arguments.convert(1, to_ledger);
  if (!ledger_object) return nullptr;
  auto ledger_borrow = Borrow::shared((*ledger_object)->state.borrow);
  if (!ledger_borrow) return nullptr;

  // A report too large for memory throws std::bad_alloc, which the method
  // wrapper turns into MemoryError.
  const std::string report = format_trace(self.state.graph, (*ledger_object)->state.ledger,
                                          node_id->index(), self.state.constraints);
  return PyUnicode_FromStringAndSize(report.data(), static_cast<Py_ssize_t>(report.size()));
}

}  // namespace tuvex::ffi::graph_methods
