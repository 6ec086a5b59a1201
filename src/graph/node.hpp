// The node model: what one node of a financial model is.
//
// A node stands for one quantity over a run of periods. It is a constant
// (its series lives in the graph's constants table), a formula over other
// nodes, or a solver variable whose series the solver finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/node_index.hpp"
#include "graph/optional_text.hpp"
#include "graph/parent_list.hpp"

namespace tuvex {

enum class TemporalType : std::uint8_t { Stock = 0, Flow = 1 };

// "Stock" or "Flow".
std::string_view to_text(TemporalType type);

struct NodeMetadata {
  std::string name;
  OptionalText unit;
  std::optional<TemporalType> temporal_type;
};

// What each kind is (arity, evaluation, rules, trace symbol, saved name) is
// declared once, in the table of graph/operations.hpp.
enum class OperationKind : std::uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  PreviousValue = 4,
  Maximum = 5,
  Minimum = 6,
  Greater = 7,
  GreaterEqual = 8,
  Less = 9,
  LessEqual = 10,
  Equal = 11,
  NotEqual = 12,
  Select = 13,
  Abs = 14,
  Power = 15,
  NextValue = 16,
};

// A formula's operation. `lag` carries meaning only for PreviousValue and
// NextValue, whose default is the formula's second parent: the node keeps it
// there alone, as every formula record of a large model would pay for a copy.
struct Operation {
  OperationKind kind = OperationKind::Add;
  std::uint32_t lag = 0;
};

// The kind's name in messages: "Add", "PreviousValue", "Maximum", ...
std::string_view operation_name(OperationKind kind);

// Kind code carried by each edge. Nothing reads it back; it documents which
// role the parent plays. Code 3 exists in the type but no operation makes it.
enum class EdgeKind : std::uint8_t {
  Input = 0,
  PreviousMain = 1,
  PreviousDefault = 2,
  Unused = 3,
};

struct Constant {
  NodeMetadata metadata;
};

struct Formula {
  ParentList parents;  // in the order given; repeats kept
  NodeMetadata metadata;
  Operation op;
};

struct SolverVariable {
  NodeMetadata metadata;
  bool temporal_recursion = false;  // only changes the audit trace's wording
};

// The kind's index is its position: 0 Constant, 1 Formula, 2 SolverVariable.
using Node = std::variant<Constant, Formula, SolverVariable>;

const NodeMetadata& metadata_of(const Node& node);
NodeMetadata& metadata_of(Node& node);

inline const Formula* as_formula(const Node& node) { return std::get_if<Formula>(&node); }
inline bool is_constant(const Node& node) { return std::holds_alternative<Constant>(node); }
inline bool is_solver_variable(const Node& node) {
  return std::holds_alternative<SolverVariable>(node);
}

}  // namespace tuvex
