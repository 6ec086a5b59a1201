// _NodeHandle: the compiled base of the front end's node handles.
//
// A model of many nodes holds one handle per node, and every handle is an
// object the garbage collector tracks (it refers to its graph, which refers
// back to it). A handle written in Python keeps its id as an int object of
// its own and hands the collector four references to visit, each a cache
// miss on a full collection. This base keeps the id as a plain number and
// gives the collector only the graph to visit: the operation and the name
// are str (the constructor refuses anything else, and only the front end's
// graph renames a node), and a str cannot be part of a reference cycle.
#pragma once

#include <cstdint>

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct PyNodeHandle {
  PyObject_HEAD PyObject* graph;  // strong reference
  PyObject* operation;            // strong reference, a str
  PyObject* name;                 // strong reference, a str
  std::uint32_t id;
  char named;
};

extern PyType_Spec node_handle_type_spec;

// A new handle of `type` (_NodeHandle or a subclass of it), as
// type(graph, id, operation, name) makes it; `operation` and `name` are str.
PyObject* new_node_handle(PyTypeObject* type, PyObject* graph, std::uint32_t id,
                          PyObject* operation, PyObject* name);

}  // namespace tuvex::ffi
