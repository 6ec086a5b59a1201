// The numbers of an object that exports a buffer (numpy arrays, array.array,
// memoryview, bytes), read straight from its memory instead of through one
// Python object per element.
//
// A buffer stands for the list that its tolist() gives: a one-dimensional
// buffer for its elements as Python ints, floats or bools, a buffer of more
// dimensions for a list of lists. Only the native number formats are read
// here; the converters (converters.cpp) turn every other buffer into that
// list, so both routes give the same values and the same errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

// Neither copied nor moved: an exporter may point the view's shape and
// strides into the view itself (PyBuffer_FillInfo does).
class BufferNumbers {
 public:
  BufferNumbers() = default;
  BufferNumbers(const BufferNumbers&) = delete;
  BufferNumbers& operator=(const BufferNumbers&) = delete;
  // May throw: giving the buffer back can release the exporter's last
  // reference, with the consequences py_ref.hpp describes.
  ~BufferNumbers() noexcept(false);

  // Takes the object's buffer if it exports one of at least one dimension
  // in a native format of bools, integers or floats ('?', 'b' ... 'Q', 'n',
  // 'N', 'f', 'd', optionally after '@') and returns true; otherwise false,
  // with no Python error set (a buffer the exporter refuses to give counts
  // as none). The buffer stays exported, so the object cannot resize it,
  // until this object is destroyed. At most once per object.
  bool open(PyObject* object);

  // Elements along the first dimension: the length of the tolist() list.
  std::size_t length() const { return static_cast<std::size_t>(view_.shape[0]); }
  // Whether tolist() gives a list of lists (more than one dimension).
  bool nested() const { return view_.ndim > 1; }

  // Calls visit(number) for each element of a one-dimensional buffer, in
  // order, with the element as bool, std::int64_t, std::uint64_t or double
  // (widened exactly from its stored type). Stops at the first call that
  // returns false and returns false then; true after the last element.
  template <class Visit>
  bool for_each(Visit&& visit) const {
    switch (code_) {
      case '?': return each<bool, bool>(visit);
      case 'b': return each<signed char, std::int64_t>(visit);
      case 'h': return each<short, std::int64_t>(visit);
      case 'i': return each<int, std::int64_t>(visit);
      case 'l': return each<long, std::int64_t>(visit);
      case 'q': return each<long long, std::int64_t>(visit);
      case 'n': return each<Py_ssize_t, std::int64_t>(visit);
      case 'B': return each<unsigned char, std::uint64_t>(visit);
      case 'H': return each<unsigned short, std::uint64_t>(visit);
      case 'I': return each<unsigned int, std::uint64_t>(visit);
      case 'L': return each<unsigned long, std::uint64_t>(visit);
      case 'Q': return each<unsigned long long, std::uint64_t>(visit);
      case 'N': return each<std::size_t, std::uint64_t>(visit);
      case 'f': return each<float, double>(visit);
      default: return each<double, double>(visit);  // 'd', the only code left
    }
  }

 private:
  template <class Stored, class Wide, class Visit>
  bool each(Visit& visit) const {
    const auto* at = static_cast<const char*>(view_.buf);
    const Py_ssize_t stride = view_.strides[0];
    for (std::size_t i = 0; i < length(); ++i, at += stride) {
      Stored value;
      // The buffer need not be aligned for Stored (a memoryview cast, a
      // slice of bytes): copy the bytes out.
      __builtin_memcpy(&value, at, sizeof value);
      if (!visit(static_cast<Wide>(value))) return false;
    }
    return true;
  }

  Py_buffer view_{};
  char code_ = 0;
  bool open_ = false;
};

// What tolist() gives for one element: a new reference, nullptr with a
// Python error set when out of memory.
PyObject* python_number(bool value);
PyObject* python_number(std::int64_t value);
PyObject* python_number(std::uint64_t value);
PyObject* python_number(double value);

}  // namespace tuvex::ffi
