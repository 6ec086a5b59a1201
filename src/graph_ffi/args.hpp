// The one argument binder of the module.
//
// Every parameter of every function is positional-or-keyword and required.
// Binding failures raise TypeError worded exactly as the interpreter words
// them for a plain Python function of the same qualified name and signature,
// and are checked in the interpreter's order: keywords first (unknown, then
// given twice), then too many positional arguments, then missing ones.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

inline constexpr std::size_t kMaxParameters = 4;

struct Signature {
  const char* qualified_name;  // e.g. "_ComputationGraph.add_constant_node"
  std::array<const char*, kMaxParameters> parameters{};
  std::size_t count = 0;

  constexpr Signature(const char* name, std::initializer_list<const char*> names)
      : qualified_name(name), count(names.size()) {
    std::size_t i = 0;
    for (const char* parameter : names) parameters[i++] = parameter;
  }
};

class Arguments {
 public:
  // Vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
  static std::optional<Arguments> bind(const Signature& signature, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames);
  // tp_new convention: a tuple and an optional dict.
  static std::optional<Arguments> bind(const Signature& signature, PyObject* args,
                                       PyObject* kwargs);

  // Borrowed reference to the i-th parameter's value.
  PyObject* operator[](std::size_t i) const { return values_[i]; }

  // Runs `convert(object)`, which returns an optional and sets a Python error
  // when empty. A TypeError is re-raised as "argument '{name}': {text}";
  // anything else (OverflowError, ...) passes unchanged.
  template <class Converter>
  auto convert(std::size_t i, Converter&& convert) const -> decltype(convert(nullptr)) {
    auto converted = convert(values_[i]);
    if (!converted) prefix_type_error(parameter_name(i));
    return converted;
  }

 private:
  explicit Arguments(const Signature& signature) : signature_(&signature) {}
  const char* parameter_name(std::size_t i) const { return signature_->parameters[i]; }
  static void prefix_type_error(const char* parameter);

  const Signature* signature_;
  std::array<PyObject*, kMaxParameters> values_{};
};

}  // namespace tuvex::ffi
