// Node texts (temporal types, operation names) and access to any node's metadata.
#include "graph/node.hpp"

#include "graph/operations.hpp"

namespace tuvex {

std::string_view to_text(TemporalType type) {
  return type == TemporalType::Stock ? "Stock" : "Flow";
}

std::string_view operation_name(OperationKind kind) { return operation_info(kind).name; }

const NodeMetadata& metadata_of(const Node& node) {
  return std::visit([](const auto& n) -> const NodeMetadata& { return n.metadata; }, node);
}

NodeMetadata& metadata_of(Node& node) {
  return std::visit([](auto& n) -> NodeMetadata& { return n.metadata; }, node);
}

}  // namespace tuvex
