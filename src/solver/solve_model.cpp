// Solving a whole model: variables, residuals, periods, base ledger, driver, results.
#include "solver/solve_model.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "computation/engine.hpp"
#include "graph/bit_set.hpp"
#include "solver/block_solve.hpp"
#include "solver/optimizer.hpp"
#include "solver/problem.hpp"
#include "solver/solve_structure_cache.hpp"

namespace tuvex {

namespace {

std::vector<NodeIndex> solver_variables_of(const ComputationGraph& graph) {
  std::vector<NodeIndex> variables;
  for (NodeIndex id = 0; id < graph.node_count(); ++id) {
    if (is_solver_variable(*graph.node(id))) variables.push_back(id);
  }
  return variables;
}

std::vector<NodeIndex> residuals_of(std::span<const Constraint> constraints) {
  std::vector<NodeIndex> residuals;
  residuals.reserve(constraints.size());
  for (const Constraint& constraint : constraints) residuals.push_back(constraint.residual);
  return residuals;
}

std::vector<NodeIndex> all_nodes(const ComputationGraph& graph) {
  std::vector<NodeIndex> ids(graph.node_count());
  std::iota(ids.begin(), ids.end(), NodeIndex{0});
  return ids;
}

// Every node that no solver variable reaches, in ascending id order.
std::vector<NodeIndex> nodes_independent_of(const ComputationGraph& graph,
                                            std::span<const NodeIndex> variables) {
  BitSet dependent(graph.node_count());
  for (const NodeIndex id : graph.downstream_from(variables)) dependent.insert(id);
  std::vector<NodeIndex> independent;
  for (NodeIndex id = 0; id < graph.node_count(); ++id) {
    if (!dependent.contains(id)) independent.push_back(id);
  }
  return independent;
}

// Computes `targets` into `ledger`; only a cycle or an interrupt fails. The
// computations before and after the solve are asked to stop as the solve
// is: computing a large model's independent part can take longer than its
// solve.
std::expected<void, SolveFailure> compute_into(const ComputationGraph& graph,
                                               std::span<const NodeIndex> targets, Ledger& ledger,
                                               const InterruptCheck& interrupt) {
  auto computed = ComputationEngine(graph).compute(targets, ledger, interrupt);
  if (!computed) return std::unexpected(SolveFailure(std::move(computed.error())));
  if (*computed == ComputeOutcome::Interrupted) return std::unexpected(SolveInterrupted{});
  return {};
}

}  // namespace

std::uint64_t solve_periods(const ComputationGraph& graph, std::span<const NodeIndex> residuals) {
  std::uint64_t periods = 1;
  for (const NodeIndex id : graph.upstream_from(residuals)) {
    if (!is_constant(*graph.node(id))) continue;
    if (const Series* series = graph.constant_series(id)) {
      periods = std::max<std::uint64_t>(periods, series->size());
    }
  }
  return periods;
}

namespace {

// The problem over a structure found or derived already. The base ledger
// starts from the one kept with the structure, when there is one, less the
// entries a constant updated since reaches; the engine computes only what
// is missing.
std::expected<TuvexProblem, SolveFailure> problem_of(const ComputationGraph& graph,
                                                     const SolveStructure& structure,
                                                     const InterruptCheck& interrupt) {
  Ledger base;
  if (structure.base) {
    base = structure.base->ledger;
    base.invalidate(stale_independent_nodes(graph, structure, structure.base->values_revision));
  }
  if (auto computed = compute_into(graph, structure.independent, base, interrupt); !computed) {
    return std::unexpected(std::move(computed.error()));
  }
  return TuvexProblem(graph, structure.variables, structure.residuals, std::move(base),
                      structure.periods);
}

std::shared_ptr<SolveStructure> derive_solve_structure(const ComputationGraph& graph,
                                                       std::vector<NodeIndex> variables,
                                                       std::vector<NodeIndex> residuals) {
  auto structure = std::make_shared<SolveStructure>();
  structure->revision = graph.structure_revision();
  structure->periods = solve_periods(graph, residuals);
  structure->independent = nodes_independent_of(graph, variables);
  for (const NodeIndex id : structure->independent) {
    if (is_constant(*graph.node(id))) structure->independent_constants.push_back(id);
  }
  structure->variables = std::move(variables);
  structure->residuals = std::move(residuals);
  return structure;
}

}  // namespace

std::expected<TuvexProblem, SolveFailure> prepare_problem(const ComputationGraph& graph,
                                                          std::span<const Constraint> constraints,
                                                          const InterruptCheck& interrupt) {
  const auto structure =
      derive_solve_structure(graph, solver_variables_of(graph), residuals_of(constraints));
  return problem_of(graph, *structure, interrupt);
}

std::expected<Ledger, SolveFailure> solve_model(const ComputationGraph& graph,
                                                std::span<const Constraint> constraints,
                                                InterruptCheck interrupt,
                                                const SolveOptions& options) {
  const std::vector<NodeIndex> variables = solver_variables_of(graph);
  const std::vector<NodeIndex> everything = all_nodes(graph);
  if (variables.empty()) {
    Ledger ledger;
    if (auto computed = compute_into(graph, everything, ledger, interrupt); !computed) {
      return std::unexpected(std::move(computed.error()));
    }
    return ledger;
  }
  if (constraints.empty()) return std::unexpected(SolveFailure(NoConstraintsDefined{}));

  // What an earlier solve of the same structure derived, when it still
  // holds; otherwise derived now and kept for the next solve.
  std::vector<NodeIndex> residuals = residuals_of(constraints);
  std::shared_ptr<const SolveStructure> structure =
      kept_solve_structure(graph, variables, residuals);
  const bool found = structure != nullptr;
  if (!found) structure = derive_solve_structure(graph, variables, std::move(residuals));
  auto prepared = problem_of(graph, *structure, interrupt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  TuvexProblem& problem = *prepared;
  problem.interrupt_check = interrupt;
  std::expected<Ledger, DriverFailure> solved = std::unexpected(SolveInterrupted{});
  std::vector<std::int64_t> base_shape = base_shape_of(problem.base_ledger, structure->independent);
  BlockPathReuse reuse;
  if (structure->blocks && structure->blocks->base_shape == base_shape) {
    reuse.known = structure->blocks.get();
  }
  auto by_blocks = options.whole_problem ? std::unexpected(BlockFailure(BlocksGaveUp{"asked"}))
                                         : solve_by_blocks(problem, options.block_timings, &reuse);
  const bool base_kept =
      structure->base && structure->base->values_revision == graph.values_revision();
  if (reuse.derived || !found || !base_kept) {
    auto renewed = std::make_shared<SolveStructure>(*structure);
    if (reuse.derived) {
      reuse.derived->base_shape = std::move(base_shape);
      renewed->blocks = std::move(reuse.derived);
    }
    if (!base_kept) {
      renewed->base =
          std::make_shared<const KeptBase>(KeptBase{graph.values_revision(), problem.base_ledger});
    }
    graph.keep_derived_data(std::move(renewed));
  }
  if (by_blocks) {
    solved = std::move(*by_blocks);
  } else if (std::holds_alternative<BlocksGaveUp>(by_blocks.error())) {
    if (options.block_timings) {
      options.block_timings->gave_up = std::get<BlocksGaveUp>(by_blocks.error()).reason;
    }
    // Exactly the whole-problem solve, from the all-zero point: whatever
    // the blocks could not settle fails (or succeeds) as it always has.
    solved = solve(std::move(problem), options.callback_timings);
  }
  if (!solved) {
    return std::unexpected(
        std::visit([](auto& failure) { return SolveFailure(std::move(failure)); }, solved.error()));
  }
  if (auto computed = compute_into(graph, everything, *solved, interrupt); !computed) {
    return std::unexpected(std::move(computed.error()));
  }
  return std::move(*solved);
}

}  // namespace tuvex
