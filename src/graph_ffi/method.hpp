// Method rows and the one wrapper from the C calling convention to their bodies.
//
// Each Python method is declared once, as a row: its name, its parameter
// names, the borrow it takes on its object, its body and any documentation
// after the signature. From the row come, at compile time, the qualified name
// the binder's errors show and the text signature Python's `inspect` reads;
// the wrapper binds the arguments, takes the borrow and turns any C++
// exception into a Python one, so bodies hold only their own work and no
// exception ever reaches the interpreter.
//
// A body receives its object and the bound arguments and returns a new
// reference or nullptr with a Python error set.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "graph_ffi/args.hpp"
#include "graph_ffi/borrow.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/module_state.hpp"
#include "thread_exit.hpp"

namespace tuvex::ffi {

// How a method holds its object for the whole call: not at all, as one of
// many readers, or as the one writer.
enum class BorrowMode { None, Shared, Exclusive };

template <class Self>
using MethodBody = PyObject* (*)(Self& self, const Arguments& arguments);

// One row of a method table. `Self` is the C++ layout of the Python object
// the method is called on (it has a `state.borrow` flag and a `kPythonName`),
// or PyObject for a module-level function, which takes no borrow and whose
// text signature has no `$self`.
template <class Self_>
struct MethodRow {
  using Self = Self_;
  const char* name;
  ParameterNames parameters;
  BorrowMode borrow;
  MethodBody<Self> body;
  const char* doc = "";  // follows the text signature in __doc__
};

namespace method_text {

template <class Self>
constexpr const char* owner_name() {
  if constexpr (std::is_same_v<Self, PyObject>) {
    return nullptr;
  } else {
    return Self::kPythonName;
  }
}

// Appends texts to `out`, or only counts them when `out` is null, so one
// function yields both the length of a text and the text itself.
struct Writer {
  char* out = nullptr;
  std::size_t length = 0;
  constexpr void put(const char* text) {
    for (; *text; ++text, ++length) {
      if (out) out[length] = *text;
    }
  }
};

// "_ComputationGraph.add_constant_node"; a module function's bare name.
struct QualifiedName {
  template <class Row>
  static constexpr void write(Writer& writer, const Row& row) {
    if (const char* owner = owner_name<typename Row::Self>()) {
      writer.put(owner);
      writer.put(".");
    }
    writer.put(row.name);
  }
};

// "add_constant_node($self, value, name, unit, temporal_type)\n--\n\n" and
// the row's documentation: the layout from which the interpreter reads
// __text_signature__.
struct Doc {
  template <class Row>
  static constexpr void write(Writer& writer, const Row& row) {
    writer.put(row.name);
    writer.put("(");
    bool first = true;
    if (owner_name<typename Row::Self>()) {
      writer.put("$self");
      first = false;
    }
    for (std::size_t i = 0; i < row.parameters.count; ++i) {
      if (!first) writer.put(", ");
      writer.put(row.parameters.names[i]);
      first = false;
    }
    writer.put(")\n--\n\n");
    writer.put(row.doc);
  }
};

template <class Text, class Row>
constexpr std::size_t length(const Row& row) {
  Writer counter;
  Text::write(counter, row);
  return counter.length;
}

// The text, NUL-terminated, in an array of exactly its size.
template <class Text, const auto& kRow>
constexpr auto build() {
  std::array<char, length<Text>(kRow) + 1> result{};
  Writer writer{result.data()};
  Text::write(writer, kRow);
  return result;
}

}  // namespace method_text

// The texts derived from row `kIndex` of the table `kRows`.
template <const auto& kRows, std::size_t kIndex>
struct MethodTexts {
  static constexpr const auto& row = kRows[kIndex];
  static constexpr auto qualified_name = method_text::build<method_text::QualifiedName, row>();
  static constexpr auto doc = method_text::build<method_text::Doc, row>();
  static constexpr Signature signature{qualified_name.data(), row.parameters};
};

template <const auto& kRows, std::size_t kIndex>
TUVEX_CATCHES_THREAD_EXIT PyObject* fastcall_method(PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
  using Texts = MethodTexts<kRows, kIndex>;
  constexpr const auto& row = Texts::row;
  using Self = typename std::remove_cvref_t<decltype(row)>::Self;
  try {
    const ModuleState& module = [&]() -> const ModuleState& {
      if constexpr (std::is_same_v<Self, PyObject>) {
        return module_state_of_module(self);
      } else {
        return module_state_of_instance(self);
      }
    }();
    auto arguments = Arguments::bind(Texts::signature, module, args, nargs, kwnames);
    if (!arguments) return nullptr;
    Self& object = *reinterpret_cast<Self*>(self);
    if constexpr (row.borrow == BorrowMode::None) {
      return row.body(object, *arguments);
    } else {
      static_assert(!std::is_same_v<Self, PyObject>, "a module function has nothing to borrow");
      auto borrow = row.borrow == BorrowMode::Shared ? Borrow::shared(object.state.borrow)
                                                     : Borrow::exclusive(object.state.borrow);
      if (!borrow) return nullptr;
      return row.body(object, *arguments);
    }
  } catch (const ThreadExit&) {
    throw;  // the thread is ending, possibly without the interpreter lock: touch no Python
  } catch (...) {
    return raise_current_exception();
  }
}

// The PyMethodDef array of a table of rows, in row order, with its sentinel.
// It must outlive every type or module that uses it: keep it in a static.
template <const auto& kRows>
auto method_table() {
  constexpr std::size_t kCount = std::extent_v<std::remove_reference_t<decltype(kRows)>>;
  return []<std::size_t... kIndex>(std::index_sequence<kIndex...>) {
    return std::array<PyMethodDef, kCount + 1>{
        PyMethodDef{kRows[kIndex].name,
                    reinterpret_cast<PyCFunction>(
                        reinterpret_cast<void (*)()>(fastcall_method<kRows, kIndex>)),
                    METH_FASTCALL | METH_KEYWORDS, MethodTexts<kRows, kIndex>::doc.data()}...,
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
  }
  (std::make_index_sequence<kCount>{});
}

// Builds a new instance of a module type whose C++ part is `Self`:
// tp_alloc, then the C++ constructor in place. The type's dealloc runs the
// destructor.
template <class Self, class... ConstructorArgs>
PyObject* new_instance(PyTypeObject* type, ConstructorArgs&&... constructor_args) {
  Ref object = Ref::steal(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  auto* self = reinterpret_cast<Self*>(object.get());
  try {
    self->construct(std::forward<ConstructorArgs>(constructor_args)...);
  } catch (...) {
    // Not constructed: free the memory without running the destructor. A
    // ThreadExit goes on from raise_current_exception, after the memory is freed.
    PyTypeObject* object_type = Py_TYPE(object.get());
    object_type->tp_free(object.release());
    Py_DECREF(object_type);
    return raise_current_exception();
  }
  return object.release();
}

template <class Self>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  reinterpret_cast<Self*>(object)->destroy();
  type->tp_free(object);
  Py_DECREF(type);
}

}  // namespace tuvex::ffi
