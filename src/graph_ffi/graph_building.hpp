// What the building methods share with the front end's node records
// (node_records_object.cpp), which build formulas the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "graph/node.hpp"

namespace tuvex::ffi {

// The operation saved as `op_name` when it is one of `arity` parents read in
// the same period (the ones without a lag); anything else raises ValueError.
std::optional<OperationKind> same_period_operation(std::string_view op_name, std::size_t arity);

}  // namespace tuvex::ffi
