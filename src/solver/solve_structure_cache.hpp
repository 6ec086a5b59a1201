// What a solve derives from the graph's structure alone, kept across solves.
//
// A what-if re-solves the same graph with new values of its constants: the
// solver variables, the residuals, the horizon, the nodes no variable
// reaches, and the block path's schedule and plan of evaluation are all as
// they were. They are kept with the graph (ComputationGraph::
// keep_derived_data) and used again while the graph's structure revision,
// the constraints' residuals and the base ledger's shape (the length of
// every entry, or that it is an error, which is all the schedule reads of
// the base) are unchanged; anything else derives them afresh. The base
// ledger itself is kept too: its entries that no constant updated since
// reaches are what a new computation would give, bit for bit, so only the
// others are computed again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "computation/ledger.hpp"
#include "graph/graph.hpp"
#include "solver/period_schedule.hpp"

namespace tuvex {

// The block path's part: derived from the base ledger's shape as well.
struct BlockPathStructure {
  // Per node of SolveStructure::independent: its base entry's length, or
  // -1 for an error.
  std::vector<std::int64_t> base_shape;
  // The schedule from the same-period patterns; without one (a model whose
  // rows need the whole structure) nothing below is kept.
  bool has_schedule = false;
  PeriodSchedule schedule;
  // The nodes that depend on the solver variables, upstream of the
  // residuals, in evaluation order (the engine's plan over the base).
  std::vector<NodeIndex> dependent_plan;
};

// The base ledger a solve computed, at the graph's values revision then.
struct KeptBase {
  std::uint64_t values_revision = 0;
  Ledger ledger;
};

struct SolveStructure final : StructureDerivedData {
  std::uint64_t revision = 0;
  std::vector<NodeIndex> variables, residuals;
  std::uint64_t periods = 1;
  // Every node no solver variable reaches, ascending.
  std::vector<NodeIndex> independent;
  // Every constant among `independent`.
  std::vector<NodeIndex> independent_constants;
  std::shared_ptr<const BlockPathStructure> blocks;  // null until derived
  // Values, not structure: the last base ledger, so that a solve whose
  // changed constants reach few of the independent nodes (or none)
  // computes only those again. Null until a base was computed.
  std::shared_ptr<const KeptBase> base;
};

// The structure kept with `graph` when it still holds for these variables
// and residuals at the graph's current revision; null otherwise.
std::shared_ptr<const SolveStructure> kept_solve_structure(const ComputationGraph& graph,
                                                           std::span<const NodeIndex> variables,
                                                           std::span<const NodeIndex> residuals);

// The independent nodes a constant updated after `values_revision` reaches
// (the constants themselves included), ascending; empty when none was.
std::vector<NodeIndex> stale_independent_nodes(const ComputationGraph& graph,
                                               const SolveStructure& structure,
                                               std::uint64_t values_revision);

// The shape of `base` over `independent`, as BlockPathStructure::base_shape has it.
std::vector<std::int64_t> base_shape_of(const Ledger& base, std::span<const NodeIndex> independent);

}  // namespace tuvex
