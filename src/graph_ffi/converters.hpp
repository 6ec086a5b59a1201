// Conversions of Python arguments into core values.
//
// Each returns an empty optional with a Python error set on failure; the
// binder (args.hpp) adds the "argument '{name}': " prefix to TypeErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/node.hpp"
#include "graph_ffi/module_state.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

// A node id as Python passed it (0 .. 2**64-1). The graph sees its low 32
// bits; messages about unknown ids show the id as passed.
struct NodeId {
  std::uint64_t raw;
  NodeIndex index() const { return static_cast<NodeIndex>(raw); }
};

// Any object with an integer-index conversion. Negative or too large ints
// raise OverflowError.
std::optional<NodeId> to_node_id(PyObject* object);

// An int from 0 to 4294967295.
std::optional<std::uint32_t> to_lag(PyObject* object);

std::optional<std::string> to_text(PyObject* object);
std::optional<std::optional<std::string>> to_optional_text(PyObject* object);

// A list, a tuple or any collections.abc.Sequence other than str, or an
// object exporting a buffer, which converts as the list its tolist() gives
// (buffer_numbers.hpp).
std::optional<std::vector<double>> to_float_sequence(const ModuleState& module, PyObject* object);
std::optional<std::vector<NodeId>> to_node_id_sequence(const ModuleState& module, PyObject* object);

// Ids that must name nodes of a graph with `node_count` nodes: the narrowed
// ids, and the first id (as passed) that names none. The caller reports it
// once every argument is converted, so conversion errors still come first.
struct NodeIdList {
  std::vector<NodeIndex> ids;
  std::optional<NodeId> first_unknown;
};
std::optional<NodeIdList> to_node_id_list(const ModuleState& module, PyObject* object,
                                          std::size_t node_count);
std::optional<std::optional<NodeIdList>> to_optional_node_id_list(const ModuleState& module,
                                                                  PyObject* object,
                                                                  std::size_t node_count);

// The ids as the graph sees them (low 32 bits).
std::vector<NodeIndex> narrow(const std::vector<NodeId>& ids);

// Core values back as Python objects: a str, or None for an absent value.
PyObject* optional_text_object(const std::optional<std::string>& text);
PyObject* optional_temporal_type_object(const std::optional<TemporalType>& type);

}  // namespace tuvex::ffi
