/*
 * Runs a table of base, reference and expected target through ResolveUri and compares the text
 * exactly, so a stray or lost delimiter shows up as well as a wrong path.
 */
#include "base/jsonschema/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace base::jsonschema {
namespace {

// The rows that climb too far pin down what happens at the root. For "../../../g" the merged path
// is "/b/c/../../../g": the first two steps remove "/c" and "/b", the third finds nothing to
// remove, and "/g" is left.
TEST(ResolveUri, FollowsRfc3986) {
  // The normal and abnormal examples of RFC 3986 section 5.4, plus the cases schemas use.
  constexpr const char* kBase = "http://a/b/c/d;p?q";
  struct Case {
    const char* base;
    const char* reference;
    const char* want;
  } const kCases[] = {
      {kBase, "g:h", "g:h"},
      {kBase, "g", "http://a/b/c/g"},
      {kBase, "./g", "http://a/b/c/g"},
      {kBase, "g/", "http://a/b/c/g/"},
      {kBase, "/g", "http://a/g"},
      {kBase, "//g", "http://g"},
      {kBase, "?y", "http://a/b/c/d;p?y"},
      {kBase, "g?y", "http://a/b/c/g?y"},
      {kBase, "#s", "http://a/b/c/d;p?q#s"},
      {kBase, "g#s", "http://a/b/c/g#s"},
      {kBase, "", "http://a/b/c/d;p?q"},
      {kBase, ".", "http://a/b/c/"},
      {kBase, "..", "http://a/b/"},
      {kBase, "../g", "http://a/b/g"},
      {kBase, "../..", "http://a/"},
      {kBase, "../../g", "http://a/g"},
      {kBase, "../../../g", "http://a/g"},
      {kBase, "/./g", "http://a/g"},
      {kBase, "/../g", "http://a/g"},
      {kBase, "g.", "http://a/b/c/g."},
      {kBase, "..g", "http://a/b/c/..g"},
      {kBase, "./../g", "http://a/b/g"},
      {kBase, "g/./h", "http://a/b/c/g/h"},
      {kBase, "g/../h", "http://a/b/c/h"},
      {"http://example.com", "schema.json", "http://example.com/schema.json"},
      {"http://example.com/root.json", "#/$defs/a", "http://example.com/root.json#/$defs/a"},
      {"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed", "#/$defs/bar",
       "urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed#/$defs/bar"},
      {"", "#/$defs/a", "#/$defs/a"},
      {"", "node", "node"},
  };
  for (const auto& c : kCases) {
    // Names the failing row. The std::string has to come first, because two C strings cannot be
    // added.
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    EXPECT_EQ(ResolveUri(c.base, c.reference), c.want);
  }
}

}  // namespace
}  // namespace base::jsonschema
