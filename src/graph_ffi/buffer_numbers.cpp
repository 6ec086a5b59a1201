// Reading the format of an exported buffer, and holding the buffer while it is read.
#include "graph_ffi/buffer_numbers.hpp"

#include <string_view>

#include "graph_ffi/interpreter_exit.hpp"

namespace tuvex::ffi {

namespace {

constexpr std::string_view kNativeCodes = "?bhilqnBHILQNfd";

std::size_t native_size(char code) {
  switch (code) {
    case '?': return sizeof(bool);
    case 'b':
    case 'B': return 1;
    case 'h':
    case 'H': return sizeof(short);
    case 'i':
    case 'I': return sizeof(int);
    case 'l':
    case 'L': return sizeof(long);
    case 'q':
    case 'Q': return sizeof(long long);
    case 'n':
    case 'N': return sizeof(Py_ssize_t);
    case 'f': return sizeof(float);
    default: return sizeof(double);
  }
}

// The single native type code of a format ("d", "@d"; a missing format means
// unsigned bytes), or 0 for any other format: standard sizes or another byte
// order ('<', '>', '=', '!'), complex numbers, objects, text, records.
char native_code(const char* format) {
  if (format == nullptr) return 'B';
  if (format[0] == '@') ++format;
  if (format[0] == '\0' || format[1] != '\0') return 0;
  return kNativeCodes.find(format[0]) == std::string_view::npos ? 0 : format[0];
}

}  // namespace

bool BufferNumbers::open(PyObject* object) {
  if (open_ || !PyObject_CheckBuffer(object)) return false;
  // Strides and format, read-only; exporters that need suboffsets refuse.
  if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();  // such a buffer is read the general way instead
    return false;
  }
  open_ = true;
  code_ = native_code(view_.format);
  if (code_ == 0 || view_.ndim < 1 ||
      static_cast<std::size_t>(view_.itemsize) != native_size(code_)) {
    PyBuffer_Release(&view_);
    open_ = false;
  }
  return open_;
}

BufferNumbers::~BufferNumbers() noexcept(false) {
  if (open_ && !thread_ended_by_finalisation()) PyBuffer_Release(&view_);
}

PyObject* python_number(bool value) { return PyBool_FromLong(value); }
PyObject* python_number(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* python_number(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* python_number(double value) { return PyFloat_FromDouble(value); }

}  // namespace tuvex::ffi
