/*
 * Exercises the vector byte format on its own, then the index against a test database. The
 * VectorBytes and VectorIndex tests need no database, since their calls end before a statement is
 * sent. The IndexTest cases write through Put or Upsert, then look at the table directly with Rows
 * or through Load. An Error converts to true when something failed, so ASSERT_FALSE around a call
 * expects success.
 */
#include "internal/retrieval/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/database/test_database.h"

namespace retrieval {
namespace {

const Model kModel{"BAAI/bge-small-zh-v1.5", "7999e1d3", 512};
const std::string kTenant = "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21";
const std::string kOtherTenant = "unbound";
const auto kIndexedAt = base::timeutil::Time::FromUnixSeconds(1767225600);  // 2026-01-01

// The index only compares hashes for equality, so a repeated digit is enough to tell two source
// versions apart.
std::string Hash(char digit) { return "sha256:" + std::string(64, digit); }

// A unit vector along component axis, with a bit pattern that shows any byte-order slip.
std::vector<float> Unit(int axis) {
  std::vector<float> v(512, 0.0f);
  v[axis] = 0.6f;
  // 0.36 + 0.64 gives the squared length 1 that the vector check demands. The modulo lets axis 511
  // wrap round to component 0.
  v[(axis + 1) % 512] = 0.8f;
  return v;
}

Chunk ChunkOf(std::string citation, int index, const std::string& hash) {
  Chunk c;
  c.Key = {std::move(citation), index};
  c.Hash = hash;
  return c;
}

// Gives each test a database and an index on its pool. The expectations list or count all rows of
// the table, so it has to start out empty.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    index_ = NewPostgresIndex(db_->pool());
  }

  base::Error Put(const std::string& tenant, const Chunk& c, const std::vector<float>& v,
                  const Model& model = kModel) {
    return index_->Upsert(ctx_, tenant, {{c, v}}, model, kIndexedAt);
  }

  // Shows the rows of all tenants as sorted text, which makes leftovers and wrongly deleted rows
  // visible. Hash and vector are left out; Load is used to check those.
  std::vector<std::string> Rows() {
    auto rows = db_->pool().Query(
        ctx_,
        "SELECT tenant_key || ' ' || citation_id || ' ' || chunk_index || ' ' || "
        "embedding_model_revision FROM smart_varnestra_source_embeddings ORDER BY 1");
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.Get<std::string>(0));
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<vtest::TestDatabase> db_;
  // Declared after db_ and therefore destroyed before it, so the index gives up its pool while the
  // database object still exists.
  std::shared_ptr<PostgresIndex> index_;
};

// Negative zero and a tiny value are included because they expose a conversion that keeps values
// only roughly; neither moves the squared length noticeably. Component 5 occupies bytes 20 to 23,
// so its lowest byte is at 20 and its highest at 23.
TEST(VectorBytes, LittleEndianFloat32BitForBit) {
  std::vector<float> v = Unit(5);
  v[100] = -0.0f;
  v[200] = 1e-30f;
  auto bytes = EncodeVector(v, 512);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 2048u);
  // 0.6f is 0x3F19999A.
  EXPECT_EQ((*bytes)[20], 0x9A);
  EXPECT_EQ((*bytes)[23], 0x3F);
  auto back = DecodeVector(*bytes, 512);
  ASSERT_TRUE(back.has_value());
  // Compares bits, since == on floats would accept 0.0 in place of -0.0.
  EXPECT_EQ(std::memcmp(back->data(), v.data(), 2048), 0);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    int dimension;
    const base::Error* want;
  };
  // Bytes 400 to 403 are component 100; read lowest byte first they form 0x7FC0FFFF, a NaN. It
  // makes the sum of squares NaN, which the vector check refuses.
  std::vector<std::uint8_t> nan = *bytes;
  nan[400] = nan[401] = 0xff;
  nan[402] = 0xc0;
  nan[403] = 0x7f;
  std::vector<std::uint8_t> long_vector(*bytes);
  long_vector[20] = long_vector[21] = long_vector[22] = 0;  // 0.6 becomes ~0.5, |v|² ≈ 0.89
  const Case kCases[] = {
      {"dimension 0", *bytes, 0, &ErrEmbeddingDimension},
      {"short", std::vector<std::uint8_t>(bytes->begin(), bytes->end() - 4), 512,
       &ErrEmbeddingDimension},
      {"not a number", nan, 512, &ErrEmbeddingVector},
      {"not unit", long_vector, 512, &ErrEmbeddingVector},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeVector(c.bytes, c.dimension);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Message();
  }
  // This vector has the wrong size and the wrong length; the dimension error shows that the size
  // is checked first.
  auto bad = EncodeVector(std::vector<float>(511, 0.0f), 512);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrEmbeddingDimension));
}

TEST(VectorIndex, WithoutPoolOrWithBadInput) {
  PostgresIndex none;
  auto ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(none.DeleteStale(ctx, kTenant, {}, kModel), ErrEmbeddingIndex));
  EXPECT_TRUE(base::Is(none.Load(ctx, kTenant, {}, kModel).error(), ErrEmbeddingIndex));
  EXPECT_TRUE(base::Is(none.Upsert(ctx, kTenant, {}, kModel, kIndexedAt), ErrEmbeddingIndex));

  // Here a pool object is present, so the calls get past the pool check and stop at the input
  // check. The empty lists also show that validation comes before the shortcuts for empty input.
  PostgresIndex unopened{base::pg::Pool()};
  EXPECT_EQ(unopened.DeleteStale(ctx, "company:x", {}, kModel).Message(),
            "invalid retrieval input: tenant key");
  EXPECT_EQ(unopened.Load(ctx, kTenant, {}, {" ", "r", 512}).error().Message(),
            "invalid retrieval input: model");
  EXPECT_EQ(unopened.Upsert(ctx, kTenant, {}, {"m", "r", 0}, kIndexedAt).Message(),
            "invalid retrieval input: model");
}

// Writing item:a twice under one key must leave one row with the second hash and vector, hence two
// rows after three writes.
TEST_F(IndexTest, UpsertReplacesByKeyAndLoadKeepsOnlyCurrentHashes) {
  const Chunk first = ChunkOf("item:a", 0, Hash('1'));
  ASSERT_FALSE(Put(kTenant, first, Unit(1)));
  const Chunk changed = ChunkOf("item:a", 0, Hash('2'));
  ASSERT_FALSE(Put(kTenant, changed, Unit(2)));
  ASSERT_FALSE(Put(kTenant, ChunkOf("item:b", 0, Hash('3')), Unit(3)));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21 "
                                              "item:a 0 7999e1d3",
                                              "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21 "
                                              "item:b 0 7999e1d3"}));

  // item:a as now stored, item:b under another hash (its source changed), item:c never stored.
  auto loaded = index_->Load(
      ctx_, kTenant, {changed, ChunkOf("item:b", 0, Hash('4')), ChunkOf("item:c", 0, Hash('5'))},
      kModel);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 1u);
  // Exact comparison of floats works because storing and loading preserves every bit.
  EXPECT_EQ(loaded->at({"item:a", 0}), Unit(2));
  // Another tenant and another revision see nothing.
  EXPECT_TRUE(index_->Load(ctx_, kOtherTenant, {changed}, kModel)->empty());
  EXPECT_TRUE(index_->Load(ctx_, kTenant, {changed}, {kModel.ID, "other", 512})->empty());

  // One statement for a whole batch.
  std::vector<ChunkVector> batch;
  for (int i = 0; i < 64; ++i) batch.push_back({ChunkOf("item:d", i, Hash('6')), Unit(i)});
  ASSERT_FALSE(index_->Upsert(ctx_, kTenant, batch, kModel, kIndexedAt));
  // The 64 new rows join item:a and item:b.
  EXPECT_EQ(Rows().size(), 66u);
  EXPECT_FALSE(index_->Upsert(ctx_, kTenant, {}, kModel, kIndexedAt));
}

TEST_F(IndexTest, DamagedStoredVectorFailsTheLoad) {
  const Chunk c = ChunkOf("item:a", 0, Hash('1'));
  ASSERT_FALSE(Put(kTenant, c, Unit(1)));
  // 0.6/0.8 scaled to a squared length of 0.98: the right size, the wrong length.
  std::vector<float> damaged = Unit(1);
  // Scaling both components by the root of 0.98 gives 0.98 × (0.36 + 0.64) = 0.98, which is 0.02
  // away from 1 where the check allows 0.01.
  damaged[1] *= static_cast<float>(std::sqrt(0.98));
  damaged[2] *= static_cast<float>(std::sqrt(0.98));
  std::vector<std::uint8_t> bytes(2048);
  std::memcpy(bytes.data(), damaged.data(), 2048);
  // The damage is written by SQL because Upsert would refuse this vector. The table holds a single
  // row, so no WHERE is needed.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "UPDATE smart_varnestra_source_embeddings SET embedding_vector = $1",
                               base::pg::Param::Bytea(bytes)));
  auto loaded = index_->Load(ctx_, kTenant, {c}, kModel);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::Is(loaded.error(), ErrEmbeddingVector));
  // Once the source changes, the row is skipped.
  EXPECT_TRUE(index_->Load(ctx_, kTenant, {ChunkOf("item:a", 0, Hash('2'))}, kModel).has_value());
}

// Of five rows, the first call removes two: (item:a, 0) is not an active pair, and the row under
// the old revision belongs to another model. The other tenant's row has to survive both calls.
TEST_F(IndexTest, DeleteStaleKeepsTheActiveKeysOfTheModel) {
  const Model old_revision{kModel.ID, "old", 512};
  for (const auto& [tenant, citation, index, model] :
       std::vector<std::tuple<std::string, std::string, int, Model>>{
           {kTenant, "item:a", 0, kModel},
           {kTenant, "item:a", 1, kModel},
           {kTenant, "item:b", 0, kModel},
           {kTenant, "item:a", 0, old_revision},
           {kOtherTenant, "item:a", 0, kModel},
       }) {
    ASSERT_FALSE(Put(tenant, ChunkOf(citation, index, Hash('1')), Unit(index), model));
  }
  // (item:a, 1) and (item:b, 0) active, but not (item:a, 0) nor (item:b, 1): pairs, not columns.
  ASSERT_FALSE(index_->DeleteStale(ctx_, kTenant, {{"item:a", 1}, {"item:b", 0}}, kModel));
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21 item:a 1 7999e1d3",
                        "company:8f9a6b80-1648-4f67-9a16-2d28e69e1a21 item:b 0 7999e1d3",
                        "unbound item:a 0 7999e1d3"}));
  // Adds a row under another revision, so that the call with no active keys has to clear the
  // tenant across models.
  ASSERT_FALSE(Put(kTenant, ChunkOf("item:c", 0, Hash('1')), Unit(0), old_revision));
  ASSERT_FALSE(index_->DeleteStale(ctx_, kTenant, {}, kModel));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"unbound item:a 0 7999e1d3"}));
}

}  // namespace
}  // namespace retrieval
