// The table of operations, one row per kind in kind order, and the length rule.
#include "graph/operations.hpp"

#include <algorithm>
#include <array>

#include "graph/operation_kernels.hpp"

namespace tuvex {

namespace {

constexpr std::string_view kSums = "Addition/subtraction";
constexpr std::string_view kProducts = "Multiplication or division";
constexpr std::string_view kExtrema = "Maximum/minimum";
constexpr std::string_view kComparisons = "Comparison";

// Short names, since the enumerations share some of their names.
using K = OperationKind;
using U = UnitRule;
using T = TemporalRule;
using P = PeriodAccess;
using F = TraceForm;

// clang-format off
constexpr OperationInfo kOperations[] = {
  // kind             name            saved name       arity kernel
  //   unit rule     temporal rule  rule phrase     period read    trace form  symbol
  {K::Add,           "Add",          "add",           2, kernels::add,
     U::Identical,  T::Sum,        kSums,          P::SamePeriod, F::Infix,   "+"},
  {K::Subtract,      "Subtract",     "subtract",      2, kernels::subtract,
     U::Identical,  T::Sum,        kSums,          P::SamePeriod, F::Infix,   "-"},
  {K::Multiply,      "Multiply",     "multiply",      2, kernels::multiply,
     U::Product,    T::Product,    kProducts,      P::SamePeriod, F::Infix,   "*"},
  {K::Divide,        "Divide",       "divide",        2, kernels::divide,
     U::Quotient,   T::Product,    kProducts,      P::SamePeriod, F::Infix,   "/"},
  {K::PreviousValue, "PreviousValue", "prev",         2, kernels::previous_value,
     U::FirstInput, T::FirstInput, "",             P::Earlier,    F::Symbol,  ".prev(...)"},
  {K::Maximum,       "Maximum",      "maximum",       2, kernels::maximum,
     U::Identical,  T::Extremum,   kExtrema,       P::SamePeriod, F::Call,    "max"},
  {K::Minimum,       "Minimum",      "minimum",       2, kernels::minimum,
     U::Identical,  T::Extremum,   kExtrema,       P::SamePeriod, F::Call,    "min"},
  {K::Greater,       "Greater",      "greater",       2, kernels::greater,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   ">"},
  {K::GreaterEqual,  "GreaterEqual", "greater_equal", 2, kernels::greater_equal,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   ">="},
  {K::Less,          "Less",         "less",          2, kernels::less,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   "<"},
  {K::LessEqual,     "LessEqual",    "less_equal",    2, kernels::less_equal,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   "<="},
  {K::Equal,         "Equal",        "equal",         2, kernels::equal,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   "=="},
  {K::NotEqual,      "NotEqual",     "not_equal",     2, kernels::not_equal,
     U::Compared,   T::NoType,     kComparisons,   P::SamePeriod, F::Infix,   "!="},
  {K::Select,        "Select",       "select",        3, kernels::select,
     U::Branches,   T::Branches,   "Selection",    P::SamePeriod, F::Call,    "where"},
  {K::Abs,           "Abs",          "abs",           1, kernels::abs,
     U::FirstInput, T::FirstInput, "",             P::SamePeriod, F::Call,    "abs"},
  {K::Power,         "Power",        "power",         2, kernels::power,
     U::Power,      T::Power,      "Power",        P::SamePeriod, F::Infix,   "**"},
  {K::NextValue,     "NextValue",    "next",          2, kernels::next_value,
     U::FirstInput, T::FirstInput, "",             P::Later,      F::Symbol,  ".next(...)"},
};
// clang-format on

// The rows must stand in kind order, so that a kind indexes its row.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    if (static_cast<std::size_t>(kOperations[i].kind) != i) return false;
    if (kOperations[i].arity == 0 || kOperations[i].arity > kMaxArity) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "one row per OperationKind, in kind order");
static_assert(std::size(kOperations) == static_cast<std::size_t>(K::NextValue) + 1);

}  // namespace

const OperationInfo& operation_info(OperationKind kind) {
  return kOperations[static_cast<std::size_t>(kind)];
}

std::span<const OperationInfo> all_operations() { return kOperations; }

const OperationInfo* operation_by_saved_name(std::string_view saved_name) {
  for (const OperationInfo& row : kOperations) {
    if (row.saved_name == saved_name) return &row;
  }
  return nullptr;
}

std::size_t result_length(OperationKind kind, std::span<const std::size_t> lengths) {
  if (lengths.empty()) return 0;
  if (operation_info(kind).period_access != PeriodAccess::SamePeriod) return lengths[0];
  return *std::max_element(lengths.begin(), lengths.end());
}

}  // namespace tuvex
