// validate(): units and stock/flow types of the whole model.
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "type_system/checker.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* validate(PyComputationGraph& self, const Arguments&) {
  auto checked = validate_graph(self.state.graph);
  if (!checked) return raise_validation_failure(checked.error());
  Py_RETURN_NONE;
}

}  // namespace tuvex::ffi::graph_methods
