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
#include <tuple>
#include <type_traits>

#include "graph_ffi/module_state.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

inline constexpr std::size_t kMaxParameters = 8;

// The parameter names of one function, in order.
struct ParameterNames {
  std::array<const char*, kMaxParameters> names{};
  std::size_t count = 0;

  constexpr ParameterNames() = default;
  constexpr ParameterNames(std::initializer_list<const char*> list) : count(list.size()) {
    std::size_t i = 0;
    for (const char* name : list) names[i++] = name;
  }
};

struct Signature {
  const char* qualified_name;  // e.g. "_ComputationGraph.add_constant_node"
  ParameterNames parameters;
};

class Arguments {
 public:
  // A converter takes the object, or the module's state and the object
  // (for the types and classes it checks against).
  template <class Converter>
  static constexpr bool kTakesModule =
      std::is_invocable_v<std::decay_t<Converter>&, const ModuleState&, PyObject*>;

  // What a converter yields on success: converters return an optional.
  template <class Converter>
  using ConvertedValue = typename std::conditional_t<
      kTakesModule<Converter>,
      std::invoke_result<std::decay_t<Converter>&, const ModuleState&, PyObject*>,
      std::invoke_result<std::decay_t<Converter>&, PyObject*>>::type::value_type;

  // Vectorcall convention (METH_FASTCALL | METH_KEYWORDS), for a method of
  // the module whose state is `module`.
  static std::optional<Arguments> bind(const Signature& signature, const ModuleState& module,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // tp_new convention: a tuple and an optional dict. Only checks the call:
  // the constructors take no parameters.
  static bool check(const Signature& signature, PyObject* args, PyObject* kwargs);

  const ModuleState& module() const { return *module_; }

  // Borrowed reference to the i-th parameter's value.
  PyObject* operator[](std::size_t i) const { return values_[i]; }

  // Runs `convert(object)`, which returns an optional and sets a Python error
  // when empty. A TypeError is re-raised as "argument '{name}': {text}";
  // anything else (OverflowError, ...) passes unchanged.
  template <class Converter>
  auto convert(std::size_t i, Converter&& convert) const
      -> std::optional<ConvertedValue<Converter>> {
    std::optional<ConvertedValue<Converter>> converted = [&] {
      if constexpr (kTakesModule<Converter>) {
        return convert(*module_, values_[i]);
      } else {
        return convert(values_[i]);
      }
    }();
    if (!converted) prefix_type_error(parameter_name(i));
    return converted;
  }

  // Converts the first parameters with one converter each, in parameter
  // order, stopping at the first failure; the values come back as a tuple.
  template <class... Converters>
  auto convert_all(Converters&&... converters) const
      -> std::optional<std::tuple<ConvertedValue<Converters>...>> {
    return convert_from<0>(converters...);
  }

 private:
  template <std::size_t kFirst, class Converter, class... Rest>
  auto convert_from(Converter& converter, Rest&... rest) const
      -> std::optional<std::tuple<ConvertedValue<Converter>, ConvertedValue<Rest>...>> {
    auto head = convert(kFirst, converter);
    if (!head) return std::nullopt;
    if constexpr (sizeof...(Rest) == 0) {
      return std::tuple<ConvertedValue<Converter>>(std::move(*head));
    } else {
      auto tail = convert_from<kFirst + 1>(rest...);
      if (!tail) return std::nullopt;
      return std::tuple_cat(std::tuple<ConvertedValue<Converter>>(std::move(*head)),
                            std::move(*tail));
    }
  }

  Arguments(const Signature& signature, const ModuleState* module)
      : signature_(&signature), module_(module) {}
  const char* parameter_name(std::size_t i) const { return signature_->parameters.names[i]; }
  static void prefix_type_error(const char* parameter);

  const Signature* signature_;
  const ModuleState* module_;
  std::array<PyObject*, kMaxParameters> values_{};
};

}  // namespace tuvex::ffi
