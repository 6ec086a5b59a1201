// _NodeRecords: the front end's per-node records of one graph, with the
// building steps that run once per node of a model.
//
// The front end's graph keeps, beside the core's graph, a handle per node
// (by id), the formulas its operators built and nobody named yet, the
// handles by name, the ids of every node's first two inputs, and the named
// nodes in creation order for computing them all. Building a formula from
// two handles and naming it change all of these; done in Python that is
// most of building a large model. These records hold the containers and do
// those two steps in one call each, with the graph's lock held and the
// core's graph borrowed as its own building methods borrow it. The
// containers stay ordinary Python objects, so the rest of the front end
// reads them as before.
#pragma once

#include <cstdint>

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct PyNodeRecords {
  static constexpr const char* kPythonName = "_NodeRecords";

  PyObject_HEAD PyObject* owner;  // the front end's graph: what handles point at
  PyObject* core;                 // its _ComputationGraph
  PyObject* node_type;            // the handle class, a subclass of _NodeHandle
  PyObject* handle_type;          // _NodeHandle
  PyObject* acquire;              // the graph lock's bound acquire and release
  PyObject* release;
  PyObject* nodes;                // list: the handle of every node, by id
  PyObject* unnamed;              // list: formulas built anonymous, not named since
  PyObject* by_name;              // dict: named handles by name
  PyObject* deleted;              // set: ids of nodes deleted from the model
  PyObject* first;                // array('I'): every node's first input, by id
  PyObject* second;               // array('I'): its second input
  PyObject* view_nodes;           // list: named nodes but residuals, in creation order...
  PyObject* view_ids;             // array('I'): ...and their ids
  PyObject* named_view;           // what the front end made of the two above, or None
  PyObject* append_name;          // "append", interned
  PyObject* prev_text;            // "prev", interned: the operation of a previous value
  PyObject* empty_text;           // "": the name of an anonymous formula
  PyObject* arithmetic_texts[4];  // "add", "subtract", "multiply", "divide", interned
  PyObject* reserved_prefix;      // str: what only residuals' names start with
  std::int64_t last_view_id;      // view_ids' last id, -1 while it is empty
  char in_order;                  // whether the two above still hold every named node
  char view_shared;               // whether named_view holds the two above as they are
};

extern PyType_Spec node_records_type_spec;

bool is_node_records(PyObject* object);

// The records' owner (a new reference), or nullptr with RuntimeError once
// the collector cleared the records.
PyObject* records_owner(PyObject* records);

// The four arithmetic operations, in the order of arithmetic_texts.
enum class Arithmetic { Add, Subtract, Multiply, Divide };

// `left` op `right` where one of them is a handle: the operators of node
// handles (node_handle_object.cpp). Between two handles of one graph the
// formula is built here, in one call; anything else (a number, an array, a
// node of another model) goes to the front end's graph, which converts and
// checks it. `records` is the handle's graph's records, checked here.
PyObject* arithmetic_of(PyObject* records, Arithmetic op, PyObject* left, PyObject* right);

}  // namespace tuvex::ffi
