/*
 * Error values are immutable shared nodes, each holding a message, the cause nodes it wraps and an
 * optional typed payload. Wrapping links nodes into a graph, Is and FindPayload search that graph
 * depth first with an explicit stack, and Join merges a list into one error with a line per
 * message.
 */
#include "internal/base/error.hpp"

namespace qor {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, {}, nullptr})) {}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes.reserve(causes.size());
  // Only the cause nodes are kept, so each cause's identity survives the wrapping and Is can still
  // find it.
  for (auto& c : causes) node->causes.push_back(std::move(c.node_));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::Is(const Error& target) const {
  // Iterative walk: error chains can be long, and must never blow the stack.
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

const void* Error::FindPayload(const std::type_info& type) const {
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload_type && *n->payload_type == type) return n->payload.get();
    // Causes are pushed in reverse so the first cause is popped first, which makes As return the
    // payload found earliest in cause order.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

Error Join(const std::vector<Error>& errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Message();
  }
  return Error::Wrapping(std::move(text), errors);
}

}  // namespace qor
