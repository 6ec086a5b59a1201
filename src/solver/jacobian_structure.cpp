// Finding the Jacobian's possibly non-zero entries from the graph.
#include "solver/jacobian_structure.hpp"
#include "solver/jacobian_structure_testing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>

#include "graph/operations.hpp"

namespace tuvex {

namespace {

// Sentinels far from any period (periods stay below 2^33), so that sums of a
// few of them stay inside 64 bits.
constexpr std::int64_t kNoCap = std::int64_t{1} << 62;
constexpr std::int64_t kConstantShift = -(std::int64_t{1} << 62);

// What a node's periods read of one solver variable: every period t in
// [first, last] reads the variable's period min(t − shift, cap). Paths of
// the graph compose into this form because each edge maps periods by a
// shift, a clamp to the parent's last period, or both. A constant read
// (cap binding everywhere) carries kConstantShift.
struct PeriodRead {
  std::uint32_t variable;
  std::int64_t shift;
  std::int64_t cap;  // kNoCap when it never binds
  std::int64_t first, last;

  std::int64_t period_read_at(std::int64_t t) const { return std::min(t - shift, cap); }
};

const std::vector<PeriodRead> kNoReads;

// How a node's periods map onto one parent's: periods [first, last] of the
// node read the parent at min(t − shift, cap).
struct PeriodMap {
  std::int64_t first, last;
  std::int64_t shift;
  std::int64_t cap;  // kNoCap when it never binds
};

// The same read in one canonical form, so that equal functions compare equal.
PeriodRead canonical(PeriodRead read) {
  if (read.shift != kConstantShift) {
    if (read.cap != kNoCap && read.cap >= read.last - read.shift) read.cap = kNoCap;
    if (read.cap != kNoCap && read.cap <= read.first - read.shift) read.shift = kConstantShift;
  }
  return read;
}

// `read` (of the parent) seen from the node through `map`; false if no
// period of the node reaches it.
bool compose(const PeriodMap& map, const PeriodRead& read, PeriodRead& out) {
  // The parent's period min(t − shift, cap) must lie in [read.first, read.last];
  // it grows with t, so the node's periods that do form an interval.
  if (map.cap != kNoCap && map.cap < read.first) return false;
  const std::int64_t first = std::max(map.first, read.first + map.shift);
  const std::int64_t last = (map.cap != kNoCap && map.cap <= read.last)
                                ? map.last
                                : std::min(map.last, read.last + map.shift);
  if (first > last) return false;
  out.variable = read.variable;
  out.first = first;
  out.last = last;
  if (read.shift == kConstantShift) {
    out.shift = kConstantShift;
    out.cap = read.cap;
  } else {
    // min(min(t − a, c1) − b, c2) = min(t − a − b, c1 − b, c2)
    out.shift = map.shift + read.shift;
    out.cap = map.cap == kNoCap ? read.cap : std::min(map.cap - read.shift, read.cap);
  }
  out = canonical(out);
  return true;
}

bool same_function(const PeriodRead& a, const PeriodRead& b) {
  return a.variable == b.variable && a.shift == b.shift && a.cap == b.cap;
}

// Sorts and merges reads of the same function over touching periods.
void merge_reads(std::vector<PeriodRead>& reads) {
  std::sort(reads.begin(), reads.end(), [](const PeriodRead& a, const PeriodRead& b) {
    if (a.variable != b.variable) return a.variable < b.variable;
    if (a.shift != b.shift) return a.shift < b.shift;
    if (a.cap != b.cap) return a.cap < b.cap;
    return a.first < b.first;
  });
  std::size_t kept = 0;
  for (const PeriodRead& read : reads) {
    if (kept > 0 && same_function(reads[kept - 1], read) &&
        read.first <= reads[kept - 1].last + 1) {
      reads[kept - 1].last = std::max(reads[kept - 1].last, read.last);
      continue;
    }
    reads[kept++] = read;
  }
  reads.resize(kept);
}

// Per node of the residuals' cone: its series length and what it reads.
class ConeWalk {
 public:
  explicit ConeWalk(const TuvexProblem& problem)
      : problem_(problem),
        periods_(static_cast<std::int64_t>(problem.periods)),
        state_(problem.graph.node_count()) {
    // The trial point inserts the variables in order, a later duplicate
    // replacing an earlier one: the last position is the one read.
    for (std::uint32_t i = 0; i < problem.solver_vars.size(); ++i) {
      variable_position_[problem.solver_vars[i]] = i;
    }
  }

  // Lengths and reads of `root` and every node of its cone not yet known.
  void resolve(NodeIndex root) {
    if (root >= state_.size() || state_[root].done) return;
    std::vector<std::pair<NodeIndex, bool>> stack{{root, false}};
    while (!stack.empty()) {
      auto [id, parents_done] = stack.back();
      stack.pop_back();
      NodeState& node = state_[id];
      if (node.done) continue;
      if (parents_done) {
        finish(id);
        continue;
      }
      if (node.opened) continue;  // a cycle: the engine reports it; read nothing
      node.opened = true;
      stack.push_back({id, true});
      if (!is_leaf(id)) {
        for (const NodeIndex parent : as_formula(*problem_.graph.node(id))->parents) {
          if (parent < state_.size() && !state_[parent].done) stack.push_back({parent, false});
        }
      }
    }
  }

  std::int64_t length(NodeIndex id) const { return id < state_.size() ? state_[id].length : 0; }
  const std::vector<PeriodRead>& reads(NodeIndex id) const {
    return id < state_.size() ? state_[id].reads : kNoReads;
  }

 private:
  struct NodeState {
    bool opened = false;
    bool done = false;
    std::int64_t length = 0;
    std::vector<PeriodRead> reads;
  };

  // Nodes whose value the trial ledger holds or the engine makes without
  // reading parents.
  bool is_leaf(NodeIndex id) const {
    if (variable_position_.contains(id) || problem_.base_ledger.find(id)) return true;
    return as_formula(*problem_.graph.node(id)) == nullptr;
  }

  void finish(NodeIndex id) {
    NodeState& node = state_[id];
    node.done = true;
    if (auto position = variable_position_.find(id); position != variable_position_.end()) {
      node.length = periods_;
      node.reads.push_back(PeriodRead{position->second, 0, kNoCap, 0, periods_ - 1});
      return;
    }
    if (const NodeResult* entry = problem_.base_ledger.find(id)) {
      if (const Series* series = as_series(*entry)) node.length = std::ssize(*series);
      return;
    }
    const Node& graph_node = *problem_.graph.node(id);
    const Formula* formula = as_formula(graph_node);
    if (!formula) {
      // Evaluated without a ledger entry: a constant's stored series, or a
      // solver variable's [0.0].
      if (is_constant(graph_node)) {
        if (const Series* series = problem_.graph.constant_series(id))
          node.length = std::ssize(*series);
      } else {
        node.length = 1;
      }
      return;
    }
    // Any other parent count fails the node at every point: it reads nothing.
    const OperationInfo& info = operation_info(formula->op.kind);
    if (formula->parents.size() != info.arity) return;
    std::array<std::size_t, kMaxArity> lengths{};
    for (std::size_t i = 0; i < info.arity; ++i) {
      lengths[i] = static_cast<std::size_t>(length(formula->parents[i]));
    }
    node.length =
        static_cast<std::int64_t>(result_length(info.kind, std::span(lengths.data(), info.arity)));
    const NodeIndex a = formula->parents[0];
    const std::int64_t lag = formula->op.lag;
    switch (info.period_access) {
      case PeriodAccess::SamePeriod:
        for (const NodeIndex parent : formula->parents) {
          add_reads(node, parent, PeriodMap{0, node.length - 1, 0, length(parent) - 1});
        }
        break;
      case PeriodAccess::Earlier: {
        const NodeIndex b = formula->parents[1];
        add_reads(node, a, PeriodMap{lag, node.length - 1, lag, kNoCap});
        add_reads(node, b, PeriodMap{0, std::min(lag, node.length) - 1, 0, length(b) - 1});
        break;
      }
      case PeriodAccess::Later: {
        // The main parent at t + lag while that lies inside it, the default
        // (clamped to its last period) in the last `lag` periods.
        const NodeIndex b = formula->parents[1];
        const std::int64_t reads_main = std::max<std::int64_t>(node.length - lag, 0);
        add_reads(node, a, PeriodMap{0, reads_main - 1, -lag, kNoCap});
        add_reads(node, b, PeriodMap{reads_main, node.length - 1, 0, length(b) - 1});
        break;
      }
    }
    merge_reads(node.reads);
  }

  void add_reads(NodeState& node, NodeIndex parent, const PeriodMap& map) {
    if (map.first > map.last || length(parent) == 0 || parent >= state_.size()) return;
    PeriodRead composed{};
    for (const PeriodRead& read : state_[parent].reads) {
      if (compose(map, read, composed)) node.reads.push_back(composed);
    }
  }

  const TuvexProblem& problem_;
  std::int64_t periods_;
  std::vector<NodeState> state_;
  std::unordered_map<NodeIndex, std::uint32_t> variable_position_;
};

std::unexpected<std::string> too_many_entries(std::size_t entry_limit) {
  return std::unexpected("problem too large: the Jacobian has more than " +
                         std::to_string(entry_limit) +
                         " declared entries, more than Ipopt's index allows");
}

// Calls visit(row, columns) for every row in order, with the row's declared
// columns ascending, until visit returns false. Rows past a residual's length
// repeat its last period; an empty residual reads nothing.
template <class Visit>
void for_each_row(const TuvexProblem& problem, const ConeWalk& walk, Visit&& visit) {
  const auto periods = static_cast<std::int64_t>(problem.periods);
  std::vector<std::int32_t> row;
  std::vector<PeriodRead> reads;
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    const NodeIndex residual = problem.residual_nodes[r];
    const std::int64_t length = walk.length(residual);
    // In the order that makes most rows come out ascending already
    // (variable, then the latest period read first), so that sorting a row
    // is the exception: a row reads about as many columns as the model has
    // variables, in every period.
    const std::vector<PeriodRead>& found = length > 0 ? walk.reads(residual) : kNoReads;
    reads.assign(found.begin(), found.end());
    std::sort(reads.begin(), reads.end(), [](const PeriodRead& a, const PeriodRead& b) {
      if (a.variable != b.variable) return a.variable < b.variable;
      return a.shift > b.shift;
    });
    for (std::int64_t t = 0; t < periods; ++t) {
      if (t < length || t == 0) {
        row.clear();
        const std::int64_t period = std::min(t, length - 1);
        for (const PeriodRead& read : reads) {
          if (period < read.first || period > read.last) continue;
          const std::int64_t s = read.period_read_at(period);
          if (s < 0 || s >= periods) continue;  // cannot happen; never index outside
          row.push_back(static_cast<std::int32_t>(read.variable * periods + s));
        }
        if (!std::is_sorted(row.begin(), row.end())) std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
      }
      if (!visit(r * problem.periods + static_cast<std::size_t>(t),
                 std::span<const std::int32_t>(row))) {
        return;
      }
    }
  }
}

// Column and entry lists by column, from the row-major entries.
void transpose(JacobianStructure& structure) {
  structure.column_start.assign(structure.column_count + 1, 0);
  for (const std::int32_t column : structure.column_of_entry) ++structure.column_start[column + 1];
  for (std::size_t j = 0; j < structure.column_count; ++j) {
    structure.column_start[j + 1] += structure.column_start[j];
  }
  structure.entries_by_column.resize(structure.entry_count());
  std::vector<std::size_t> next(structure.column_start.begin(), structure.column_start.end() - 1);
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    structure.entries_by_column[next[structure.column_of_entry[k]]++] = k;
  }
}

}  // namespace

std::expected<JacobianStructure, std::string> compute_jacobian_structure(
    const TuvexProblem& problem) {
  return jacobian_structure_testing::compute_with_entry_limit(problem, kIpoptIndexLimit);
}

std::expected<JacobianStructure, std::string> jacobian_structure_testing::compute_with_entry_limit(
    const TuvexProblem& problem, std::size_t entry_limit) {
  JacobianStructure structure;
  structure.row_count = problem.residual_nodes.size() * problem.periods;
  structure.column_count = problem.solver_vars.size() * problem.periods;
  structure.row_start.assign(structure.row_count + 1, 0);
  if (structure.row_count == 0 || structure.column_count == 0) {
    transpose(structure);
    return structure;
  }

  ConeWalk walk(problem);
  for (const NodeIndex residual : problem.residual_nodes) walk.resolve(residual);
  // Counted first, so that nothing beyond the limit is ever stored.
  std::size_t count = 0;
  bool beyond_limit = false;
  for_each_row(problem, walk, [&](std::size_t row, std::span<const std::int32_t> columns) {
    count += columns.size();
    beyond_limit = beyond_limit || count > entry_limit;
    structure.row_start[row + 1] = count;
    return !beyond_limit;
  });
  if (beyond_limit) return too_many_entries(entry_limit);
  if (count == 0) {
    // Ipopt refuses to create a problem with constraints but no Jacobian
    // entry; (0, 0) is as exact as any undeclared entry.
    std::fill(structure.row_start.begin() + 1, structure.row_start.end(), 1);
    structure.column_of_entry.assign(1, 0);
    structure.row_of_entry.assign(1, 0);
    transpose(structure);
    return structure;
  }

  structure.column_of_entry.resize(count);
  structure.row_of_entry.resize(count);
  for_each_row(problem, walk, [&](std::size_t row, std::span<const std::int32_t> columns) {
    std::copy(
        columns.begin(), columns.end(),
        structure.column_of_entry.begin() + static_cast<std::ptrdiff_t>(structure.row_start[row]));
    std::fill_n(
        structure.row_of_entry.begin() + static_cast<std::ptrdiff_t>(structure.row_start[row]),
        columns.size(), static_cast<std::int32_t>(row));
    return true;
  });
  transpose(structure);
  return structure;
}

std::optional<std::vector<SamePeriodPattern>> same_period_patterns(const TuvexProblem& problem) {
  const auto periods = static_cast<std::int64_t>(problem.periods);
  if (periods == 0 || problem.residual_nodes.empty() || problem.solver_vars.empty()) {
    return std::nullopt;
  }
  ConeWalk walk(problem);
  for (const NodeIndex residual : problem.residual_nodes) walk.resolve(residual);
  // Whether a read is a same-period or a later one changes only where its
  // interval starts or ends and around its cap: period t reads
  // min(t − shift, cap), which is t for shift 0 up to the cap and for any
  // shift at the cap itself, and later than t only before the cap of a
  // negative (or constant) shift.
  std::vector<std::int64_t> breaks{0};
  const auto add_break = [&](std::int64_t t) {
    if (t > 0 && t < periods) breaks.push_back(t);
  };
  for (const NodeIndex residual : problem.residual_nodes) {
    if (walk.length(residual) != periods) return std::nullopt;
    for (const PeriodRead& read : walk.reads(residual)) {
      add_break(read.first);
      add_break(read.last + 1);
      if (read.cap != kNoCap) {
        add_break(read.cap);
        add_break(read.cap + 1);
      }
    }
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());

  std::vector<SamePeriodPattern> patterns;
  std::vector<std::int32_t> row;
  for (std::size_t k = 0; k < breaks.size(); ++k) {
    const std::int64_t t = breaks[k];
    SamePeriodPattern pattern;
    pattern.first = static_cast<std::uint64_t>(t);
    pattern.last =
        static_cast<std::uint64_t>(k + 1 < breaks.size() ? breaks[k + 1] - 1 : periods - 1);
    JacobianStructure& structure = pattern.structure;
    structure.row_count = problem.residual_nodes.size();
    structure.column_count = problem.solver_vars.size();
    structure.row_start.assign(structure.row_count + 1, 0);
    for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
      row.clear();
      for (const PeriodRead& read : walk.reads(problem.residual_nodes[r])) {
        if (t < read.first || t > read.last) continue;
        const std::int64_t s = read.period_read_at(t);
        if (s > t) return std::nullopt;
        if (s == t) row.push_back(static_cast<std::int32_t>(read.variable));
      }
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
      structure.column_of_entry.insert(structure.column_of_entry.end(), row.begin(), row.end());
      structure.row_of_entry.insert(structure.row_of_entry.end(), row.size(),
                                    static_cast<std::int32_t>(r));
      structure.row_start[r + 1] = structure.column_of_entry.size();
    }
    transpose(structure);
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

}  // namespace tuvex
