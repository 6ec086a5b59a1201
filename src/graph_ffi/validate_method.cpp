// validate(): units and stock/flow types of the whole model.
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_object.hpp"
#include "type_system/checker.hpp"

namespace tuvex::ffi::graph_methods {

PyObject* validate(PyComputationGraph& self, const Arguments&) {
  auto checked = validate_graph(self.state.graph);
  if (checked) Py_RETURN_NONE;
  // An internal fault of the checker is not a fault of the model.
  if (checked.error().internal) return raise_runtime_error(checked.error().message);
  return raise_value_error(checked.error().message);
}

}  // namespace tuvex::ffi::graph_methods
