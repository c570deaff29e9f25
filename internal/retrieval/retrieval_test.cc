/*
 * Tests the construction of a retriever: which settings New refuses, with the exact message, and
 * which sizes it fills in or keeps. Both tests start from the options of Valid and alter what they
 * examine. No selection is run, so the embedder is a stub and the index is built on a
 * default-constructed pool.
 */
#include "internal/retrieval/retrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace retrieval {
namespace {

// Reports success with no vectors. That is enough here because New stores the embedder without
// calling it; a hybrid selection would fail on the empty answer.
class FakeEmbedder : public platform::embedding::Client {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      platform::embedding::Mode,
                                                      const std::vector<std::string>&) override {
    return std::vector<std::vector<float>>{};
  }
  base::Error Close() override { return {}; }
};

// Leaves dimension, chunk_size and clock unset, which lets the same options serve as the input for
// the defaults test.
Options Valid() {
  return Options{.model_id = "BAAI/bge-small-zh-v1.5",
                 .model_revision = "7999e1d3",
                 .job_id = "8f9a6b80-1648-4f67-9a16-2d28e69e1a21"};
}

TEST(New, RefusesIncompleteSettings) {
  struct Case {
    std::string name;
    std::function<void(Options&, std::shared_ptr<platform::embedding::Client>&)> change;
    std::string error;
  };
  const Case kCases[] = {
      {"embedder", [](Options&, auto& e) { e = nullptr; },
       "invalid retrieval input: missing embedder"},
      {"job id", [](Options& o, auto&) { o.job_id = "job-1"; }, "invalid retrieval input: job id"},
      {"empty job id", [](Options& o, auto&) { o.job_id = ""; }, "invalid retrieval input: job id"},
      {"model", [](Options& o, auto&) { o.model_id = ""; },
       "invalid retrieval input: missing embedding model"},
      {"revision", [](Options& o, auto&) { o.model_revision = ""; },
       "invalid retrieval input: missing embedding model"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Options and embedder are made afresh for each row, so one row's change cannot cause the
    // refusal seen in another.
    Options options = Valid();
    std::shared_ptr<platform::embedding::Client> embedder = std::make_shared<FakeEmbedder>();
    c.change(options, embedder);
    auto got = New(NewPostgresIndex(base::pg::Pool()), embedder, options);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput));
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(New, ZeroSizesTakeTheDefaults) {
  auto got = New(NewPostgresIndex(base::pg::Pool()), std::make_shared<FakeEmbedder>(), Valid());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->options().dimension, 512);
  EXPECT_EQ((*got)->options().chunk_size, 1800);

  // Positive sizes differing from the defaults show that New replaces only values of 0 or below.
  Options sized = Valid();
  sized.dimension = 384;
  sized.chunk_size = 900;
  auto kept = New(NewPostgresIndex(base::pg::Pool()), std::make_shared<FakeEmbedder>(), sized);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->options().dimension, 384);
  EXPECT_EQ((*kept)->options().chunk_size, 900);
}

}  // namespace
}  // namespace retrieval
