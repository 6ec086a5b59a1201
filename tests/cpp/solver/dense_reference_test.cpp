// Ipopt ends alike whether it is told of the declared entries only or of
// the dense m·n Jacobian the definition computes entry by entry: the same
// status and the same output on standard error, including where residuals
// are not finite and undeclared entries would have been NaN.
#include "solver/jacobian_declaration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solver/callback_guard.hpp"
#include "solver/jacobian.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// Ipopt's eval_jac_g over the dense row-major declaration, with the values
// of the entry-by-entry definition.
IpoptBool dense_jacobian(IpoptIndex n, IpoptNumber* x, IpoptBool, IpoptIndex m, IpoptIndex,
                         IpoptIndex* rows, IpoptIndex* columns, IpoptNumber* values,
                         IpoptUserData user_data) {
  return IpoptBool(run_guarded([&]() -> std::expected<void, std::string> {
    if (n == 0 || m == 0) return {};
    TuvexProblem& problem = *static_cast<TuvexProblem*>(user_data);
    const auto count = static_cast<std::size_t>(n), row_count = static_cast<std::size_t>(m);
    if (!values) {
      for (std::size_t k = 0; k < row_count * count; ++k) {
        rows[k] = static_cast<IpoptIndex>(k / count);
        columns[k] = static_cast<IpoptIndex>(k % count);
      }
      return {};
    }
    const JacobianStructure& structure = (*jacobian_layout(problem))->structure;
    std::vector<char> declared(row_count * count, 0);
    for (std::size_t k = 0; k < structure.entry_count(); ++k) {
      declared[static_cast<std::size_t>(structure.row_of_entry[k]) * count +
               static_cast<std::size_t>(structure.column_of_entry[k])] = 1;
    }
    const std::span<const double> point(x, count);
    const std::vector<double> magnitudes = reference_column_magnitudes(
        problem, point,
        [&](std::size_t row, std::size_t col) { return declared[row * count + col]; });
    return reference_jacobian_values(problem, point, std::span<double>(values, row_count * count),
                                     magnitudes);
  }));
}

struct Ending {
  std::string status;  // the failure's text, or the solved values
  std::string err;
};

Ending run(const Model& model, bool dense) {
  TuvexProblem problem = problem_for(model);
  const std::size_t n = problem.solver_vars.size() * problem.periods;
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  std::optional<JacobianDeclaration> declaration;
  if (dense) declaration = JacobianDeclaration{static_cast<IpoptIndex>(n * m), dense_jacobian};
  testing::internal::CaptureStderr();
  const auto solved = solve_declaring(std::move(problem), declaration);
  Ending ending{solved ? "solved" : failure_text(solved.error()),
                testing::internal::GetCapturedStderr()};
  return ending;
}

struct EndingCase {
  const char* name;
  void (*build)(Model&);
};

class SparseAndDenseDeclarations : public ::testing::TestWithParam<EndingCase> {};

TEST_P(SparseAndDenseDeclarations, EndWithTheSameStatusAndOutput) {
  Model model;
  GetParam().build(model);
  const Ending sparse = run(model, false);
  const Ending dense = run(model, true);
  EXPECT_EQ(sparse.status, dense.status);
  EXPECT_EQ(sparse.err, dense.err);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseAndDenseDeclarations,
    ::testing::Values(EndingCase{"healthy",
                                 [](Model& m) {
                                   const NodeIndex x = variable(m.graph), y = variable(m.graph);
                                   m.must_equal(x, constant(m.graph, {1, 2, 3}));
                                   m.must_equal(
                                       formula(m.graph, OperationKind::Add, x,
                                               previous(m.graph, y, 1, constant(m.graph, {4}))),
                                       constant(m.graph, {5}));
                                 }},
                      EndingCase{"nan_in_one_period",
                                 [](Model& m) {
                                   m.must_equal(variable(m.graph), constant(m.graph, {kNaN, 1, 2}));
                                 }},
                      EndingCase{"infinite_in_one_period",
                                 [](Model& m) {
                                   m.must_equal(variable(m.graph), constant(m.graph, {1, kInf}));
                                 }},
                      // y enters only period 1 of the second residual, whose period 0 is
                      // NaN: its undeclared entries there would have been NaN.
                      EndingCase{"nan_where_a_variable_is_not_read",
                                 [](Model& m) {
                                   const NodeIndex x = variable(m.graph), y = variable(m.graph);
                                   m.must_equal(x, constant(m.graph, {1, 2}));
                                   const NodeIndex late =
                                       previous(m.graph, y, 1, constant(m.graph, {kNaN}));
                                   m.must_equal(late, constant(m.graph, {0, 3}));
                                 }},
                      EndingCase{"failing_residual",
                                 [](Model& m) {
                                   const NodeIndex x = variable(m.graph);
                                   const NodeIndex gap =
                                       formula(m.graph, OperationKind::Subtract, x, x);
                                   m.must_equal(formula(m.graph, OperationKind::Divide, x, gap), x);
                                 }},
                      EndingCase{"generated_with_a_nan_residual",
                                 [](Model& m) { m = generated_model(3, 4, 3, 5); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvex
