/*
 * Exercises the table digests on test databases, and their comparison on maps built by hand. Some
 * tests fill a database and hold a fingerprint against a second table, a later fingerprint or a
 * digest framed here. The reader tests that expect success take a plain fingerprint first and
 * then, in the same open transaction, read the tables again through sessions that import its
 * snapshot, so both maps must be equal. That transaction has to outlive the readers' import, since
 * an exported snapshot is gone once its transaction ends.
 */
#include "platform/schema/platformdb/fingerprint.h"

#include <gtest/gtest.h>

#include "base/crypto/sha2.h"
#include "base/pg/pool.h"
#include "tests/database/test_database.h"

namespace platform::schema::platformdb {
namespace {

const base::Context kFpCtx = base::Context::Background();

// One statement per call: parameterised statements go one at a time.
::testing::AssertionResult ExecEach(base::pg::Pool& pool, std::initializer_list<const char*> sqls) {
  for (const char* sql : sqls) {
    auto done = pool.Exec(kFpCtx, sql);
    // Stops at the first statement that fails, so later ones never run on a half-built schema.
    if (!done) return ::testing::AssertionFailure() << sql << ": " << done.error().Message();
  }
  return ::testing::AssertionSuccess();
}

// Opens a transaction of its own on each call, so a second call sees what was committed since the
// first.
base::Result<Fingerprint> Take(
    base::pg::Pool& pool, base::pg::Isolation isolation = base::pg::Isolation::kRepeatableRead) {
  auto tx = pool.Begin(kFpCtx, {isolation, true});
  if (!tx) return base::Fail(tx.error());
  auto fp = BusinessFingerprint(kFpCtx, *tx);
  (void)tx->Rollback(kFpCtx);
  return fp;
}

TEST(BusinessFingerprintTest, RefusesAReadCommittedTransaction) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  auto fp = Take(db->pool(), base::pg::Isolation::kReadCommitted);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().Message(),
            "business fingerprint requires repeatable-read snapshot, got \"read committed\"");
  auto serializable = Take(db->pool(), base::pg::Isolation::kSerializable);
  EXPECT_TRUE(serializable) << serializable.error().Message();
}

TEST(BusinessFingerprintTest, IgnoresRowOrderColumnOrderAndTheGatewayCredential) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  auto& pool = db->pool();
  // a.t and b.t hold the same three rows with both columns and rows in reverse order. Jsonb puts
  // object keys in an order of its own, so column order drops out, and sorting the row texts
  // removes the physical order.
  ASSERT_TRUE(ExecEach(
      pool, {"CREATE SCHEMA a", "CREATE SCHEMA b", "CREATE TABLE a.t (x int, y text)",
             "CREATE TABLE b.t (y text, x int)",
             "INSERT INTO a.t VALUES (1, 'one'), (2, 'two'), (3, NULL)",
             "INSERT INTO b.t VALUES (NULL, 3), ('two', 2), ('one', 1)",
             "CREATE TABLE public.empty (x int)",
             "CREATE TABLE public.goose_db_version (version_id bigint, is_applied bool)",
             "INSERT INTO public.goose_db_version VALUES (1, true)",
             "CREATE TABLE public.\"odd\"\"name\" (x int)", "CREATE VIEW public.v AS SELECT 1 AS x",
             "CREATE TABLE public.b2b_gateway_state (singleton bool, stage text, credential text)",
             "INSERT INTO public.b2b_gateway_state VALUES (true, 'ACTIVE', 'c1')"}));
  auto first = Take(pool);
  ASSERT_TRUE(first) << first.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, _] : *first) names.push_back(name);
  // The view and public.goose_db_version must be missing, the empty table must be there, and the
  // quote inside odd"name comes back doubled.
  EXPECT_EQ(names,
            (std::vector<std::string>{R"("a"."t")", R"("b"."t")", R"("public"."b2b_gateway_state")",
                                      R"("public"."empty")", R"("public"."odd""name")"}));
  EXPECT_EQ(first->at(R"("a"."t")"), first->at(R"("b"."t")"));
  EXPECT_EQ(first->at(R"("a"."t")").Count, 3);
  // A table without rows still has an entry: count 0 and the digest of no input, since there is no
  // row to frame.
  EXPECT_EQ(first->at(R"("public"."empty")"), (TableFingerprint{0, base::crypto::Sha256Hex("")}));

  ASSERT_TRUE(pool.Exec(kFpCtx, "UPDATE public.b2b_gateway_state SET credential = 'c2'"));
  auto after_credential = Take(pool);
  ASSERT_TRUE(after_credential);
  EXPECT_EQ(*after_credential, *first);

  // Another column of the same row does change the digest: only the credential is left out, not
  // the row or the table.
  ASSERT_TRUE(pool.Exec(kFpCtx, "UPDATE public.b2b_gateway_state SET stage = 'PENDING'"));
  auto after_stage = Take(pool);
  ASSERT_TRUE(after_stage);
  EXPECT_NE(after_stage->at(R"("public"."b2b_gateway_state")"),
            first->at(R"("public"."b2b_gateway_state")"));
}

TEST(BusinessFingerprintTest, DigestFramesEachRowWithItsLength) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  ASSERT_TRUE(ExecEach(db->pool(), {"CREATE TABLE t (x int)", "INSERT INTO t VALUES (2), (10)"}));
  auto fp = Take(db->pool());
  ASSERT_TRUE(fp) << fp.error().Message();
  // Rows {"x": 10} and {"x": 2}, sorted byte-wise, each after its 8-byte big-endian length.
  std::string framed;
  // As bytes, '1' sorts before '2', so the row with 10 comes first, though 2 is the smaller
  // number. The texts are 9 and 8 bytes long, which makes 8 + 9 + 8 + 8 = 33 bytes to digest.
  for (std::string row : {R"({"x": 10})", R"({"x": 2})"}) {
    // Seven zero bytes and one size byte equal the 8-byte big-endian length only for rows shorter
    // than 256 bytes; a longer test row would need the full encoding here.
    framed += std::string(7, '\0') + static_cast<char>(row.size()) + row;
  }
  EXPECT_EQ(fp->at(R"("public"."t")"), (TableFingerprint{2, base::crypto::Sha256Hex(framed)}));
}

TEST(BusinessFingerprintTest, MigratedDatabaseCountsThePlatformMigrationTable) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  auto fp = Take(db->pool());
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_TRUE(fp->contains(R"("public"."platform_goose_db_version")"));
  EXPECT_FALSE(fp->contains(R"("public"."goose_db_version")"));
  EXPECT_TRUE(fp->contains(R"("public"."quote_cases")"));
}

TEST(CompareBusinessFingerprintsTest, NamesTheFirstDifferenceInByteOrder) {
  const TableFingerprint one{1, std::string(64, 'a')};
  const TableFingerprint two{2, std::string(64, 'a')};
  const TableFingerprint other_digest{1, std::string(64, 'b')};
  struct Case {
    std::string name;
    std::optional<Fingerprint> expected, actual;
    std::string want;
  };
  // In "first in byte order" both tables differ, one by count and one by digest, and "B" (0x42) is
  // named because it sorts before "a" (0x61). An empty wanted message stands for success.
  const std::vector<Case> cases = {
      {"equal", Fingerprint{{"\"a\"", one}}, Fingerprint{{"\"a\"", one}}, ""},
      {"absent", std::nullopt, Fingerprint{}, "business fingerprint is missing"},
      {"absent actual", Fingerprint{}, std::nullopt, "business fingerprint is missing"},
      {"one side only", Fingerprint{{"\"a\"", one}}, Fingerprint{{"\"a\"", one}, {"\"b\"", one}},
       "business fingerprint mismatch for \"b\""},
      {"first in byte order", Fingerprint{{"\"B\"", one}, {"\"a\"", one}},
       Fingerprint{{"\"B\"", two}, {"\"a\"", other_digest}},
       "business fingerprint mismatch for \"B\""},
      {"digest", Fingerprint{{"\"a\"", one}}, Fingerprint{{"\"a\"", other_digest}},
       "business fingerprint mismatch for \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareBusinessFingerprints(c.expected, c.actual).Message(), c.want);
  }
}

// With split_bytes at 1, a table of a single block already goes to the readers, so small test
// tables reach the split path.
base::Result<Fingerprint> TakeThroughReaders(base::pg::Tx& tx, const std::string& url,
                                             int sessions) {
  auto snapshot = ExportSnapshot(kFpCtx, tx);
  if (!snapshot) return base::Fail(snapshot.error());
  return BusinessFingerprint(
      kFpCtx, tx, {.url = url, .snapshot = *snapshot, .sessions = sessions, .split_bytes = 1});
}

TEST(BusinessFingerprintReadersTest, SplitTablesGiveTheDigestsOfOneSortedStatement) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  // Many blocks, equal rows in different blocks, rows that are prefixes of others, texts that
  // sort differently as signed bytes, a null, and rows moved to the end by an update.
  ASSERT_TRUE(ExecEach(
      db->pool(),
      {"CREATE TABLE big (id int, body text)",
       "INSERT INTO big SELECT g % 700, repeat(chr(97 + g % 26), g % 90) FROM "
       "generate_series(1, 3000) g",
       "INSERT INTO big VALUES (1, 'é'), (1, 'e'), (1, NULL), (2, 'ab'), (2, 'a')",
       "UPDATE big SET body = body || '!' WHERE id % 50 = 0", "CREATE TABLE one_row (x int)",
       "INSERT INTO one_row VALUES (7)", "CREATE TABLE nothing (x int)"}));
  // Begun after the writes and used for the plain digest and every split, so that a difference can
  // only come from the way of reading.
  auto tx = db->pool().Begin(kFpCtx, {base::pg::Isolation::kRepeatableRead, true});
  ASSERT_TRUE(tx);
  auto plain = BusinessFingerprint(kFpCtx, *tx);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_EQ(plain->at(R"("public"."big")").Count, 3005);
  for (int sessions : {2, 3, 7}) {
    SCOPED_TRACE(sessions);
    auto split = TakeThroughReaders(*tx, db->url(), sessions);
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(*split, *plain);
  }
}

TEST(BusinessFingerprintReadersTest, ReadersSeeTheCallersSnapshot) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  ASSERT_TRUE(ExecEach(db->pool(), {"CREATE TABLE t (x int, pad text)",
                                    "INSERT INTO t SELECT g, repeat('p', 200) FROM "
                                    "generate_series(1, 400) g"}));
  auto tx = db->pool().Begin(kFpCtx, {base::pg::Isolation::kRepeatableRead, true});
  ASSERT_TRUE(tx);
  // PostgreSQL takes a repeatable-read snapshot at the first query, not at BEGIN, so this
  // fingerprint has to run before the writes below to fix what the transaction sees.
  auto before = BusinessFingerprint(kFpCtx, *tx);
  ASSERT_TRUE(before) << before.error().Message();
  // Committed after the snapshot: neither the caller nor the readers may see these changes.
  const base::pg::AllowSeveralLeases writes_beside_the_snapshot;
  ASSERT_TRUE(
      ExecEach(db->pool(), {"INSERT INTO t VALUES (0, 'late')", "DELETE FROM t WHERE x < 100"}));
  auto split = TakeThroughReaders(*tx, db->url(), 4);
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(*split, *before);
  // After the writes the table itself holds 400 + 1 - 100 = 301 rows, as the late row has x = 0
  // and is deleted too. A reader on a snapshot of its own would count 301.
  EXPECT_EQ(split->at(R"("public"."t")").Count, 400);
}

TEST(BusinessFingerprintReadersTest, ASnapshotTheReadersCannotImportFailsNamingTheTable) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(db);
  ASSERT_TRUE(ExecEach(db->pool(), {"CREATE TABLE t (x int)", "INSERT INTO t VALUES (1)"}));
  struct Case {
    std::string snapshot;
    std::string want;
  };
  // The first id is malformed and must be turned down as such; the second has the right shape and
  // fails only at the import.
  const Case cases[] = {
      {"x'; SELECT 1; --", R"(fingerprint "public"."t": invalid exported snapshot id)"},
      {"00000009-00000009-1", R"(fingerprint "public"."t": import snapshot: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot);
    auto tx = db->pool().Begin(kFpCtx, {base::pg::Isolation::kRepeatableRead, true});
    ASSERT_TRUE(tx);
    auto fp = BusinessFingerprint(
        kFpCtx, *tx, {.url = db->url(), .snapshot = c.snapshot, .sessions = 2, .split_bytes = 1});
    ASSERT_FALSE(fp);
    EXPECT_TRUE(fp.error().Message().starts_with(c.want)) << fp.error().Message();
  }
}

}  // namespace
}  // namespace platform::schema::platformdb
