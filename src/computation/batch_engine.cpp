// The batch engine: planning a batch, laying out its blocks, and running chunks on threads.
#include "computation/batch_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "computation/batch_kernels.hpp"
#include "graph/bit_set.hpp"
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

  // Evaluates scenarios [first, first + width) into the outputs; failures of
  // targets go to `failures`.
  void run_chunk(std::size_t first, std::size_t width, std::vector<double>& arena,
                 std::vector<std::uint32_t>& causes, std::vector<BatchFailure>& failures) const;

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
      } else if (const Formula* formula = as_formula(*graph_.node(step.id));
                 formula && formula->parents.size() == 2) {
        length = result_length(formula->op.kind, source_length(plan_.sources_[step.first_source]),
                               source_length(plan_.sources_[step.first_source + 1]));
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

  void evaluate_formula(std::size_t index, const Formula& formula, std::size_t width, double* arena,
                        std::uint32_t* causes) const;
  ErrorPtr error_of(std::size_t step, std::size_t scenario, std::size_t width,
                    const std::uint32_t* causes) const;
  void write_target(std::size_t target, std::size_t first, std::size_t width, const double* arena,
                    const std::uint32_t* causes, std::vector<BatchFailure>& failures) const;
  void record_failures(std::size_t target, std::size_t first, std::size_t width,
                       const std::uint32_t* causes, std::vector<BatchFailure>& failures) const;
  void summarise(const BatchSummary& summary, std::size_t first, std::size_t width,
                 const double* arena, const std::uint32_t* causes, std::vector<double>& row) const;

  const ComputationGraph& graph_;
  const BatchPlan& plan_;
  std::span<const BatchInput> inputs_;
  std::span<const ScenarioArray<double>> outputs_;
  std::span<const BatchSummary> summaries_;
  std::vector<const NodeResult*> base_;
  std::vector<Layout> layout_;
  std::size_t arena_periods_ = 0;
};

void BatchRun::run_chunk(std::size_t first, std::size_t width, std::vector<double>& arena,
                         std::vector<std::uint32_t>& causes,
                         std::vector<BatchFailure>& failures) const {
  const auto& steps = plan_.steps_;
  arena.resize(std::max(arena.size(), arena_periods_ * width));
  causes.resize(std::max(causes.size(), steps.size() * width));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    double* out = arena.data() + layout_[i].offset * width;
    std::uint32_t* cause = causes.data() + i * width;
    if (step.input >= 0) {
      const ScenarioArray<const double>& series =
          inputs_[static_cast<std::size_t>(step.input)].series;
      for (std::size_t t = 0; t < series.periods; ++t) {
        const double* from = series.values +
                             static_cast<std::ptrdiff_t>(first) * series.scenario_stride +
                             static_cast<std::ptrdiff_t>(t) * series.period_stride;
        double* row = out + t * width;
        for (std::size_t c = 0; c < width; ++c)
          row[c] = from[static_cast<std::ptrdiff_t>(c) * series.scenario_stride];
      }
      std::fill_n(cause, width, kGood);
      continue;
    }
    const Node& node = *graph_.node(step.id);
    if (const Formula* formula = as_formula(node)) {
      evaluate_formula(i, *formula, width, arena.data(), causes.data());
    } else {
      // Only a changed constant or a formula is reached by a change.
      std::fill_n(cause, width, kGood);
    }
  }
  for (std::size_t k = 0; k < plan_.target_sources_.size(); ++k) {
    write_target(k, first, width, arena.data(), causes.data(), failures);
  }
  std::vector<double> row;
  for (const BatchSummary& summary : summaries_) {
    summarise(summary, first, width, arena.data(), causes.data(), row);
  }
}

void BatchRun::record_failures(std::size_t target, std::size_t first, std::size_t width,
                               const std::uint32_t* causes,
                               std::vector<BatchFailure>& failures) const {
  const BatchPlan::Source source = plan_.target_sources_[target];
  if (source < 0) {
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    if (as_series(entry)) return;
    for (std::size_t c = 0; c < width; ++c) {
      failures.push_back(BatchFailure{first + c, target, std::get<ErrorPtr>(entry)});
    }
    return;
  }
  const auto step = static_cast<std::size_t>(source);
  for (std::size_t c = 0; c < width; ++c) {
    if (causes[step * width + c] != kGood) {
      failures.push_back(BatchFailure{first + c, target, error_of(step, c, width, causes)});
    }
  }
}

void BatchRun::summarise(const BatchSummary& summary, std::size_t first, std::size_t width,
                         const double* arena, const std::uint32_t* causes,
                         std::vector<double>& row) const {
  const BatchPlan::Source source = plan_.target_sources_[summary.target];
  const Series* series = nullptr;
  const double* block = nullptr;
  const std::uint32_t* cause = nullptr;
  std::size_t length = 0;
  if (source < 0) {
    series = as_series(*base_[static_cast<std::size_t>(~source)]);
    length = series ? series->size() : 0;
  } else {
    const auto step = static_cast<std::size_t>(source);
    block = arena + layout_[step].offset * width;
    cause = causes + step * width;
    length = layout_[step].length;
  }
  const std::size_t periods = summary.periods;
  row.resize(periods);
  for (std::size_t c = 0; c < width; ++c) {
    double& result = summary.values[static_cast<std::ptrdiff_t>(first + c) * summary.stride];
    if (block ? cause[c] != kGood : series == nullptr) {
      result = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    for (std::size_t t = 0; t < periods; ++t) {
      const std::size_t at = std::min(t, length - 1);
      row[t] = length == 0 ? 0.0 : block ? block[at * width + c] : series->values()[at];
    }
    switch (summary.reduction) {
      case BatchReduction::First: result = row[0]; break;
      case BatchReduction::Last: result = row[periods - 1]; break;
      case BatchReduction::Sum: result = numpy_sum(row.data(), periods); break;
      case BatchReduction::Mean:
        result = numpy_sum(row.data(), periods) / static_cast<double>(periods);
        break;
    }
  }
}

void BatchRun::evaluate_formula(std::size_t index, const Formula& formula, std::size_t width,
                                double* arena, std::uint32_t* causes) const {
  const auto& step = plan_.steps_[index];
  std::uint32_t* cause = causes + index * width;
  std::fill_n(cause, width, kGood);
  // The first failed parent decides, scenario by scenario.
  BlockOperand operands[2];
  for (std::size_t p = 0; p < formula.parents.size(); ++p) {
    const NodeIndex parent = formula.parents[p];
    const BatchPlan::Source source = plan_.sources_[step.first_source + p];
    if (source >= 0) {
      const auto j = static_cast<std::size_t>(source);
      const std::uint32_t* parent_cause = causes + j * width;
      for (std::size_t c = 0; c < width; ++c) {
        if (cause[c] == kGood && parent_cause[c] != kGood) cause[c] = parent;
      }
      if (p < 2) operands[p] = {arena + layout_[j].offset * width, layout_[j].length, true};
      continue;
    }
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    if (const Series* series = as_series(entry)) {
      if (p < 2) operands[p] = {series->values().data(), series->size(), false};
      continue;
    }
    for (std::size_t c = 0; c < width; ++c) {
      if (cause[c] == kGood) cause[c] = parent;
    }
  }
  if (formula.parents.size() != 2) {
    for (std::size_t c = 0; c < width; ++c) {
      if (cause[c] == kGood) cause[c] = kOwnFailure;
    }
    return;
  }
  std::uint8_t zero_found[kLargestChunk] = {};
  evaluate_block(formula.op, operands, layout_[index].length, width,
                 arena + layout_[index].offset * width, zero_found);
  for (std::size_t c = 0; c < width; ++c) {
    if (cause[c] == kGood && zero_found[c]) cause[c] = kOwnFailure;
  }
}

ErrorPtr BatchRun::error_of(std::size_t step, std::size_t scenario, std::size_t width,
                            const std::uint32_t* causes) const {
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
      if (formula.parents.size() != 2) {
        error = make_error(ParentCountMismatch{current.id, formula.metadata.name,
                                               std::string(operation_name(formula.op.kind)), 2,
                                               formula.parents.size()});
      } else {
        error = make_error(DivisionByZero{current.id, formula.metadata.name});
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
    const NodeIndex id = plan_.steps_[at].id;
    const NodeIndex parent = causes[at * width + scenario];
    error = make_error(UpstreamError{id, metadata_of(*graph_.node(id)).name, parent,
                                     metadata_of(*graph_.node(parent)).name, std::move(error)});
  }
  return error;
}

void BatchRun::write_target(std::size_t target, std::size_t first, std::size_t width,
                            const double* arena, const std::uint32_t* causes,
                            std::vector<BatchFailure>& failures) const {
  const ScenarioArray<double>& output = outputs_[target];
  const BatchPlan::Source source = plan_.target_sources_[target];
  if (output.values == nullptr) {
    record_failures(target, first, width, causes, failures);
    return;
  }
  double* base_row = output.values + static_cast<std::ptrdiff_t>(first) * output.scenario_stride;
  if (source < 0) {
    const NodeResult& entry = *base_[static_cast<std::size_t>(~source)];
    const Series* series = as_series(entry);
    for (std::size_t c = 0; c < width; ++c) {
      double* row = base_row + static_cast<std::ptrdiff_t>(c) * output.scenario_stride;
      if (!series) {
        failures.push_back(BatchFailure{first + c, target, std::get<ErrorPtr>(entry)});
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
  const std::uint32_t* cause = causes + step * width;
  const std::size_t length = layout_[step].length;
  const double* block = arena + layout_[step].offset * width;
  std::size_t c = 0;
  // The common case, a block as long as the output and rows of contiguous
  // periods: eight scenarios at a time, so that every read of the block
  // takes a whole cache line and the eight rows are written in order.
  if (length == output.periods && output.period_stride == 1) {
    constexpr std::size_t kTile = 8;
    for (; c + kTile <= width; c += kTile) {
      bool all_good = true;
      for (std::size_t i = 0; i < kTile; ++i) all_good &= cause[c + i] == kGood;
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
    if (cause[c] != kGood) {
      failures.push_back(BatchFailure{first + c, target, error_of(step, c, width, causes)});
      fill_missing(row, output);
      continue;
    }
    for (std::size_t t = 0; t < output.periods; ++t) {
      const double value = length == 0 ? 0.0 : block[std::min(t, length - 1) * width + c];
      row[static_cast<std::ptrdiff_t>(t) * output.period_stride] = value;
    }
  }
}

TUVEX_CATCHES_THREAD_EXIT std::expected<std::vector<BatchFailure>, BatchInterrupted> run_batch(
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

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool interrupted = false;  // written by the calling thread only
  std::mutex mutex;
  std::exception_ptr thrown;
  std::vector<std::vector<BatchFailure>> failures(threads);

  auto work = [&](std::size_t worker, bool polls) {
    std::vector<double> arena;
    std::vector<std::uint32_t> causes;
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
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= chunks) break;
        const std::size_t first = k * chunk;
        run.run_chunk(first, std::min(chunk, scenarios - first), arena, causes, failures[worker]);
      }
    } catch (const ThreadExit&) {
      throw;  // the calling thread is being ended: run_batch stops the pool first
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
      stop = true;
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (std::size_t worker = 1; worker < threads; ++worker) pool.emplace_back(work, worker, false);
  } catch (...) {
    stop = true;
    for (std::thread& thread : pool) thread.join();
    throw;
  }
  // The calling thread works too, and alone asks whether to stop.
  try {
    work(0, true);
  } catch (const ThreadExit&) {
    stop = true;
    for (std::thread& thread : pool) thread.join();
    throw;
  }
  for (std::thread& thread : pool) thread.join();
  if (thrown) std::rethrow_exception(thrown);
  if (interrupted) return std::unexpected(BatchInterrupted{});

  std::vector<BatchFailure> all;
  for (auto& some : failures) {
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
  }
  std::sort(all.begin(), all.end(), [](const BatchFailure& a, const BatchFailure& b) {
    return a.scenario != b.scenario ? a.scenario < b.scenario : a.target < b.target;
  });
  return all;
}

}  // namespace tuvex
