#include "graph_ffi/converters.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "graph_ffi/buffer_numbers.hpp"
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

// 1 for a collections.abc.Sequence, 0 for anything else, -1 with a Python
// error set when the check itself failed.
int sequence_check(PyObject* object) { return PyObject_IsInstance(object, sequence_abc); }

void raise_not_a_sequence(PyObject* object) {
  PyErr_Format(PyExc_TypeError, "expected a sequence, got %s", type_name(object));
}

// An element converter takes a Python object, or a number read from a
// buffer (bool, std::int64_t, std::uint64_t or double). A number it cannot
// take directly goes through `as_python`: the Python object that tolist()
// would hold in its place, converted as a list element is, so the error is
// exactly the one the list gives.
template <class Converter, class Number>
auto as_python(const Converter& convert, Number number)
    -> decltype(convert(static_cast<PyObject*>(nullptr))) {
  Ref object = Ref::steal(python_number(number));
  if (!object) return std::nullopt;
  return convert(object.get());
}

struct FloatElement {
  std::optional<double> operator()(PyObject* object) const { return to_float(object); }
  // Every stored number widens to a double exactly as float(int) rounds it.
  template <class Number>
  std::optional<double> operator()(Number number) const {
    return static_cast<double>(number);
  }
};

struct NodeIdElement {
  std::optional<NodeId> operator()(PyObject* object) const { return to_node_id(object); }
  std::optional<NodeId> operator()(bool number) const { return NodeId{number}; }
  std::optional<NodeId> operator()(std::uint64_t number) const { return NodeId{number}; }
  std::optional<NodeId> operator()(std::int64_t number) const {
    if (number >= 0) return NodeId{static_cast<std::uint64_t>(number)};
    return as_python(*this, number);  // the OverflowError of a negative int
  }
  std::optional<NodeId> operator()(double number) const {
    return as_python(*this, number);  // the TypeError of a float
  }
};

template <class Element, class Convert>
std::optional<std::vector<Element>> from_list_or_tuple(PyObject* object, Convert& convert) {
  std::vector<Element> elements;
  const bool is_list = PyList_CheckExact(object);
  elements.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  // The length is read again each step: a conversion may run Python code
  // that changes the list.
  for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    // Converting an exact int or float runs no Python code, so the list
    // cannot change under it; anything else is held while it converts.
    if (PyLong_CheckExact(item) || PyFloat_CheckExact(item)) {
      std::optional<Element> element = convert(item);
      if (!element) return std::nullopt;
      elements.push_back(*element);
      continue;
    }
    Ref held = Ref::borrow(item);
    std::optional<Element> element = convert(held.get());
    if (!element) return std::nullopt;
    elements.push_back(*element);
  }
  return elements;
}

// The buffer as the list its tolist() gives. No Python code runs while the
// buffer is read, except creating the int or float of an element that is
// refused.
template <class Element, class Convert>
std::optional<std::vector<Element>> from_buffer(const BufferNumbers& buffer, Convert& convert) {
  std::vector<Element> elements;
  if (buffer.length() == 0) return elements;
  if (buffer.nested()) {
    // The first element would be a list, which no element converter takes.
    Ref row = Ref::steal(PyList_New(0));
    if (row && convert(row.get())) {
      PyErr_SetString(PyExc_TypeError, "expected a one-dimensional sequence");
    }
    return std::nullopt;
  }
  elements.reserve(buffer.length());
  const bool complete = buffer.for_each([&](auto number) {
    std::optional<Element> element = convert(number);
    if (!element) return false;
    elements.push_back(*element);
    return true;
  });
  if (!complete) return std::nullopt;
  return elements;
}

template <class Element, class Convert>
std::optional<std::vector<Element>> from_iteration(PyObject* object, Convert& convert) {
  std::vector<Element> elements;
  const Py_ssize_t length_hint = PyObject_Size(object);
  if (length_hint < 0) return std::nullopt;
  // A hostile __len__ must not make us reserve absurd amounts up front.
  elements.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(length_hint, 1 << 16)));
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    std::optional<Element> element = convert(item.get());
    if (!element) return std::nullopt;
    elements.push_back(*element);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return elements;
}

// Converts every element with `convert`. Lists and tuples are read in place;
// buffers of native numbers straight from their memory; other sequences are
// iterated. A buffer that is no sequence and holds anything else (complex
// numbers, objects, another byte order) is converted as its tolist(), so
// that it behaves as that list does.
template <class Element, class Convert>
std::optional<std::vector<Element>> to_vector(PyObject* object, Convert convert) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    return from_list_or_tuple<Element>(object, convert);
  }
  {
    BufferNumbers buffer;
    if (buffer.open(object)) return from_buffer<Element>(buffer, convert);
  }
  const int is_sequence = sequence_check(object);
  if (is_sequence < 0) return std::nullopt;
  if (is_sequence) return from_iteration<Element>(object, convert);
  if (!PyObject_CheckBuffer(object)) {
    raise_not_a_sequence(object);
    return std::nullopt;
  }
  Ref list = Ref::steal(PyObject_CallMethod(object, "tolist", nullptr));
  if (!list) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
  }
  if (!list || !PyList_CheckExact(list.get())) {
    raise_not_a_sequence(object);  // e.g. a zero-dimensional array
    return std::nullopt;
  }
  return from_list_or_tuple<Element>(list.get(), convert);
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
#if PY_VERSION_HEX < 0x030C0000
  // An int below 2**30 is one digit: read it without a call (the layout of
  // CPython 3.11's ints; later versions take the call below).
  const Py_ssize_t digits = Py_SIZE(object);
  if (digits == 0) return NodeId{0};
  if (digits == 1) return NodeId{reinterpret_cast<PyLongObject*>(object)->ob_digit[0]};
#endif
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
  return to_vector<double>(object, FloatElement{});
}

std::optional<std::vector<NodeId>> to_node_id_sequence(PyObject* object) {
  return to_vector<NodeId>(object, NodeIdElement{});
}

std::optional<NodeIdList> to_node_id_list(PyObject* object, std::size_t node_count) {
  std::optional<NodeId> first_unknown;
  auto narrow_and_note = [&](auto item) -> std::optional<NodeIndex> {
    const std::optional<NodeId> id = NodeIdElement{}(item);
    if (!id) return std::nullopt;
    if (id->index() >= node_count && !first_unknown) first_unknown = id;
    return id->index();
  };
  auto narrowed = to_vector<NodeIndex>(object, narrow_and_note);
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
