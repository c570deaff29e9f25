// Test support for quote documents: fixtures from testdata/ and small edits of them by JSON
// pointer, so that each test case states only what it changes.
#pragma once

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "internal/varnestras/document/document.h"

namespace varnestras::document {
// It sits in FieldError's own namespace so that GoogleTest finds it by argument-dependent lookup
// and prints the three members when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const FieldError& e) {
  return out << "{" << e.Path << " " << e.Code << " \"" << e.Message << "\"}";
}
}  // namespace varnestras::document

namespace varnestras::documenttest {

// A file that cannot be opened gives an empty string, not an exception, so a misspelt name shows
// up later as a text that does not parse.
inline std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(VARNESTRA_SOURCE_DIR) + "/internal/varnestras/document/testdata/" +
                   std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// {pointer, JSON text}: replaces or adds the member (or element; "-" appends); an empty text
// removes it.
using Patch = std::pair<std::string, std::string>;

// One step of a JSON pointer. On an array the token must be a decimal index, since std::stoul
// throws on other text; an index past the end gives null, which both callers take as a missing
// value.
inline base::json::Value* Step(base::json::Value& v, const std::string& token) {
  if (v.is_array()) {
    std::size_t i = std::stoul(token);
    return i < v.elements().size() ? &v.elements()[i] : nullptr;
  }
  return v.Find(token);
}

// Patches apply in order, each to the result of those before it. A failure comes back as a "patch:
// ..." text, which is not JSON, so the test that uses it fails with the reason in view.
inline std::string Patched(const std::string& text, const std::vector<Patch>& patches) {
  auto root = base::json::Parse(text, {.max_bytes = 64 << 20});
  if (!root) return "patch: fixture does not parse";
  for (const auto& [pointer, value] : patches) {
    std::vector<std::string> tokens;
    // Starts behind the leading slash: "/nodes/0/note" splits into nodes, 0 and note. The pointer
    // must hold at least one token, because its last one is used below.
    std::size_t start = 1;
    while (start <= pointer.size()) {
      std::size_t end = pointer.find('/', start);
      if (end == std::string::npos) end = pointer.size();
      tokens.push_back(pointer.substr(start, end - start));
      start = end + 1;
    }
    base::json::Value* parent = &*root;
    // Stops one token short, so that the last one may name a member that does not exist yet.
    for (std::size_t i = 0; i + 1 < tokens.size() && parent != nullptr; ++i)
      parent = Step(*parent, tokens[i]);
    if (parent == nullptr) return "patch: no parent at " + pointer;
    const std::string& last = tokens.back();
    if (value.empty()) {
      if (parent->is_array()) {
        parent->elements().erase(parent->elements().begin() + std::stol(last));
      } else {
        auto& m = parent->members();
        // Removing a member that is absent changes nothing.
        std::erase_if(m, [&](const base::json::Member& x) { return x.key == last; });
      }
      continue;
    }
    auto v = base::json::Parse(value);
    if (!v) return "patch: value does not parse at " + pointer;
    if (parent->is_array()) {
      if (last == "-") {
        parent->Push(std::move(*v));
      } else {
        parent->elements()[std::stoul(last)] = std::move(*v);
      }
    } else {
      parent->Set(last, std::move(*v));
    }
  }
  // Leaves <, > and & unescaped, so that the escapes a test looks for come from the code under
  // test.
  return base::json::Write(*root, {.html_safe = false});
}

// The compact JSON text of the value at pointer, or "<missing>".
inline std::string At(const std::string& text, const std::string& pointer) {
  auto root = base::json::Parse(text, {.max_bytes = 64 << 20});
  if (!root) return "<not json>";
  base::json::Value* v = &*root;
  std::size_t start = 1;
  // An empty pointer skips the loop and gives the whole document.
  while (v != nullptr && start <= pointer.size()) {
    std::size_t end = pointer.find('/', start);
    if (end == std::string::npos) end = pointer.size();
    v = Step(*v, pointer.substr(start, end - start));
    start = end + 1;
  }
  return v == nullptr ? "<missing>" : base::json::Write(*v);
}

}  // namespace varnestras::documenttest
