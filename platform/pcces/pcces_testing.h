// Test support: eTender files kept in testdata/ beside this header. published_budget.xml is a
// small budget written by hand in the shape the PCCES program gives its files (the MathML and
// schema-instance declarations, the schema location, the program's root attributes, three levels
// of pay items with a subtotal and the business tax, a cost breakdown and a resource list), so
// that every reader of ours is held to what arrives from outside rather than to what our own
// writer produces.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::pcces::testing {

// The bytes of a file under platform/pcces/, exactly as stored; empty when it cannot be read.
inline std::string Testdata(std::string_view relative) {
  std::ifstream in(std::string(VARNESTRA_SOURCE_DIR) + "/platform/pcces/" + std::string(relative),
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::string PublishedBudget() { return Testdata("testdata/published_budget.xml"); }

}  // namespace platform::pcces::testing
