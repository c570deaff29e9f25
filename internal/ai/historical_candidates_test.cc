/*
 * Checks how lines of past quotes are normalised, scored against an inquiry and cut to the best
 * matches, first in memory and then through the database. The in-memory tests feed made-up
 * candidates to the scoring and ranking functions, and one of them compares the bounded ranking
 * with a plain stable sort. The database tests first store quote versions through the fixture,
 * then load them as a chosen user in a transaction, so the query's visibility rules, the dropping
 * of repeated lines and the numbering are checked together. Expected orders follow from score,
 * then save time, then arrival.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/pg/tx.h"
#include "internal/ai/inquiry_job.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace ai {
namespace {

// The time is in microseconds and defaults to 0, so candidates that leave it out tie on time and
// keep their arrival order when their scores are equal.
HistoricalCandidate Candidate(std::string name, std::string particulars = "", std::string unit = "",
                              std::int64_t at = 0) {
  return {.CandidateID = "",
          .QuoteNumber = "Q-1",
          .Name = std::move(name),
          .Particulars = std::move(particulars),
          .Unit = std::move(unit),
          .LastQuotedAt = base::Time::FromUnixMicros(at)};
}

TEST(HistoricalCandidates, NormalisationKeepsLettersAndDigitsInLowerCase) {
  EXPECT_EQ(normalizeHistoryText("PVC 管 (20mm)"), "pvc管20mm");
  EXPECT_EQ(normalizeHistoryText("pvc管20MM"), "pvc管20mm");
  // ASCII and full-width punctuation both vanish without leaving a gap, so letters on either side
  // become neighbours and can form a pair.
  EXPECT_EQ(normalizeHistoryText("a|b｜c、。"), "abc");
}

TEST(HistoricalCandidates, Scores) {
  struct Case {
    std::string source, name, searchable;
    std::int64_t want;
  };
  // A containment match in either direction scores 1000 plus the code points of the name, not of
  // the source: pvc管 gives 1004 even when the source is just 管. Otherwise each distinct pair found
  // in the source counts one: 實木地板 has 實木, 木地 and 地板, and the last two occur in 木地板施工, giving 2.
  // An empty name skips containment and leaves only the pairs.
  const Case kCases[] = {
      {"請報價pvc管20mm十支", "pvc管", "pvc管20mm", 1004},
      {"管", "pvc管", "pvc管", 1004},  // the name contains the source
      {"", "水泥", "水泥", 1002},      // no usable entries: containment of the empty text
      {"木地板施工", "超耐磨", "超耐磨地板", 1},
      {"木地板施工", "實木", "實木地板", 2},
      {"木地板施工", "", "地板施工", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + "/" + c.searchable);
    EXPECT_EQ(historyMatchScore(c.source, c.name, c.searchable), c.want);
  }
}

TEST(HistoricalCandidates, RankingDropsWeakMatchesAndOrdersByScoreThenTime) {
  const std::vector<InquirySourceEntry> entries = {{"e1", "木地板施工"}, {"e2", "PVC 管"}};
  // The entries join and normalise to 木地板施工pvc管. Against that, pvc管 scores 1004 and 木地板 1003 by
  // containment, the two 實木 lines score 2 each, and 超耐磨 scores 1, which is below the minimum of 2.
  auto ranked = rankHistoricalCandidates(
      entries, {Candidate("超耐磨", "地板"),  // one pair
                Candidate("實木", "地板", "", 1), Candidate("實木", "地板", "式", 2),
                Candidate("pvc管", "", "", 0), Candidate("木地板", "", "", 0)});
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].Name, "pvc管");  // 1003, first among equal scores and times
  EXPECT_EQ(ranked[1].Name, "木地板");
  EXPECT_EQ(ranked[2].Unit, "式");  // equal score, later time first
  EXPECT_EQ(ranked[3].Unit, "");
}

// Only thirty are kept while the stream goes on; what survives is what ranking every candidate
// at once would have begun with, ties by time and then by arrival included.
TEST(HistoricalCandidates, StreamedRankingKeepsWhatRankingEverythingWould) {
  const std::vector<InquirySourceEntry> entries = {{"e1", "木地板施工 PVC管"}};
  const std::string kNames[] = {"實木", "木地板", "pvc管", "施工", "超耐磨", "地板施工"};
  std::vector<HistoricalCandidate> all;
  // The index goes into the unit, so each candidate can be told apart in the final comparison. The
  // 66 candidates named pvc管 or 地板施工 score 1004 and have time 2, so arrival alone decides which
  // thirty of them stay.
  for (int i = 0; i < 200; ++i) {
    // Few scores and few times, so that most candidates tie with many others.
    all.push_back(
        Candidate(kNames[i % 6], i % 4 == 0 ? "地板" : "", std::to_string(i), (i * 7) % 3));
  }
  std::vector<std::pair<std::int64_t, HistoricalCandidate>> scored;
  for (const HistoricalCandidate& c : all) {
    const std::int64_t score =
        historyMatchScore(normalizeHistoryText("木地板施工 PVC管"), normalizeHistoryText(c.Name),
                          normalizeHistoryText(c.Name + c.Particulars + c.Unit));
    if (score >= 2) scored.emplace_back(score, c);
  }
  // The sort must be stable: it compares only score and time, and full ties have to keep their
  // arrival order to match the ranking.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.LastQuotedAt.UnixMicros() > b.second.LastQuotedAt.UnixMicros();
  });
  // Without more matches than the limit, nothing would be pushed out and the comparison would not
  // test the cut.
  ASSERT_GT(scored.size(), maxHistoricalCandidates);

  const auto got = rankHistoricalCandidates(entries, all);
  ASSERT_EQ(got.size(), maxHistoricalCandidates);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Name + "/" + got[i].Unit, scored[i].second.Name + "/" + scored[i].second.Unit);
  }
}

class HistoryDatabaseTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a usable database.
  void SetUp() override { ASSERT_TRUE(db_.ok()); }

  // A numbered case of owner with one version holding these lines (name, particulars, unit).
  base::uuid::Uuid AddVersion(const base::uuid::Uuid& owner, const std::string& number,
                              const std::string& nodes, std::int64_t saved_seconds,
                              bool voided = false) {
    const base::uuid::Uuid c = db_.AddCase(owner);
    db_.Exec("UPDATE quote_cases SET quote_number = $2 WHERE id = $1", c, number);
    const base::uuid::Uuid result = base::uuid::NewV4();
    const base::uuid::Uuid v = base::uuid::NewV4();
    db_.Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) VALUES ($1, 'varnestra-v1', "
        "'{\"totals\":{\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105},\"installments\":[]}', "
        "100, 5, 105, now(), $2)",
        result, owner);
    // Saved versions are immutable: the document goes in with the row.
    db_.Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, document, document_schema_version, "
        "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
        "customer_name, saved_at, saved_by, varnestra_format) VALUES ($1, $2, 1, $3, '{}', '{}', "
        "jsonb_build_object('totals', jsonb_build_object('netTotal', 100, 'taxTotal', 5, "
        "'grossTotal', 105), 'nodes', $4::jsonb), 'varnestra-document-v1', 'varnestra-v1', 100, "
        "5, 105, '2027-01-01', 'PERSONAL', 'Lin', to_timestamp($5), $6, 'STANDARD')",
        v, c, result, nodes, saved_seconds, owner);
    // Other versions get no state row here; the loader's left join lets them through with null
    // times.
    if (voided) {
      db_.Exec(
          "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
          "VALUES ($1, now(), $2)",
          v, owner);
    }
    // Hands back the case, not the version, so that a test can delete the case or clear its number
    // afterwards.
    return c;
  }
  static std::string Line(const std::string& name, const std::string& particulars = "") {
    // The texts go into the JSON unescaped, so they must not contain quotes or backslashes.
    return R"({"nodeType":"LINE","id":"x","item":{"name":")" + name + R"("},")" +
           std::string(kParticularsMember) + R"(":")" + particulars + R"(","unit":"支"})";
  }
  std::vector<HistoricalCandidate> Load(const base::uuid::Uuid& actor, const std::string& text) {
    auto tx = db_.pool().Begin(db_.ctx());
    EXPECT_TRUE(tx);
    auto got = loadHistoricalCandidates(db_.ctx(), *tx, {{"e", text}}, actor);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<HistoricalCandidate>{};
  }

  quoteaccess::testing::QuoteAccessDatabase db_;
};

TEST_F(HistoryDatabaseTest, OffersVisibleDistinctLinesFromTheNewestVersion) {
  const base::uuid::Uuid owner = db_.AddUser({});
  const base::uuid::Uuid other = db_.AddUser({});
  const base::uuid::Uuid admin = db_.AddAdmin();
  // This line and the one in Q-NEW share the key pvc管20mm支, so only the newer quote's line is
  // offered. The newer one also sits inside a group, which checks the descent into children.
  AddVersion(owner, "Q-OLD", "[" + Line("PVC 管", "(20mm)") + "]", 1000);
  AddVersion(
      owner, "Q-NEW",
      R"([{"nodeType":"GROUP","children":[)" + Line("pvc管", "20MM") + "," + Line("水泥") + "]}]",
      2000);
  AddVersion(owner, "Q-VOID", "[" + Line("水泥砂漿") + "]", 3000, /*voided=*/true);
  const base::uuid::Uuid deleted = AddVersion(owner, "Q-DEL", "[" + Line("水泥漆") + "]", 3000);
  db_.Exec("UPDATE quote_cases SET deleted_at = now(), deleted_by = created_by WHERE id = $1",
           deleted);
  const base::uuid::Uuid unnumbered = AddVersion(owner, "Q-NUM", "[" + Line("水泥板") + "]", 3000);
  db_.Exec("UPDATE quote_cases SET quote_number = NULL WHERE id = $1", unnumbered);
  AddVersion(other, "Q-OTHER", "[" + Line("水泥塊") + "]", 3000);

  // The inquiry also names the voided, deleted and unnumbered lines, so any that slipped through
  // the query would score above 1000 and show up in the result. Of the visible ones, pvc管 scores
  // 1004, 水泥塊 1003 and 水泥 1002.
  const std::string inquiry = "pvc管20mm 水泥 水泥砂漿 水泥漆 水泥板 水泥塊";
  struct Case {
    std::string name;
    std::optional<bool> restrict;
    base::uuid::Uuid actor;
    std::vector<std::string> want;  // quote number / name
  };
  const Case kCases[] = {
      {"owner, restricted", true, owner, {"Q-NEW/pvc管", "Q-NEW/水泥"}},
      {"other, no settings row", std::nullopt, other, {"Q-OTHER/水泥塊"}},
      {"other, unrestricted", false, other, {"Q-NEW/pvc管", "Q-OTHER/水泥塊", "Q-NEW/水泥"}},
      {"admin", true, admin, {"Q-NEW/pvc管", "Q-OTHER/水泥塊", "Q-NEW/水泥"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db_.SetRestriction(c.restrict);
    std::vector<std::string> got;
    for (const HistoricalCandidate& h : Load(c.actor, inquiry)) {
      got.push_back(h.QuoteNumber + "/" + h.Name);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(HistoryDatabaseTest, KeepsTheThirtyBestNumberedInRankOrder) {
  const base::uuid::Uuid admin = db_.AddAdmin();
  std::string nodes = "[";
  std::string inquiry;
  for (int i = 0; i < 35; ++i) {
    // Longer names score higher: item 34 ranks first.
    const std::string name = "管" + std::string(static_cast<size_t>(i + 1), 'a');
    if (i > 0) nodes += ",";
    nodes += Line(name);
    // Ends as the longest name, which contains each shorter one, so item i scores 1002 + i: from
    // 1002 up to 1036.
    inquiry = name;
  }
  AddVersion(admin, "Q-1", nodes + "]", 1000);
  const auto got = Load(admin, inquiry);
  ASSERT_EQ(got.size(), 30u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].CandidateID, "history-" + std::to_string(i + 1));
    // The character 管 takes three bytes and each a one, so sizes run from 38 down to 9; the five
    // shortest names are gone.
    EXPECT_EQ(got[i].Name.size(), 3 + 35 - i);
  }
}

}  // namespace
}  // namespace ai
