// Which entries of the constraint Jacobian can be non-zero.
//
// Entry (residual r period t, variable i period s) is declared when residual
// r's value in period t can read variable i's value in period s through the
// graph, period by period, as the operation's period read says
// (graph/operations.hpp): a pointwise operation reads its parents in its own
// period (a shorter parent its last period, an empty one nothing); a
// PreviousValue with lag L reads its main parent at t − L for t ≥ L and its
// default parent in period t (clamped in the same way) for t < L; a
// NextValue with lag L reads its main parent at t + L while that lies inside
// it and its default parent in period t (clamped) after that; nodes of
// the base ledger read nothing. Every other entry is, by the finite
// difference's definition, (v − v) / 2e-8 for the unperturbed value v. When
// no entry at all can be non-zero, entry (0, 0) is declared anyway: Ipopt
// refuses constraints without a Jacobian entry.
//
// Declaring only these entries keeps Ipopt's KKT matrix as sparse as the
// model: a roll-forward reads its own and the previous period, not all T.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "solver/problem.hpp"

namespace tuvex {

inline constexpr std::size_t kIpoptIndexLimit = std::numeric_limits<std::int32_t>::max();

// The structure of `problem`, in time linear in the graph's cone of the
// residuals and the number of entries. The entries are counted before any is
// stored: more than Ipopt's signed 32-bit index allows fail with "problem too
// large: the Jacobian has more than 2147483647 declared entries, more than
// Ipopt's index allows". n and m must already fit that index. Throws
// std::bad_alloc when memory runs out. (Tests lower the limit through
// jacobian_structure_testing.hpp.)
std::expected<JacobianStructure, std::string> compute_jacobian_structure(
    const TuvexProblem& problem);

// The entries of one period's rows that read that same period, in every
// period of [first, last]: row r is residual r, column i is variable i (a
// later duplicate of a variable taking its reads, as in the whole
// structure). Entry (r, i) is declared exactly when the whole structure
// declares (r·T + t, i·T + t) for each t of the interval.
struct SamePeriodPattern {
  std::uint64_t first = 0, last = 0;
  JacobianStructure structure;
};

// When every residual spans all T periods and no row reads a later period,
// the rows' same-period patterns over intervals of periods in which each
// holds, in period order, together covering 0 .. T − 1; a model whose rows
// keep their shape from period to period has one or a few. std::nullopt
// otherwise: the whole structure must then say how the rows read. Time
// linear in the cone of the residuals and in the reads of the residuals
// times the number of intervals, never in T. Throws std::bad_alloc when
// memory runs out.
std::optional<std::vector<SamePeriodPattern>> same_period_patterns(const TuvexProblem& problem);

}  // namespace tuvex
