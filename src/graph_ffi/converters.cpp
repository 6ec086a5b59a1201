// Conversions of Python arguments into core values: numbers, texts and sequences.
#include "graph_ffi/converters.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "graph_ffi/buffer_numbers.hpp"
#include "graph_ffi/errors.hpp"

namespace tuvex::ffi {

namespace {

std::optional<double> to_float(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

// 1 for a collections.abc.Sequence, 0 for anything else, -1 with a Python
// error set when the check itself failed.
int sequence_check(const ModuleState& module, PyObject* object) {
  return PyObject_IsInstance(object, module.sequence_abc);
}

// An element converter takes a Python object (operator()), or a number read
// from a buffer (bool, std::int64_t, std::uint64_t or double): take(number)
// for every number that takes(number) allows, and for any other the Python
// object that tolist() would hold in its place (as_python), converted as a
// list element is, so that the error is exactly the one the list gives. The
// split keeps the loop over a buffer free of optionals, whose round trip
// through memory would cost more than the conversion itself.
template <class Converter, class Number>
auto as_python(Converter& convert, Number number)
    -> decltype(convert(static_cast<PyObject*>(nullptr))) {
  Ref object = Ref::steal(python_number(number));
  if (!object) return std::nullopt;
  return convert(object.get());
}

struct FloatElement {
  std::optional<double> operator()(PyObject* object) const { return to_float(object); }
  // Every stored number widens to a double exactly as float(int) rounds it.
  template <class Number>
  static bool takes(Number) {
    return true;
  }
  template <class Number>
  double take(Number number) const {
    return static_cast<double>(number);
  }
};

struct NodeIdElement {
  std::optional<NodeId> operator()(PyObject* object) const { return to_node_id(object); }
  // A negative int raises OverflowError and a float TypeError, through
  // as_python.
  static bool takes(bool) { return true; }
  static bool takes(std::uint64_t) { return true; }
  static bool takes(std::int64_t number) { return number >= 0; }
  static bool takes(double) { return false; }
  template <class Number>
  NodeId take(Number number) const {
    return NodeId{static_cast<std::uint64_t>(number)};
  }
};

// Node ids narrowed to the graph's indices, noting the first (as passed)
// that names no node of a graph with `node_count` nodes.
struct NarrowedNodeIds {
  std::size_t node_count;
  std::optional<NodeId> first_unknown;

  NodeIndex note(NodeId id) {
    if (id.index() >= node_count && !first_unknown) first_unknown = id;
    return id.index();
  }
  std::optional<NodeIndex> operator()(PyObject* object) {
    const std::optional<NodeId> id = to_node_id(object);
    if (!id) return std::nullopt;
    return note(*id);
  }
  template <class Number>
  static bool takes(Number number) {
    return NodeIdElement::takes(number);
  }
  template <class Number>
  NodeIndex take(Number number) {
    return note(NodeIdElement{}.take(number));
  }
};

// The value of an exact int below 2**30 (one digit), read without a call:
// the layout of CPython 3.11's ints. Elsewhere, or for a larger or negative
// int, false.
bool small_int_value(PyObject* exact_int, std::uint64_t& value) {
#if PY_VERSION_HEX < 0x030C0000
  const Py_ssize_t digits = Py_SIZE(exact_int);
  if (digits == 0) {
    value = 0;
    return true;
  }
  if (digits == 1) {
    value = reinterpret_cast<PyLongObject*>(exact_int)->ob_digit[0];
    return true;
  }
#else
  (void)exact_int;
  (void)value;
#endif
  return false;
}

template <class Element, class Convert>
std::optional<std::vector<Element>> from_list_or_tuple(PyObject* object, Convert& convert) {
  std::vector<Element> elements;
  const bool is_list = PyList_CheckExact(object);
  elements.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  // The length is read again each step: a conversion may run Python code
  // that changes the list.
  for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
    PyObject* item = is_list ? PyList_GET_ITEM(object, i) : PyTuple_GET_ITEM(object, i);
    // The elements are separate objects, often not in cache: ask for a
    // later one now, so that its load overlaps the work on this one.
    constexpr Py_ssize_t kAhead = 16;
    if (i + kAhead < Py_SIZE(object)) {
      __builtin_prefetch(is_list ? PyList_GET_ITEM(object, i + kAhead)
                                 : PyTuple_GET_ITEM(object, i + kAhead));
    }
    // Small exact ints and exact floats, the common elements, are numbers
    // as a buffer holds them; reading them runs no Python code.
    std::uint64_t small = 0;
    if (PyLong_CheckExact(item) && small_int_value(item, small) && convert.takes(small)) {
      elements.push_back(convert.take(small));
      continue;
    }
    if (PyFloat_CheckExact(item) && convert.takes(PyFloat_AS_DOUBLE(item))) {
      elements.push_back(convert.take(PyFloat_AS_DOUBLE(item)));
      continue;
    }
    // Anything else may run Python code that changes the list: hold it.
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
      raise_expected_one_dimensional();
    }
    return std::nullopt;
  }
  elements.reserve(buffer.length());
  const bool complete = buffer.for_each([&](auto number) {
    if (convert.takes(number)) [[likely]] {
      elements.push_back(convert.take(number));
      return true;
    }
    std::optional<Element> element = as_python(convert, number);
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
std::optional<std::vector<Element>> to_vector(const ModuleState& module, PyObject* object,
                                              Convert& convert) {
  if (PyUnicode_Check(object)) {
    raise_str_as_sequence();
    return std::nullopt;
  }
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    return from_list_or_tuple<Element>(object, convert);
  }
  {
    BufferNumbers buffer;
    if (buffer.open(object)) return from_buffer<Element>(buffer, convert);
  }
  const int is_sequence = sequence_check(module, object);
  if (is_sequence < 0) return std::nullopt;
  if (is_sequence) return from_iteration<Element>(object, convert);
  if (!PyObject_CheckBuffer(object)) {
    raise_expected_sequence(object);
    return std::nullopt;
  }
  Ref list = Ref::steal(PyObject_CallMethod(object, "tolist", nullptr));
  if (!list) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
  }
  if (!list || !PyList_CheckExact(list.get())) {
    raise_expected_sequence(object);  // e.g. a zero-dimensional array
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
    raise_lag_out_of_range();
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_expected_text(object);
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
    raise_expected_optional_text(object);
    return std::nullopt;
  }
  auto text = to_text(object);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::vector<double>> to_float_sequence(const ModuleState& module, PyObject* object) {
  FloatElement convert;
  return to_vector<double>(module, object, convert);
}

std::optional<std::vector<NodeId>> to_node_id_sequence(const ModuleState& module,
                                                       PyObject* object) {
  NodeIdElement convert;
  return to_vector<NodeId>(module, object, convert);
}

std::optional<NodeIdList> to_node_id_list(const ModuleState& module, PyObject* object,
                                          std::size_t node_count) {
  NarrowedNodeIds convert{node_count, std::nullopt};
  auto narrowed = to_vector<NodeIndex>(module, object, convert);
  if (!narrowed) return std::nullopt;
  return NodeIdList{std::move(*narrowed), convert.first_unknown};
}

std::optional<std::optional<NodeIdList>> to_optional_node_id_list(const ModuleState& module,
                                                                  PyObject* object,
                                                                  std::size_t node_count) {
  if (object == Py_None) return std::optional<NodeIdList>{};
  auto ids = to_node_id_list(module, object, node_count);
  if (!ids) return std::nullopt;
  return std::optional<NodeIdList>(std::move(*ids));
}

PyObject* optional_text_object(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* optional_temporal_type_object(const std::optional<TemporalType>& type) {
  if (!type) Py_RETURN_NONE;
  const std::string_view text = to_text(*type);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace tuvex::ffi
