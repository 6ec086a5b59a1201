// The audit trace: walking a node's dependencies and writing the report.
#include "display/trace.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "computation/error.hpp"
#include "display/number_format.hpp"
#include "graph/operations.hpp"

namespace tuvex {

namespace {

constexpr std::string_view kTee = "|--";
constexpr std::string_view kCorner = "`--";
constexpr std::string_view kNotComputed = "[Error/Not Computed]";
constexpr std::string_view kNoValue = "[N/A]";

// How a node hangs below its formula: the connector written before its line,
// and the piece that stands in the connector's place on its inputs' lines.
struct Branch {
  std::string_view connector;
  std::string_view continuation;
};
constexpr Branch kTarget{"", ""};
constexpr Branch kInnerInput{kTee, "|  "};
constexpr Branch kLastInput{kCorner, "   "};

// The state of one report.
//
// The tree is written in the order of a depth-first recursion over the
// parent lists, but with an explicit stack of formulas whose inputs are still
// being written, so a chain of any depth cannot overflow the C stack.
//
// Line prefixes are kept in one string, `prefix_`. A node's inputs are
// prefixed by the node's own prefix with the corner turned into three spaces
// and the tee into "|  ". Every prefix is a run of three-character pieces, of
// which only the last can be a connector (the ones before it were already
// turned into continuations one level up), so that rewrite only ever changes
// the last piece: the inputs' prefix is the parent's input prefix plus one
// continuation, appended in place instead of rebuilt from scratch.
class Tracer {
 public:
  Tracer(const ComputationGraph& graph, const Ledger& ledger,
         std::span<const Constraint> constraints, const std::function<bool()>* interrupt)
      : graph_(graph),
        ledger_(ledger),
        constraints_(constraints),
        interrupt_(interrupt),
        constraint_variables_(constraints.size()) {}

  // The report, or nothing when the interrupt check asked to stop.
  std::optional<std::string> run(NodeIndex target);

 private:
  // A formula whose inputs are being written.
  struct Expansion {
    const ParentList* parents;
    std::size_t next_parent;
    std::size_t level;
    std::size_t input_prefix_length;  // of `prefix_`, without the connector
  };

  // Writes the lines of one node, assuming `prefix_` holds the prefix of its
  // formula's inputs (empty for the target). A formula with inputs is pushed
  // onto `expansions_` for the main loop to continue with.
  void trace_node(NodeIndex id, std::size_t level, Branch branch);

  void write_line_start(std::string_view connector);
  void write_label(NodeIndex id, std::size_t level);
  void write_missing_input(NodeIndex id, std::size_t level, Branch branch);
  void write_formula_expression(const Formula& formula);
  void write_constraints(NodeIndex variable);
  void write_convergence();

  void format_values(const Series& series);
  void format_node_value(NodeIndex id);
  void format_parent_summary(NodeIndex id);

  bool determines(std::size_t constraint, NodeIndex variable);

  const ComputationGraph& graph_;
  const Ledger& ledger_;
  std::span<const Constraint> constraints_;
  const std::function<bool()>* interrupt_;  // may be null

  std::string output_;
  std::string prefix_;
  std::vector<Expansion> expansions_;
  std::unordered_map<NodeIndex, std::size_t> visited_;  // node -> level first written at
  bool convergence_shown_ = false;
  // Per constraint, the solver variables among its residual and the
  // residual's ancestors, sorted; found on first need. Only variables are
  // ever looked up, and keeping just them keeps the memory small however
  // large the residuals' ancestries are.
  std::vector<std::optional<std::vector<NodeIndex>>> constraint_variables_;
};

std::optional<std::string> Tracer::run(NodeIndex target) {
  const Node* node = graph_.node(target);
  if (!node) {
    output_ = "Error: Could not find target node with ID " + node_index_text(target) + ".\n";
    return std::move(output_);
  }
  output_ += "AUDIT TRACE for node '";
  output_ += metadata_of(*node).name;
  output_ += "':\n";
  output_.append(50, '-');
  output_ += '\n';

  trace_node(target, 1, kTarget);
  // Asking costs little next to a line of the report, but not nothing.
  constexpr std::size_t kLinesBetweenChecks = 1024;
  std::size_t until_check = kLinesBetweenChecks;
  while (!expansions_.empty()) {
    if (interrupt_ && *interrupt_ && --until_check == 0) {
      until_check = kLinesBetweenChecks;
      if ((*interrupt_)()) return std::nullopt;
    }
    Expansion& formula = expansions_.back();
    if (formula.next_parent == formula.parents->size()) {
      expansions_.pop_back();
      continue;
    }
    const std::size_t position = formula.next_parent++;
    const bool last = position + 1 == formula.parents->size();
    const NodeIndex parent = (*formula.parents)[position];
    const std::size_t level = formula.level + 1;
    prefix_.resize(formula.input_prefix_length);
    trace_node(parent, level, last ? kLastInput : kInnerInput);  // may push: `formula` dangles
  }
  return std::move(output_);
}

void Tracer::trace_node(NodeIndex id, std::size_t level, Branch branch) {
  const Node* node = graph_.node(id);
  if (!node) {
    write_missing_input(id, level, branch);
    return;
  }

  if (const auto seen = visited_.find(id); seen != visited_.end()) {
    write_line_start(branch.connector);
    output_ += "-> (Ref to L";
    output_ += std::to_string(seen->second);
    output_ += ")\n";
    return;
  }
  visited_.emplace(id, level);

  write_line_start(branch.connector);
  write_label(id, level);
  if (is_constant(*node)) {
    output_ += " -> Var(";
    if (const Series* stored = graph_.constant_series(id)) {
      format_values(*stored);
    } else {
      output_ += kNoValue;
    }
    output_ += ")\n";
    return;
  }

  prefix_ += branch.continuation;  // from here on: the prefix of this node's inputs
  if (const Formula* formula = as_formula(*node)) {
    output_ += " = ";
    write_formula_expression(*formula);
    output_ += '\n';
    if (!formula->parents.empty()) {
      expansions_.push_back(Expansion{&formula->parents, 0, level, prefix_.size()});
    }
    return;
  }

  const auto& variable = std::get<SolverVariable>(*node);
  output_ += variable.temporal_recursion ? " [SOLVED VIA TEMPORAL RECURSION]\n"
                                         : " [SOLVED VIA SIMULTANEOUS EQUATION]\n";
  write_constraints(id);
  if (!convergence_shown_) {
    convergence_shown_ = true;
    const auto& history = ledger_.iteration_history();
    if (history && !history->empty()) write_convergence();
  }
}

void Tracer::write_line_start(std::string_view connector) {
  output_ += prefix_;
  output_ += connector;
}

void Tracer::write_label(NodeIndex id, std::size_t level) {
  output_ += "[L";
  output_ += std::to_string(level);
  output_ += "] ";
  output_ += metadata_of(*graph_.node(id)).name;
  format_node_value(id);
}

// A formula's parent list naming no node cannot come from the graph-building
// API (it refuses such parents), but a report must never fail. Such an input
// is written as a leaf that says so, with the id in place of the name:
//   [L3] NodeIndex(7)[Error/Not Computed] -> (No such node)
// It is not recorded as visited: there is nothing to refer back to, and every
// path to it is written the same way.
void Tracer::write_missing_input(NodeIndex id, std::size_t level, Branch branch) {
  write_line_start(branch.connector);
  output_ += "[L";
  output_ += std::to_string(level);
  output_ += "] ";
  format_parent_summary(id);
  output_ += " -> (No such node)\n";
}

// In the operation's trace form: "A + B", "max(A, B)", or the symbol alone
// (also for a formula whose parent count does not fit its operation).
void Tracer::write_formula_expression(const Formula& formula) {
  const OperationInfo& info = operation_info(formula.op.kind);
  if (info.trace_form == TraceForm::Symbol || formula.parents.size() != info.arity) {
    output_ += info.trace_symbol;
    return;
  }
  if (info.trace_form == TraceForm::Infix && info.arity == 2) {
    format_parent_summary(formula.parents[0]);
    output_ += ' ';
    output_ += info.trace_symbol;
    output_ += ' ';
    format_parent_summary(formula.parents[1]);
    return;
  }
  output_ += info.trace_symbol;
  output_ += '(';
  for (std::size_t i = 0; i < formula.parents.size(); ++i) {
    if (i > 0) output_ += ", ";
    format_parent_summary(formula.parents[i]);
  }
  output_ += ')';
}

void Tracer::write_constraints(NodeIndex variable) {
  output_ += prefix_;
  output_ += "|\n";
  output_ += prefix_;
  output_ += kCorner;
  output_ += " Determined by solving constraints:\n";

  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < constraints_.size(); ++i) {
    if (determines(i, variable)) selected.push_back(i);
  }
  for (std::size_t k = 0; k < selected.size(); ++k) {
    output_ += prefix_;
    output_ += "   |";
    output_ += k + 1 == selected.size() ? "|  `--" : "|  |--";
    output_ += ' ';
    output_ += constraints_[selected[k]].name;
    output_ += '\n';
  }
}

// One line of the convergence table: a 9-wide column, then three 11-wide
// ones with a space before the second and the third.
void append_table_row(std::string& output, std::string_view prefix, std::string_view iter,
                      std::string_view obj_val, std::string_view inf_pr, std::string_view inf_du) {
  output += prefix;
  append_right_aligned(output, iter, 9);
  append_right_aligned(output, obj_val, 11);
  output += ' ';
  append_right_aligned(output, inf_pr, 11);
  output += ' ';
  append_right_aligned(output, inf_du, 11);
  output += '\n';
}

void Tracer::write_convergence() {
  const std::string table_prefix = prefix_ + "   | ";
  output_ += table_prefix;
  output_ += "   | --- IPOPT Convergence ---\n";
  append_table_row(output_, table_prefix, "iter", "obj_val", "inf_pr", "inf_du");
  for (const SolverIteration& record : *ledger_.iteration_history()) {
    append_table_row(output_, table_prefix, std::to_string(record.iter),
                     format_scientific4(record.obj_val), format_scientific4(record.inf_pr),
                     format_scientific4(record.inf_du));
  }
}

void Tracer::format_values(const Series& series) {
  if (series.empty()) {
    output_ += kNoValue;
    return;
  }
  output_ += '[';
  output_ += format_fixed3(series[0]);
  output_ += series.size() == 1 ? "]" : ", ...]";
}

void Tracer::format_node_value(NodeIndex id) {
  const NodeResult* result = graph_.contains(id) ? ledger_.find(id) : nullptr;
  if (const Series* series = result ? as_series(*result) : nullptr) {
    format_values(*series);
  } else {
    output_ += kNotComputed;
  }
}

void Tracer::format_parent_summary(NodeIndex id) {
  if (const Node* node = graph_.node(id)) {
    output_ += metadata_of(*node).name;
  } else {
    output_ += node_index_text(id);
  }
  format_node_value(id);
}

bool Tracer::determines(std::size_t constraint, NodeIndex variable) {
  std::optional<std::vector<NodeIndex>>& variables = constraint_variables_[constraint];
  if (!variables) {
    variables.emplace();
    // A residual that names no node determines nothing (and upstream_from
    // needs existing start nodes).
    const NodeIndex residual = constraints_[constraint].residual;
    if (graph_.contains(residual)) {
      for (const NodeIndex id : graph_.upstream_from({&residual, 1})) {
        if (is_solver_variable(*graph_.node(id))) variables->push_back(id);
      }
      std::sort(variables->begin(), variables->end());
    }
  }
  return std::binary_search(variables->begin(), variables->end(), variable);
}

}  // namespace

std::string format_trace(const ComputationGraph& graph, const Ledger& ledger, NodeIndex node_id,
                         std::span<const Constraint> constraints) {
  return *Tracer(graph, ledger, constraints, nullptr).run(node_id);
}

std::optional<std::string> format_trace(const ComputationGraph& graph, const Ledger& ledger,
                                        NodeIndex node_id, std::span<const Constraint> constraints,
                                        const std::function<bool()>& interrupt) {
  return Tracer(graph, ledger, constraints, &interrupt).run(node_id);
}

}  // namespace tuvex
