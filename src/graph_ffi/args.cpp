// Binding call arguments to parameters, with the interpreter's own TypeError texts.
#include "graph_ffi/args.hpp"

#include <string>
#include <vector>

namespace tuvex::ffi {

namespace {

std::size_t parameter_count(const Signature& signature) { return signature.parameters.count; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own wording.
std::string quoted_list(const std::vector<const char*>& names) {
  auto quoted = [](const char* name) {
    std::string text(1, '\'');
    text.append(name).push_back('\'');
    return text;
  };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " and " + quoted(names[1]);
  std::string text;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) text += quoted(names[i]) + ", ";
  return text + "and " + quoted(names.back());
}

void raise_too_many(const Signature& signature, Py_ssize_t given) {
  const std::size_t count = parameter_count(signature);
  PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
               signature.qualified_name, count, count == 1 ? "" : "s", given,
               given == 1 ? "was" : "were");
}

void raise_missing(const Signature& signature, const std::vector<const char*>& missing) {
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               signature.qualified_name, missing.size(), missing.size() == 1 ? "" : "s",
               quoted_list(missing).c_str());
}

// Position of `keyword` among the parameters, or -1 (with no error set) when
// it names none; -2 with an error set when it is not a str.
Py_ssize_t find_keyword(const Signature& signature, PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.qualified_name);
    return -2;
  }
  for (std::size_t i = 0; i < signature.parameters.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters.names[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

}  // namespace

std::optional<Arguments> Arguments::bind(const Signature& signature, const ModuleState& module,
                                         PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  Arguments bound(signature, &module);
  const auto count = static_cast<Py_ssize_t>(parameter_count(signature));
  for (Py_ssize_t i = 0; i < nargs && i < count; ++i) bound.values_[i] = args[i];

  const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t position = find_keyword(signature, keyword);
    if (position == -2) return std::nullopt;
    if (position == -1) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                   signature.qualified_name, keyword);
      return std::nullopt;
    }
    if (bound.values_[position]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                   signature.qualified_name, keyword);
      return std::nullopt;
    }
    bound.values_[position] = args[nargs + k];
  }

  if (nargs > count) {
    raise_too_many(signature, nargs);
    return std::nullopt;
  }
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!bound.values_[i]) missing.push_back(signature.parameters.names[i]);
  }
  if (!missing.empty()) {
    raise_missing(signature, missing);
    return std::nullopt;
  }
  return bound;
}

bool Arguments::check(const Signature& signature, PyObject* args, PyObject* kwargs) {
  // Lay the call out as a vectorcall would and bind that. The dict keeps the
  // keywords in call order. References stay owned by the tuple and the dict,
  // which the caller keeps alive for the whole call.
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t position = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Ref::borrow(key).release());
      flat.push_back(value);
    }
  }
  // No converter runs, so no module state is needed.
  static const ModuleState kNoModule;
  return bind(signature, kNoModule, flat.data(), nargs, kwnames.get()).has_value();
}

void Arguments::prefix_type_error(const char* parameter) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value),
      owned_traceback = Ref::steal(traceback);
  Ref text = Ref::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': ", parameter);
    return;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, text.get());
}

}  // namespace tuvex::ffi
