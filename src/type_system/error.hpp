// Validation errors: one violation of unit or stock/flow consistency found by
// the type checker, and the text a user sees for it.
#pragma once

#include <cstdint>
#include <string>

#include "graph/node.hpp"

namespace tuvex {

// The category of a violation. It is not part of the error's text form.
enum class ValidationErrorKind : std::uint8_t { Temporal, Unit, Structural };

struct ValidationError {
  NodeIndex node_id = 0;
  std::string node_name;  // the node's name at the time of the check; "id:N" for a cycle
  std::string message;    // the complete message
  ValidationErrorKind kind = ValidationErrorKind::Unit;
};

// "Node '{node_name}': {message}".
std::string to_text(const ValidationError& error);

}  // namespace tuvex
