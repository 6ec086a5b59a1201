// _NodeHandle: the compiled base of the front end's node handles.
//
// A model of many nodes holds one handle per node, and every handle is an
// object the garbage collector tracks (it refers to its graph's records,
// which refer back to it). A handle written in Python keeps its id as an int
// object of its own and hands the collector four references to visit, each
// a cache miss on a full collection. This base keeps the id as a plain
// number and gives the collector only the records to visit: the operation
// and the name are str (the constructor refuses anything else, and only the
// front end's graph renames a node), and a str cannot be part of a
// reference cycle. It holds the records rather than the graph itself so
// that its operators reach them without a lookup; `_graph` is the records'
// owner.
#pragma once

#include <cstdint>

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct PyNodeHandle {
  PyObject_HEAD PyObject* records;  // strong reference, a _NodeRecords
  PyObject* operation;              // strong reference, a str
  PyObject* name;                   // strong reference, a str
  std::uint32_t id;
  char named;
};

extern PyType_Spec node_handle_type_spec;

// A new handle of `type` (_NodeHandle or a subclass of it), as
// type(records, id, operation, name) makes it; `records` is a _NodeRecords,
// `operation` and `name` are str.
PyObject* new_node_handle(PyTypeObject* type, PyObject* records, std::uint32_t id,
                          PyObject* operation, PyObject* name);

}  // namespace tuvex::ffi
