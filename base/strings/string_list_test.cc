/*
 * Checks that StringList gives back the elements it was fed, although it keeps them joined in one
 * buffer. The tests cover the boundaries between elements, equality, and use of the iterator with
 * standard algorithms.
 */
#include "base/strings/string_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace base::strings {
namespace {

// Copies the views into owned strings, so that the list can be compared with a plain vector. It
// reads through the iterators, while the first test also reads by index.
std::vector<std::string> Elements(const StringList& list) {
  std::vector<std::string> out;
  for (std::string_view s : list) out.emplace_back(s);
  return out;
}

TEST(StringList, KeepsEachElementWhole) {
  // Empty elements among others, at either end, and one long enough to move the buffer.
  const std::vector<std::string> items = {"", "a", "", std::string(100, 'x'), "bc", ""};
  StringList list;
  for (const std::string& s : items) list.push_back(s);
  ASSERT_EQ(list.size(), items.size());
  EXPECT_EQ(Elements(list), items);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(list[i], items[i]) << i;
  EXPECT_EQ(list.front(), "");
  EXPECT_EQ(list[3].size(), 100u);
  // Only the text counts, with nothing for separators: 0 + 1 + 0 + 100 + 2 + 0.
  EXPECT_EQ(list.text_size(), 103u);
  EXPECT_EQ(StringList::From(items), list);
}

TEST(StringList, ElementsNotTheirConcatenationMakeEquality) {
  EXPECT_EQ((StringList{"ab", "c"}), (StringList{"ab", "c"}));
  // Both buffers hold "abc", but the ends are 2 and 3 against 1 and 3.
  EXPECT_NE((StringList{"ab", "c"}), (StringList{"a", "bc"}));
  // The empty element adds no text, only a second end of 1, and that alone makes the lists differ.
  EXPECT_NE((StringList{"a"}), (StringList{"a", ""}));
  EXPECT_EQ(StringList{}, StringList{});
}

TEST(StringList, IteratesAsARandomAccessRange) {
  const StringList list = {"c", "a", "b"};
  EXPECT_EQ(list.end() - list.begin(), 3);
  EXPECT_EQ(*(list.begin() + 2), "b");
  EXPECT_EQ(list.begin()[1], "a");
  EXPECT_NE(std::find(list.begin(), list.end(), "b"), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), "d"), list.end());
  // The iterator yields views by value and cannot be assigned through, so sorting needs a copy.
  std::vector<std::string> sorted(list.begin(), list.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace base::strings
