// The table of formula operations: every fact about an operation that more
// than one part of the system needs, declared once.
//
// The engine evaluates a formula through its row's kernel, the type checker
// applies the row's unit and temporal rules, the audit trace writes the row's
// symbol in the row's form, the Jacobian structure maps periods by the row's
// period read, and the Python binding and the saved form find operations by
// their saved name. Adding an operation is adding a row (and, for a new kind
// of rule, the rule's one function where that rule is applied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "graph/node.hpp"

namespace tuvex {

// The most parents any operation takes.
inline constexpr std::size_t kMaxArity = 3;

// What a kernel found besides its values.
enum class KernelStatus : std::uint8_t { Ok, DivisionByZero, PowerDomain };

// A kernel's operands, in parent order. An operand shorter than the periods
// asked for supplies its last value to every later period, an empty one 0.0
// (held_value in graph/series.hpp).
using KernelInputs = std::span<const std::span<const double>>;

// Writes out[t] for every period t in [begin, end) from `inputs` (as many as
// the operation's arity) and, for the operations that shift periods, `lag`.
// `out` is indexed by period, like the inputs; nothing outside [begin, end)
// is written. A status other than Ok means the values written are to be
// discarded. Plain functions without state, so that any evaluator (the
// engine, one over scenarios in batches) can call them over any range.
using Kernel = KernelStatus (*)(KernelInputs inputs, std::uint32_t lag, double* out,
                                std::size_t begin, std::size_t end);

// How a result's unit follows from its parents' units (type_system/rules/units.cpp).
enum class UnitRule : std::uint8_t {
  Identical,   // every unit the same text; that unit (Add, Maximum)
  Product,     // the product of the units present (Multiply)
  Quotient,    // first unit over second, a missing one dimensionless (Divide)
  FirstInput,  // the first parent's unit (PreviousValue, Abs)
  Compared,    // operands identical; the result has no unit (Greater, ...)
  Branches,    // the last two parents identical, the first ignored (Select)
  Power,       // base without a unit, or a constant integer exponent
};

// How a result's stock/flow type follows from its parents' (type_system/rules/temporal.cpp).
enum class TemporalRule : std::uint8_t {
  Sum,         // one stock with flows is a stock; two stocks are refused (Add)
  Extremum,    // as Sum, except that two stocks give a stock (Maximum)
  Product,     // no stock at all; flows give a flow (Multiply)
  FirstInput,  // the first parent's type (PreviousValue, Abs)
  NoType,      // no type (comparisons)
  Branches,    // Extremum over the last two parents (Select)
  Power,       // no type, or the base's when the exponent is the constant 1
};

// Which period of its parents a result's period t reads (solver/jacobian_structure.cpp).
enum class PeriodAccess : std::uint8_t {
  SamePeriod,  // every parent at t (a shorter one at its last period)
  Earlier,     // the first parent at t − lag, the second at t for t < lag
  Later,       // the first parent at t + lag, the second at t past its end
};

// How the trace writes a formula's expression (display/trace.cpp).
enum class TraceForm : std::uint8_t {
  Infix,   // "A + B"
  Call,    // "max(A, B)"
  Symbol,  // the symbol alone: ".prev(...)"
};

struct OperationInfo {
  OperationKind kind;
  std::string_view name;        // in messages: "Add", "Maximum"
  std::string_view saved_name;  // the binding's and the saved form's: "add", "maximum"
  std::uint8_t arity;
  Kernel evaluate;
  UnitRule unit_rule;
  TemporalRule temporal_rule;
  std::string_view rule_phrase;  // what the rules' messages call it: "Addition/subtraction"
  PeriodAccess period_access;
  TraceForm trace_form;
  std::string_view trace_symbol;
};

// The row of `kind`; every kind has one.
const OperationInfo& operation_info(OperationKind kind);

// Every row, in kind order.
std::span<const OperationInfo> all_operations();

// The row whose saved name is `saved_name`, or nullptr.
const OperationInfo* operation_by_saved_name(std::string_view saved_name);

// The length rule, for every user of it (engine, storage tally, Jacobian
// structure): an operation that reads its parents in the same period is as
// long as its longest parent; one that shifts periods is as long as its
// first parent. `lengths` has one entry per parent, at least one.
std::size_t result_length(OperationKind kind, std::span<const std::size_t> lengths);

}  // namespace tuvex
