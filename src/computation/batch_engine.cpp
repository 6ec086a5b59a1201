// The batch engine: planning a batch, laying out its blocks, and running chunks on threads.
#include "computation/batch_engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "computation/batch_kernels.hpp"
#include "computation/worker_pool.hpp"
#include "graph/bit_set.hpp"
#include "graph/operation_kernels.hpp"
#include "graph/operations.hpp"
#include "thread_exit.hpp"

namespace tuvex {

namespace {

// A scenario's state at one node: its values are good, the node itself
// failed, or (any other value) the id of the first parent that failed.
constexpr std::uint32_t kGood = 0xFFFFFFFFu;
constexpr std::uint32_t kOwnFailure = 0xFFFFFFFEu;

// Chunks are sized so that one chunk's live blocks stay within about this
// many bytes (a share of a core's level-two cache), within these bounds:
// below 8 scenarios the inner loops are too short to vectorise well.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kSmallestChunk = 8;
constexpr std::size_t kLargestChunk = 256;

// What a thread keeps of its chunk memory from one batch to the next: about
// twice a chunk's live blocks; a graph whose blocks need more gets its room
// afresh for each batch.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

// How often the calling thread asks whether to stop.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// A failed target's values in one scenario: NaN in every period.
void fill_missing(double* row, const ScenarioArray<double>& output) {
  for (std::size_t t = 0; t < output.periods; ++t) {
    row[static_cast<std::ptrdiff_t>(t) * output.period_stride] =
        std::numeric_limits<double>::quiet_NaN();
  }
}

enum class Mark : std::uint8_t { Unseen, OnPath, Planned };

struct PathFrame {
  NodeIndex id;
  std::span<const NodeIndex> parents;
  std::size_t next_parent = 0;
};

std::span<const NodeIndex> parents_of(const Node& node) {
  const Formula* formula = as_formula(node);
  return formula ? std::span<const NodeIndex>(formula->parents) : std::span<const NodeIndex>{};
}

// A Select that reads all its parents before it decides (the ordinary
// engine's rule): a failed branch fails it only where a period chooses it.
bool selects(const Formula& formula) {
  return formula.op.kind == OperationKind::Select && formula.parents.size() == 3;
}

}  // namespace

std::expected<BatchPlan, ComputationError> BatchPlan::make(const ComputationGraph& graph,
                                                           std::span<const BatchInput> inputs,
                                                           std::span<const NodeIndex> targets) {
  const std::size_t count = graph.node_count();
  std::vector<NodeIndex> changed;
  changed.reserve(inputs.size());
  for (const BatchInput& input : inputs) changed.push_back(input.id);
  // Only what a changed input reaches differs between scenarios.
  BitSet reached(count);
  for (const NodeIndex id : graph.downstream_from(changed)) reached.insert(id);
  std::vector<std::int32_t> input_position(count, -1);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    input_position[inputs[i].id] = static_cast<std::int32_t>(i);

  BatchPlan plan;
  std::vector<Mark> marks(count, Mark::Unseen);
  std::vector<Source> source_of(count, 0);
  auto base_source = [&](NodeIndex id) {
    if (marks[id] != Mark::Planned) {
      marks[id] = Mark::Planned;
      source_of[id] = ~static_cast<Source>(plan.base_nodes_.size());
      plan.base_nodes_.push_back(id);
    }
    return source_of[id];
  };

  std::vector<PathFrame> path;
  for (const NodeIndex target : targets) {
    if (!reached.contains(target)) {
      plan.target_sources_.push_back(base_source(target));
      continue;
    }
    if (marks[target] == Mark::Unseen) {
      marks[target] = Mark::OnPath;
      path.push_back(PathFrame{target, parents_of(*graph.node(target))});
    }
    // The same depth-first order as the ordinary engine's plan.
    while (!path.empty()) {
      PathFrame& top = path.back();
      if (top.next_parent < top.parents.size()) {
        const NodeIndex parent = top.parents[top.next_parent++];
        if (!reached.contains(parent)) {
          base_source(parent);
          continue;
        }
        if (marks[parent] == Mark::Planned) continue;
        if (marks[parent] == Mark::OnPath) return std::unexpected(CycleDetected{});
        marks[parent] = Mark::OnPath;
        path.push_back(PathFrame{parent, parents_of(*graph.node(parent))});
        continue;
      }
      const auto position = static_cast<std::uint32_t>(plan.steps_.size());
      Step step{top.id, input_position[top.id], position,
                static_cast<std::uint32_t>(plan.sources_.size())};
      // A changed constant's block comes from its input, whatever the graph holds.
      if (step.input < 0) {
        for (const NodeIndex parent : top.parents) {
          const Source source = source_of[parent];
          plan.sources_.push_back(source);
          if (source >= 0) plan.steps_[static_cast<std::size_t>(source)].last_use = position;
        }
      }
      if (const Formula* formula = as_formula(*graph.node(top.id));
          step.input < 0 && formula && selects(*formula)) {
        step.select_slot = static_cast<std::uint32_t>(plan.select_count_++);
      }
      marks[top.id] = Mark::Planned;
      source_of[top.id] = position;
      plan.steps_.push_back(step);
      path.pop_back();
    }
    plan.target_sources_.push_back(source_of[target]);
  }
  // Targets live until the chunk's values are written out.
  for (const Source source : plan.target_sources_) {
    if (source >= 0) plan.steps_[static_cast<std::size_t>(source)].last_use = plan.steps_.size();
  }
  return plan;
}

// One run of a plan: the layout of its blocks, then chunks on threads.
class BatchRun {
 public:
  BatchRun(const ComputationGraph& graph, const BatchPlan& plan, const Ledger& base,
           std::span<const BatchInput> inputs, std::span<const ScenarioArray<double>> outputs,
           std::span<const BatchSummary> summaries)
      : graph_(graph), plan_(plan), inputs_(inputs), outputs_(outputs), summaries_(summaries) {
    for (const NodeIndex id : plan.base_nodes_) {
      const NodeResult* entry = base.find(id);
      if (entry == nullptr) {
        throw std::logic_error("internal error: base node " + node_index_text(id) +
                               " has no entry in the base ledger");
      }
      base_.push_back(entry);
    }
    lay_out();
  }

  std::size_t chunk_for_cache() const {
    const std::size_t per_scenario = std::max<std::size_t>(arena_periods_, 1) * sizeof(double);
    const std::size_t fits = kChunkBytes / per_scenario;
    return std::clamp(fits / kSmallestChunk * kSmallestChunk, kSmallestChunk, kLargestChunk);
  }

  // A worker's memory, kept from chunk to chunk.
  struct ChunkMemory {
    std::vector<double> arena;            // the blocks
    std::vector<std::uint32_t> causes;    // per step and scenario: kGood, kOwnFailure or a parent
    std::vector<std::uint32_t> chosen;    // per Select and scenario: the period of its failure
    std::vector<std::uint8_t> single;     // per scenario: left to a single compute
    std::vector<std::uint8_t> failed;     // per scenario: a kernel's failure
    std::vector<double> scratch;          // the kernels' and Select's
    std::vector<double> reduced;          // per scenario: a summary's values
    std::vector<std::uint8_t> unsettled;  // per scenario: an extremum left to the caller

    // Gives the room back when it is more than a thread should keep between batches.
    void trim() {
      const std::size_t bytes = arena.capacity() * sizeof(double) +
                                causes.capacity() * sizeof(std::uint32_t) +
                                chosen.capacity() * sizeof(std::uint32_t);
      if (bytes > kKeptBytes) *this = ChunkMemory{};
    }
  };

  // Evaluates scenarios [first, first + width) into the outputs; failures of
  // targets go to `result`, and so do the scenarios left to a single compute.
  void run_chunk(std::size_t first, std::size_t width, ChunkMemory& memory,
                 BatchResult& result) const;

 private:
  struct Layout {
    std::size_t length = 0;  // periods of the step's block
    std::size_t offset = 0;  // in periods: the block starts at offset * width
  };

  std::size_t source_length(BatchPlan::Source source) const {
    if (source >= 0) return layout_[static_cast<std::size_t>(source)].length;
    const Series* series = as_series(*base_[static_cast<std::size_t>(~source)]);
    return series ? series->size() : 0;
  }

  // Lengths follow from the inputs' and the base's; blocks whose last
  // reader has run give their room to later ones of the same length.
  void lay_out() {
    const auto& steps = plan_.steps_;
    layout_.resize(steps.size());
    std::map<std::size_t, std::vector<std::size_t>> free_by_length;
    std::vector<std::vector<std::uint32_t>> ending(steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      std::size_t length = 0;
      if (step.input >= 0) {
        length = inputs_[static_cast<std::size_t>(step.input)].series.periods;
      } else if (const Formula* formula = as_formula(*graph_.node(step.id))) {
        // A formula with the wrong parent count fails in every scenario.
        const OperationInfo& info = operation_info(formula->op.kind);
        if (formula->parents.size() == info.arity) {
          // A parent failed in the base has no length, as in the ordinary
          // engine (a failed branch of a Select among them).
          std::array<std::size_t, kMaxArity> lengths{};
          for (std::size_t p = 0; p < info.arity; ++p) {
            lengths[p] = source_length(plan_.sources_[step.first_source + p]);
          }
          length = result_length(info.kind, std::span(lengths.data(), info.arity));
        }
      }
      layout_[i].length = length;
      auto& free = free_by_length[length];
      if (free.empty()) {
        layout_[i].offset = arena_periods_;
        arena_periods_ += length;
      } else {
        layout_[i].offset = free.back();
        free.pop_back();
      }
      ending[step.last_use].push_back(static_cast<std::uint32_t>(i));
      // After the step ran, the blocks it read for the last time are free.
      for (const std::uint32_t done : ending[i]) {
        free_by_length[layout_[done].length].push_back(layout_[done].offset);
      }
    }
  }

  void evaluate_formula(std::size_t index, const Formula& formula, std::size_t width,
                        ChunkMemory& memory) const;
  // Select's failure rule, scenario by scenario, for the scenarios in which
  // a branch failed (branch_failed[i][c] for branch i = 1, 2).
  void select_failures(std::size_t index, const Formula& formula, std::size_t width,
                       std::span<const BlockOperand> operands,
                       const std::array<std::vector<std::uint8_t>, 3>& branch_failed,
                       ChunkMemory& memory) const;
  ErrorPtr error_of(std::size_t step, std::size_t scenario, std::size_t width,
                    const ChunkMemory& memory) const;
  void write_target(std::size_t target, std::size_t first, std::size_t width,
                    const ChunkMemory& memory, std::vector<BatchFailure>& failures) const;
  void record_failures(std::size_t target, std::size_t first, std::size_t width,
                       const ChunkMemory& memory, std::vector<BatchFailure>& failures) const;
  void summarise(const BatchSummary& summary, std::size_t first, std::size_t width,
                 ChunkMemory& memory) const;

  const ComputationGraph& graph_;
  const BatchPlan& plan_;
  std::span<const BatchInput> inputs_;
  std::span<const ScenarioArray<double>> outputs_;
  std::span<const BatchSummary> summaries_;
  std::vector<const NodeResult*> base_;
  std::vector<Layout> layout_;
  std::size_t arena_periods_ = 0;
};

void BatchRun::run_chunk(std::size_t first, std::size_t width, ChunkMemory& memory,
                         BatchResult& result) const {
  const auto& steps = plan_.steps_;
  memory.arena.resize(std::max(memory.arena.size(), arena_periods_ * width));
  memory.causes.resize(std::max(memory.causes.size(), steps.size() * width));
  memory.chosen.resize(std::max(memory.chosen.size(), plan_.select_count_ * width));
  memory.single.assign(width, 0);
  memory.failed.resize(width);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    double* out = memory.arena.data() + layout_[i].offset * width;
    std::uint32_t* cause = memory.causes.data() + i * width;
    if (step.input >= 0) {
      const ScenarioArray<const double>& series =
          inputs_[static_cast<std::size_t>(step.input)].series;
      for (std::size_t t = 0; t < series.periods; ++t) {
        const double* from = series.values +
                             static_cast<std::ptrdiff_t>(first) * series.scenario_stride +
                             static_cast<std::ptrdiff_t>(t) * series.period_stride;
        double* row = out + t * width;
        // A column of numbers repeated over the periods (numpy's broadcast
        // view) has its scenarios side by side.
        if (series.scenario_stride == 1) {
          std::copy_n(from, width, row);
          continue;
        }
        for (std::size_t c = 0; c < width; ++c)
          row[c] = from[static_cast<std::ptrdiff_t>(c) * series.scenario_stride];
      }
      std::fill_n(cause, width, kGood);
      continue;
    }
    const Node& node = *graph_.node(step.id);
    if (const Formula* formula = as_formula(node)) {
      evaluate_formula(i, *formula, width, memory);
    } else {
      // Only a changed constant or a formula is reached by a change.
      std::fill_n(cause, width, kGood);
    }
  }
  for (std::size_t c = 0; c < width; ++c) {
    if (memory.single[c]) result.single_scenarios.push_back(first + c);
  }
  for (std::size_t k = 0; k < plan_.target_sources_.size(); ++k) {
    write_target(k, first, width, memory, result.failures);
  }
  for (const BatchSummary& summary : summaries_) summarise(summary, first, width, memory);
}

void BatchRun::record_failures(std::size_t target, std::size_t first, std::size_t width,
                               const ChunkMemory& memory,
                               std::vector<BatchFailure>& failures) const {
  const BatchPlan::Source source = plan_.target_sources_[target];
  if (source < 0) {
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    if (as_series(entry)) return;
    for (std::size_t c = 0; c < width; ++c) {
      if (memory.single[c]) continue;
      failures.push_back(BatchFailure{first + c, target, std::get<ErrorPtr>(entry)});
    }
    return;
  }
  const auto step = static_cast<std::size_t>(source);
  for (std::size_t c = 0; c < width; ++c) {
    if (memory.single[c]) continue;
    if (memory.causes[step * width + c] != kGood) {
      failures.push_back(BatchFailure{first + c, target, error_of(step, c, width, memory)});
    }
  }
}

void reduce_block(BatchReduction reduction, const double* values, std::size_t length,
                  std::size_t periods, std::size_t columns, double* reduced,
                  std::uint8_t* unsettled, std::vector<double>& scratch) {
  const BlockOperand block{values, length, true};
  auto period_row = [&](std::size_t t) {
    for (std::size_t c = 0; c < columns; ++c) {
      reduced[c] = length == 0 ? 0.0 : values[std::min(t, length - 1) * columns + c];
    }
  };
  std::fill_n(unsettled, columns, std::uint8_t{0});
  switch (reduction) {
    case BatchReduction::First: period_row(0); break;
    case BatchReduction::Last: period_row(periods - 1); break;
    case BatchReduction::Sum: block_sums(block, periods, columns, reduced, scratch); break;
    case BatchReduction::Mean:
      block_sums(block, periods, columns, reduced, scratch);
      for (std::size_t c = 0; c < columns; ++c) reduced[c] /= static_cast<double>(periods);
      break;
    case BatchReduction::Min:
    case BatchReduction::Max:
      block_extrema(block, reduction == BatchReduction::Max, periods, columns, reduced, unsettled);
      break;
  }
}

void BatchRun::summarise(const BatchSummary& summary, std::size_t first, std::size_t width,
                         ChunkMemory& memory) const {
  const BatchPlan::Source source = plan_.target_sources_[summary.target];
  // The target's values as a block; a base series is a block of width 1,
  // reduced once for the whole chunk.
  BlockOperand block{nullptr, 0, true};
  std::size_t columns = width;
  const std::uint32_t* cause = nullptr;
  bool failed_everywhere = false;
  if (source < 0) {
    const Series* series = as_series(*base_[static_cast<std::size_t>(~source)]);
    failed_everywhere = series == nullptr;
    if (series) block = {series->values().data(), series->size(), true};
    columns = 1;
  } else {
    const auto step = static_cast<std::size_t>(source);
    block = {memory.arena.data() + layout_[step].offset * width, layout_[step].length, true};
    cause = memory.causes.data() + step * width;
  }
  const bool extremum =
      summary.reduction == BatchReduction::Min || summary.reduction == BatchReduction::Max;
  memory.reduced.resize(width);
  memory.unsettled.resize(width);
  double* reduced = memory.reduced.data();
  if (!failed_everywhere) {
    reduce_block(summary.reduction, block.values, block.length, summary.periods, columns, reduced,
                 memory.unsettled.data(), memory.scratch);
  }
  for (std::size_t c = 0; c < width; ++c) {
    const std::size_t k = columns == 1 ? 0 : c;
    const bool missing = failed_everywhere || memory.single[c] || (cause && cause[c] != kGood) ||
                         (extremum && memory.unsettled[k]);
    summary.values[static_cast<std::ptrdiff_t>(first + c) * summary.stride] =
        missing ? std::numeric_limits<double>::quiet_NaN() : reduced[k];
  }
}

void BatchRun::evaluate_formula(std::size_t index, const Formula& formula, std::size_t width,
                                ChunkMemory& memory) const {
  const auto& step = plan_.steps_[index];
  const OperationInfo& info = operation_info(formula.op.kind);
  const bool select = selects(formula);
  std::uint32_t* cause = memory.causes.data() + index * width;
  std::fill_n(cause, width, kGood);
  // The first failed parent decides, scenario by scenario; a Select's
  // branches only where a period chooses them (select_failures).
  std::array<BlockOperand, kMaxArity> operands{};
  std::array<std::vector<std::uint8_t>, 3> branch_failed;
  bool any_branch_failed = false;
  auto branch_fails = [&](std::size_t p) -> std::vector<std::uint8_t>& {
    if (branch_failed[p].empty()) branch_failed[p].assign(width, 0);
    any_branch_failed = true;
    return branch_failed[p];
  };
  for (std::size_t p = 0; p < formula.parents.size(); ++p) {
    const NodeIndex parent = formula.parents[p];
    const BatchPlan::Source source = plan_.sources_[step.first_source + p];
    if (source >= 0) {
      const auto j = static_cast<std::size_t>(source);
      const std::uint32_t* parent_cause = memory.causes.data() + j * width;
      if (p < kMaxArity) {
        operands[p] = {memory.arena.data() + layout_[j].offset * width, layout_[j].length, true};
      }
      if (select && p > 0) {
        bool any = false;
        for (std::size_t c = 0; c < width; ++c) any |= parent_cause[c] != kGood;
        if (!any) continue;
        std::vector<std::uint8_t>& failed = branch_fails(p);
        for (std::size_t c = 0; c < width; ++c) failed[c] = parent_cause[c] != kGood;
        continue;
      }
      for (std::size_t c = 0; c < width; ++c) {
        if (cause[c] == kGood && parent_cause[c] != kGood) cause[c] = parent;
      }
      continue;
    }
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    if (const Series* series = as_series(entry)) {
      if (p < kMaxArity) operands[p] = {series->values().data(), series->size(), false};
      continue;
    }
    if (select && p > 0) {
      // An empty operand in its place: no period reads it unless one fails.
      std::fill_n(branch_fails(p).begin(), width, std::uint8_t{1});
      continue;
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (cause[c] == kGood) cause[c] = parent;
    }
  }
  if (formula.parents.size() != info.arity) {
    for (std::size_t c = 0; c < width; ++c) {
      if (cause[c] == kGood) cause[c] = kOwnFailure;
    }
    return;
  }
  std::uint8_t* failed = memory.failed.data();
  std::fill_n(failed, width, std::uint8_t{0});
  const std::span<const BlockOperand> used(operands.data(), info.arity);
  if (evaluate_block(info, used, formula.op.lag, layout_[index].length, width,
                     memory.arena.data() + layout_[index].offset * width, failed, memory.scratch)) {
    for (std::size_t c = 0; c < width; ++c) {
      if (cause[c] == kGood && failed[c]) cause[c] = kOwnFailure;
    }
  }
  if (any_branch_failed) select_failures(index, formula, width, used, branch_failed, memory);
}

void BatchRun::select_failures(std::size_t index, const Formula& formula, std::size_t width,
                               std::span<const BlockOperand> operands,
                               const std::array<std::vector<std::uint8_t>, 3>& branch_failed,
                               ChunkMemory& memory) const {
  const auto& step = plan_.steps_[index];
  std::uint32_t* cause = memory.causes.data() + index * width;
  std::uint32_t* chosen = memory.chosen.data() + step.select_slot * width;
  double* out = memory.arena.data() + layout_[index].offset * width;
  const std::size_t length = layout_[index].length;
  const BlockOperand& condition = operands[0];
  auto fails = [&](std::size_t branch, std::size_t c) {
    return !branch_failed[branch].empty() && branch_failed[branch][c] != 0;
  };
  for (std::size_t c = 0; c < width; ++c) {
    if (cause[c] != kGood) continue;  // the condition failed
    const bool first_failed = fails(1, c);
    const bool second_failed = fails(2, c);
    if (!first_failed && !second_failed) continue;
    if (first_failed && second_failed) {
      memory.single[c] = 1;
      cause[c] = kOwnFailure;
      continue;
    }
    const std::size_t failed = first_failed ? 1 : 2;
    const BlockOperand& other = operands[3 - failed];
    // The condition's periods in this scenario, for the table's rule.
    std::span<const double> periods(condition.values, condition.length);
    if (condition.varies) {
      memory.scratch.resize(condition.length);
      for (std::size_t t = 0; t < condition.length; ++t) {
        memory.scratch[t] = condition.values[t * width + c];
      }
      periods = memory.scratch;
    }
    const std::size_t end = std::max(condition.length, other.length);
    const std::size_t period = kernels::first_period_choosing(periods, failed == 1, 0, end);
    if (period < end) {
      cause[c] = formula.parents[failed];
      chosen[c] = static_cast<std::uint32_t>(period);
      continue;
    }
    // Never chosen: the other branch stands in, as in the ordinary engine,
    // and the result is as long as its operands without the failed one.
    const std::array<std::size_t, 3> lengths{condition.length, other.length, other.length};
    if (result_length(OperationKind::Select, lengths) != length) {
      memory.single[c] = 1;
      cause[c] = kOwnFailure;
      continue;
    }
    for (std::size_t t = 0; t < length; ++t) out[t * width + c] = block_value(other, t, c, width);
  }
}

ErrorPtr BatchRun::error_of(std::size_t step, std::size_t scenario, std::size_t width,
                            const ChunkMemory& memory) const {
  const std::uint32_t* causes = memory.causes.data();
  // Down the first failed parents to the failure itself, then the errors
  // back up, each one wrapping its parent's, as a single compute makes them.
  std::vector<std::size_t> chain{step};
  ErrorPtr error;
  while (!error) {
    const std::size_t at = chain.back();
    const auto& current = plan_.steps_[at];
    const Formula& formula = *as_formula(*graph_.node(current.id));
    const std::uint32_t cause = causes[at * width + scenario];
    if (cause == kOwnFailure) {
      chain.pop_back();
      const OperationInfo& info = operation_info(formula.op.kind);
      if (formula.parents.size() != info.arity) {
        error = make_error(ParentCountMismatch{current.id, formula.metadata.name,
                                               std::string(info.name), info.arity,
                                               formula.parents.size()});
      } else if (info.kind == OperationKind::Divide) {
        error = make_error(DivisionByZero{current.id, formula.metadata.name});
      } else {
        error = make_error(PowerDomainError{current.id, formula.metadata.name});
      }
      break;
    }
    const auto place = std::find(formula.parents.begin(), formula.parents.end(), cause);
    const BatchPlan::Source source =
        plan_.sources_[current.first_source +
                       static_cast<std::size_t>(place - formula.parents.begin())];
    if (source >= 0) {
      chain.push_back(static_cast<std::size_t>(source));
      continue;
    }
    error = std::get<ErrorPtr>(*base_[static_cast<std::size_t>(~source)]);
  }
  // `chain` holds the steps from the target down to the one whose parent
  // failed; each wraps the error of the one below it.
  while (!chain.empty()) {
    const std::size_t at = chain.back();
    chain.pop_back();
    const auto& current = plan_.steps_[at];
    const Formula& formula = *as_formula(*graph_.node(current.id));
    const NodeIndex parent = causes[at * width + scenario];
    std::string parent_name = metadata_of(*graph_.node(parent)).name;
    if (selects(formula) && parent != formula.parents[0]) {
      const std::uint32_t period = memory.chosen[current.select_slot * width + scenario];
      error = make_error(SelectedBranchFailed{current.id, formula.metadata.name, parent,
                                              std::move(parent_name), period, std::move(error)});
    } else {
      error = make_error(UpstreamError{current.id, formula.metadata.name, parent,
                                       std::move(parent_name), std::move(error)});
    }
  }
  return error;
}

void BatchRun::write_target(std::size_t target, std::size_t first, std::size_t width,
                            const ChunkMemory& memory, std::vector<BatchFailure>& failures) const {
  const ScenarioArray<double>& output = outputs_[target];
  const BatchPlan::Source source = plan_.target_sources_[target];
  if (output.values == nullptr) {
    record_failures(target, first, width, memory, failures);
    return;
  }
  const std::uint8_t* single = memory.single.data();
  double* base_row = output.values + static_cast<std::ptrdiff_t>(first) * output.scenario_stride;
  if (source < 0) {
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    const Series* series = as_series(entry);
    for (std::size_t c = 0; c < width; ++c) {
      double* row = base_row + static_cast<std::ptrdiff_t>(c) * output.scenario_stride;
      if (single[c] || !series) {
        if (!single[c]) {
          failures.push_back(BatchFailure{first + c, target, std::get<ErrorPtr>(entry)});
        }
        fill_missing(row, output);
        continue;
      }
      for (std::size_t t = 0; t < output.periods; ++t) {
        row[static_cast<std::ptrdiff_t>(t) * output.period_stride] =
            value_in_period(series->values(), t);
      }
    }
    return;
  }
  const auto step = static_cast<std::size_t>(source);
  const std::uint32_t* cause = memory.causes.data() + step * width;
  const std::size_t length = layout_[step].length;
  const double* block = memory.arena.data() + layout_[step].offset * width;
  std::size_t c = 0;
  // The common case, a block as long as the output and rows of contiguous
  // periods: eight scenarios at a time, so that every read of the block
  // takes a whole cache line and the eight rows are written in order.
  if (length == output.periods && output.period_stride == 1) {
    constexpr std::size_t kTile = 8;
    for (; c + kTile <= width; c += kTile) {
      bool all_good = true;
      for (std::size_t i = 0; i < kTile; ++i) all_good &= cause[c + i] == kGood && !single[c + i];
      if (!all_good) break;
      double* rows[kTile];
      for (std::size_t i = 0; i < kTile; ++i) {
        rows[i] = base_row + static_cast<std::ptrdiff_t>(c + i) * output.scenario_stride;
      }
      for (std::size_t t = 0; t < length; ++t) {
        const double* from = block + t * width + c;
        for (std::size_t i = 0; i < kTile; ++i) rows[i][t] = from[i];
      }
    }
  }
  for (; c < width; ++c) {
    double* row = base_row + static_cast<std::ptrdiff_t>(c) * output.scenario_stride;
    if (single[c] || cause[c] != kGood) {
      if (!single[c]) {
        failures.push_back(BatchFailure{first + c, target, error_of(step, c, width, memory)});
      }
      fill_missing(row, output);
      continue;
    }
    for (std::size_t t = 0; t < output.periods; ++t) {
      const double value = length == 0 ? 0.0 : block[std::min(t, length - 1) * width + c];
      row[static_cast<std::ptrdiff_t>(t) * output.period_stride] = value;
    }
  }
}

std::size_t batch_threads(std::size_t threads, std::size_t scenarios) {
  constexpr std::size_t kScenariosPerThread = 4 * kSmallestChunk;
  return std::clamp<std::size_t>(
      threads, 1,
      std::max<std::size_t>((scenarios + kScenariosPerThread - 1) / kScenariosPerThread, 1));
}

TUVEX_CATCHES_THREAD_EXIT std::expected<BatchResult, BatchInterrupted> run_batch(
    const ComputationGraph& graph, const BatchPlan& plan, const Ledger& base,
    std::span<const BatchInput> inputs, std::size_t scenarios,
    std::span<const ScenarioArray<double>> outputs, std::span<const BatchSummary> summaries,
    BatchOptions options, const std::function<bool()>& stop_requested) {
  const BatchRun run(graph, plan, base, inputs, outputs, summaries);
  const std::size_t chunk = std::clamp<std::size_t>(
      options.chunk ? options.chunk : run.chunk_for_cache(), 1, kLargestChunk);
  const std::size_t chunks = (scenarios + chunk - 1) / chunk;
  const std::size_t threads =
      std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(chunks, 1));
  // Chunks are claimed one at a time, whole while many are left; towards
  // the end narrower ones (a share of what is left, down to the smallest
  // chunk that still vectorises), so that the threads finish within a
  // narrow chunk's time of each other rather than a whole chunk's. Chunks
  // of a size given by the caller stay that size.
  const std::size_t narrowest = options.chunk ? chunk : std::min(chunk, kSmallestChunk);
  auto width_for = [&](std::size_t left) {
    if (threads == 1) return std::min(chunk, left);
    const std::size_t share =
        (left / (2 * threads) + kSmallestChunk - 1) / kSmallestChunk * kSmallestChunk;
    return std::min(left, std::clamp(share, narrowest, chunk));
  };

  std::atomic<std::size_t> next{0};  // the first scenario no thread has claimed
  std::atomic<bool> stop{false};
  bool interrupted = false;  // written by the calling thread only
  std::mutex mutex;
  std::exception_ptr thrown;
  std::vector<BatchResult> results(threads);

  auto work = [&](std::size_t worker, bool polls) {
    // Kept for the thread's next batch (pool threads serve many), unless large.
    thread_local BatchRun::ChunkMemory memory;
    // The first chunk starts only after a first look.
    std::chrono::steady_clock::time_point last_poll{};
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        if (polls && stop_requested) {
          const auto now = std::chrono::steady_clock::now();
          if (now - last_poll >= kPollInterval) {
            last_poll = now;
            if (stop_requested()) {
              interrupted = true;
              stop = true;
              break;
            }
          }
        }
        std::size_t first = next.load(std::memory_order_relaxed);
        std::size_t width = 0;
        do {
          if (first >= scenarios) break;
          width = width_for(scenarios - first);
        } while (!next.compare_exchange_weak(first, first + width, std::memory_order_relaxed));
        if (first >= scenarios) break;
        run.run_chunk(first, width, memory, results[worker]);
      }
    } catch (const ThreadExit&) {
      memory.trim();
      throw;  // the calling thread is being ended: run_batch stops the helpers first
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
      stop = true;
    }
    memory.trim();
  };

  // Helpers from the process's pool, or started for this batch while
  // another batch holds the pool. Chunks are handed out one at a time, so
  // fewer helpers than asked for only take longer. The calling thread works
  // too, and alone asks whether to stop; a ThreadExit ending it stops the
  // helpers first.
  run_beside_helpers(
      threads - 1, [&](std::size_t worker) { work(worker, false); }, [&] { work(0, true); },
      [&] { stop = true; });
  if (thrown) std::rethrow_exception(thrown);
  if (interrupted) return std::unexpected(BatchInterrupted{});

  BatchResult all;
  for (auto& some : results) {
    all.failures.insert(all.failures.end(), std::make_move_iterator(some.failures.begin()),
                        std::make_move_iterator(some.failures.end()));
    all.single_scenarios.insert(all.single_scenarios.end(), some.single_scenarios.begin(),
                                some.single_scenarios.end());
  }
  std::sort(all.failures.begin(), all.failures.end(),
            [](const BatchFailure& a, const BatchFailure& b) {
              return a.scenario != b.scenario ? a.scenario < b.scenario : a.target < b.target;
            });
  std::sort(all.single_scenarios.begin(), all.single_scenarios.end());
  return all;
}

}  // namespace tuvex
