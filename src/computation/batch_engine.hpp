// The batch engine: one graph evaluated for many scenarios at once.
//
// A batch changes some constants (the scenarios' inputs), each to one series
// per scenario, and asks for some target nodes. Nodes that no changed input
// reaches are the same in every scenario: their values come from a base
// ledger, computed once by the ordinary engine. Every other node the targets
// need is evaluated for a chunk of scenarios at a time, as one block of
// chunk × periods doubles (batch_kernels.hpp), by the same rules as the
// ordinary engine, so that each scenario's values and errors are those a
// single compute with that scenario's inputs gives, bit for bit.
//
// Failures are per scenario: a division by zero in one scenario fails that
// node and its dependents in that scenario only, with the errors a single
// compute would store. Chunks run on a pool of threads; each thread keeps
// only the blocks still needed by a later node of the plan or asked for, and
// writes the targets' values straight into the caller's arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "graph/graph.hpp"

namespace tuvex {

// A strided view of scenarios × periods doubles: scenario s, period t is at
// values[s * scenario_stride + t * period_stride] (strides in doubles, either
// may be 0 to repeat values).
template <class Double>
struct ScenarioArray {
  Double* values = nullptr;
  std::ptrdiff_t scenario_stride = 0;
  std::ptrdiff_t period_stride = 0;
  std::size_t periods = 0;
};

// A changed constant and its series in every scenario.
struct BatchInput {
  NodeIndex id;
  ScenarioArray<const double> series;
};

// Why a target has no values in one scenario: the error a single compute
// would have stored for it.
struct BatchFailure {
  std::size_t scenario;
  std::size_t target;  // position in the targets list
  ErrorPtr error;
};

// What a batch gives besides the values: the targets' failures, and the
// scenarios it left to a single compute each. A scenario is left when its
// values there cannot follow from blocks of one length per node: a Select
// whose failed branch no period chooses is, in that scenario, as long as its
// other operands, which can be shorter than the block. (So is one whose two
// branches both failed, so that the caller can name the failure's first node
// as it does for a single compute.) A left scenario has NaN in every output
// and summary, and no failures.
struct BatchResult {
  std::vector<BatchFailure> failures;         // by scenario, then target
  std::vector<std::size_t> single_scenarios;  // ascending
};

// Which nodes a batch evaluates, in which order, and where each keeps its
// block. Made once per batch; only reads the graph.
class BatchPlan {
 public:
  // Every input id must name a constant, once; every target must exist.
  // Fails with CycleDetected when the nodes to evaluate contain a cycle.
  static std::expected<BatchPlan, ComputationError> make(const ComputationGraph& graph,
                                                         std::span<const BatchInput> inputs,
                                                         std::span<const NodeIndex> targets);

  // The nodes the batch reads from the base ledger: the caller computes them
  // into it (ComputationEngine::compute) before run_batch.
  const std::vector<NodeIndex>& base_nodes() const { return base_nodes_; }

  // How many nodes the batch evaluates per scenario.
  std::size_t step_count() const { return steps_.size(); }

 private:
  friend class BatchRun;

  struct Step {
    NodeIndex id;
    std::int32_t input = -1;         // position in the inputs for a changed constant
    std::uint32_t last_use = 0;      // the last step that reads it; the step count for a target
    std::uint32_t first_source = 0;  // its parents' entries in sources_
    std::uint32_t select_slot = 0;   // for a Select: its room for the periods chosen
  };

  // Where a value comes from: a step (>= 0) or, as ~k, base node k.
  using Source = std::int64_t;

  std::vector<Step> steps_;      // evaluation order, parents first
  std::vector<Source> sources_;  // every step's parents, in list order
  std::vector<NodeIndex> base_nodes_;
  std::vector<Source> target_sources_;
  std::size_t select_count_ = 0;
};

struct BatchOptions {
  std::size_t threads = 1;
  // Scenarios per chunk; 0 chooses from the plan's memory per scenario.
  std::size_t chunk = 0;
};

// How many threads are worth waking ahead of a batch of `scenarios`
// scenarios that asks for `threads` (at least 1): one per few dozen
// scenarios at most, since a small batch has few chunks for threads to
// take (their width is known only from the layout); a batch that uses more
// wakes the others itself.
std::size_t batch_threads(std::size_t threads, std::size_t scenarios);

// The batch stopped on request (`stop_requested` returned true).
struct BatchInterrupted {};

// One number per scenario from a target's `periods` values (the length rule
// applied, as for an output), computed as numpy computes it from those
// values, so that the sum and mean carry the same bits as numpy's `sum` and
// `mean` of the target's array.
//
// A minimum or maximum is the same number whatever the order of the
// comparisons, except for its sign when zeros of both signs meet and for
// which NaN it gives: numpy's answer then depends on its own loop. Such a
// scenario's summary is left NaN, as a failed one's (while its target has
// no failure), for the caller to take from the target's values.
enum class BatchReduction : std::uint8_t { First, Last, Sum, Mean, Min, Max };

struct BatchSummary {
  std::size_t target;  // position in the targets list
  BatchReduction reduction;
  std::size_t periods;  // at least 1
  double* values;       // scenario s at values[s * stride]; NaN where the target failed
  std::ptrdiff_t stride;
};

// A summary's numbers for `columns` scenarios whose target values lie as the
// batch's blocks do: period t of scenario c at values[t * columns + c], for
// `length` periods (the length rule gives the rest; columns 1 for values that
// every scenario shares). Writes reduced[c], and unsettled[c] = 1 where an
// extremum is left to the caller (see BatchReduction). `scratch` is room the
// call may reuse. The batch engine and the lockstep solve both summarise so.
void reduce_block(BatchReduction reduction, const double* values, std::size_t length,
                  std::size_t periods, std::size_t columns, double* reduced,
                  std::uint8_t* unsettled, std::vector<double>& scratch);

// Evaluates the plan for `scenarios` scenarios and writes target k's values
// into outputs[k] (each `outputs[k].periods` long; a target shorter than
// that supplies its last value, as the length rule says); a failed target's
// values in a scenario are NaN. An output whose `values` is null is not
// written (its target may still be summarised, into `summaries`). `base` must hold an entry for
// every base node and must not change during the call; the graph must not
// change either. `stop_requested` is called by the calling thread about
// every few milliseconds while the pool works (it may take the interpreter
// lock); once it returns true no further chunk starts. Throws what a worker
// threw (std::bad_alloc), after every worker stopped.
std::expected<BatchResult, BatchInterrupted> run_batch(
    const ComputationGraph& graph, const BatchPlan& plan, const Ledger& base,
    std::span<const BatchInput> inputs, std::size_t scenarios,
    std::span<const ScenarioArray<double>> outputs, std::span<const BatchSummary> summaries,
    BatchOptions options, const std::function<bool()>& stop_requested);

}  // namespace tuvex
