#include "graph_ffi/converters.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "graph_ffi/errors.hpp"

namespace tuvex::ffi {

namespace {

// collections.abc.Sequence, kept for the life of the process.
PyObject* sequence_abc = nullptr;

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

std::optional<double> to_float(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

bool is_sequence(PyObject* object) {
  const int is_instance = PyObject_IsInstance(object, sequence_abc);
  if (is_instance < 0) return false;
  if (is_instance == 0) {
    PyErr_Format(PyExc_TypeError, "expected a sequence, got %s", type_name(object));
    return false;
  }
  return true;
}

// Converts every element with `convert`. Lists and tuples are read in place
// (re-checking the length each step, since a conversion may run Python code
// that changes the list); other sequences are iterated.
template <class Element, class Convert>
std::optional<std::vector<Element>> to_vector(PyObject* object, Convert convert) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  std::vector<Element> elements;
  auto append = [&](PyObject* item) {
    std::optional<Element> element = convert(item);
    if (element) elements.push_back(*element);
    return element.has_value();
  };

  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    const bool is_list = PyList_CheckExact(object);
    elements.reserve(static_cast<std::size_t>(Py_SIZE(object)));
    for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
      // Converting an exact int or float runs no Python code, so the list
      // cannot change under it; anything else is held while it converts.
      if (PyLong_CheckExact(item) || PyFloat_CheckExact(item)) {
        if (!append(item)) return std::nullopt;
        continue;
      }
      Ref held = Ref::borrow(item);
      if (!append(held.get())) return std::nullopt;
    }
    return elements;
  }

  if (!is_sequence(object)) return std::nullopt;
  const Py_ssize_t length_hint = PyObject_Size(object);
  if (length_hint < 0) return std::nullopt;
  // A hostile __len__ must not make us reserve absurd amounts up front.
  elements.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(length_hint, 1 << 16)));
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!append(item.get())) return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return elements;
}

}  // namespace

std::vector<NodeIndex> narrow(const std::vector<NodeId>& ids) {
  std::vector<NodeIndex> narrowed;
  narrowed.reserve(ids.size());
  for (const NodeId id : ids) narrowed.push_back(id.index());
  return narrowed;
}

PyObject* raise_node_not_found(NodeId id) {
  return raise_value_error("Node with id " + std::to_string(id.raw) + " not found");
}

bool load_sequence_abc() {
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return false;
  sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");
  return sequence_abc != nullptr;
}

namespace {

std::optional<NodeId> exact_int_to_node_id(PyObject* object) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return NodeId{value};
}

}  // namespace

std::optional<NodeId> to_node_id(PyObject* object) {
  if (PyLong_CheckExact(object)) return exact_int_to_node_id(object);  // the common case
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  return exact_int_to_node_id(index.get());
}

std::optional<std::uint32_t> to_lag(PyObject* object) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", type_name(object));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return std::nullopt;  // e.g. a lone surrogate
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> to_optional_text(PyObject* object) {
  if (object == Py_None) return std::optional<std::string>{};
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected str or None, got %s", type_name(object));
    return std::nullopt;
  }
  auto text = to_text(object);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::vector<double>> to_float_sequence(PyObject* object) {
  return to_vector<double>(object, to_float);
}

std::optional<std::vector<NodeId>> to_node_id_sequence(PyObject* object) {
  return to_vector<NodeId>(object, to_node_id);
}

std::optional<NodeIdList> to_node_id_list(PyObject* object, std::size_t node_count) {
  std::optional<NodeId> first_unknown;
  auto narrowed = to_vector<NodeIndex>(object, [&](PyObject* item) -> std::optional<NodeIndex> {
    const auto id = to_node_id(item);
    if (!id) return std::nullopt;
    if (!first_unknown && id->index() >= node_count) first_unknown = id;
    return id->index();
  });
  if (!narrowed) return std::nullopt;
  return NodeIdList{std::move(*narrowed), first_unknown};
}

std::optional<std::optional<NodeIdList>> to_optional_node_id_list(PyObject* object,
                                                                   std::size_t node_count) {
  if (object == Py_None) return std::optional<NodeIdList>{};
  auto ids = to_node_id_list(object, node_count);
  if (!ids) return std::nullopt;
  return std::optional<NodeIdList>(std::move(*ids));
}

}  // namespace tuvex::ffi
