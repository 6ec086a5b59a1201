// Texts of validation errors.
#include "type_system/error.hpp"

namespace tuvex {

std::string to_text(const ValidationError& error) {
  std::string text;
  text.reserve(error.node_name.size() + error.message.size() + 9);
  text += "Node '";
  text += error.node_name;
  text += "': ";
  text += error.message;
  return text;
}

}  // namespace tuvex
