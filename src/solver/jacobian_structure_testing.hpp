// The Jacobian structure with a lower entry limit, for tests only: a limit
// of 2^31 entries cannot be reached by a model a test can build.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "solver/jacobian_structure.hpp"

namespace tuvex::jacobian_structure_testing {

// compute_jacobian_structure() refusing more than `entry_limit` entries,
// with the limit named in the message in place of Ipopt's.
std::expected<JacobianStructure, std::string> compute_with_entry_limit(const TuvexProblem& problem,
                                                                       std::size_t entry_limit);

}  // namespace tuvex::jacobian_structure_testing
