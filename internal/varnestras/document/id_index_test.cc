#include "internal/varnestras/document/id_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnestras::document {
namespace {

// Ids that differ in one byte only, far more of them than the index starts with room for, so
// that it grows many times while holding them.
TEST(IdIndex, KeepsEveryIdAcrossGrowth) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    std::string id = "00000000-0000-4000-8000-000000000000";
    id.replace(id.size() - 4, 4, std::to_string(1000 + i % 9000).substr(0, 4));
    id[i % 20] = static_cast<char>('a' + i / 1000);
    ids.push_back(id);
  }
  IdIndex<int> index;
  int fresh = 0;
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) fresh += index.Insert(ids[i], i).second;
  EXPECT_EQ(fresh, 5000);
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
    const int* v = index.Find(ids[i]);
    ASSERT_NE(v, nullptr) << ids[i];
    EXPECT_EQ(*v, i);
    EXPECT_FALSE(index.Insert(ids[i], -1).second);
    EXPECT_EQ(*index.Find(ids[i]), i);
  }
  // In order, out of order, and missing, as a list of rows may come.
  std::size_t last = static_cast<std::size_t>(-1);
  for (int i : {0, 1, 2, 4, 3, 4999, 0, 17, 18}) {
    const int* v = index.FindNext(ids[i], last);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, i);
    EXPECT_EQ(last, static_cast<std::size_t>(i));
  }
  EXPECT_EQ(index.FindNext("missing", last), nullptr);
  EXPECT_FALSE(index.Contains("00000000-0000-4000-8000-00000000000"));
  EXPECT_FALSE(index.Contains(""));
  EXPECT_TRUE(IdIndex<>(0).Insert("").second);
}

}  // namespace
}  // namespace varnestras::document
