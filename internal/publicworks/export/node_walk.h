// The one walk of the item tree that the sheets, the counts, the readiness check and the read-back
// share: depth first, a node before its children, in sheet order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/workbookexport/projection.h"

namespace publicworks::exports {

// Calls visit(node, depth) for every node, depth 0 at the top, until it answers false. The walk
// keeps its own stack, so that no tree can exhaust the thread's.
template <typename Visit>
void WalkPreOrder(std::span<const workbookexport::ProjectionNode> nodes, Visit&& visit) {
  struct Frame {
    std::span<const workbookexport::ProjectionNode> rest;
    std::int64_t depth;
  };
  std::vector<Frame> stack{{nodes, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.rest.empty()) {
      stack.pop_back();
      continue;
    }
    const workbookexport::ProjectionNode& node = top.rest.front();
    top.rest = top.rest.subspan(1);
    const std::int64_t depth = top.depth;
    if (!visit(node, depth)) return;
    if (!node.Children.empty()) stack.push_back({node.Children, depth + 1});
  }
}

}  // namespace publicworks::exports
