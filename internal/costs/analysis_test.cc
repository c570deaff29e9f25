/*
 * Runs cost analysis requests through a Fixture's HTTP-style Send and checks the JSON answers,
 * then reads the tables with SQL to see what was stored. The formal tests build one material with
 * four parent items and follow a price change into one result per parent, in previews, stored
 * analyses and the listing. The FreeText tests seed an AI job with two candidates and post back a
 * user's choice, which must agree with that job. Idempotency keys run through both halves: a
 * replay repeats the first answer, a changed request conflicts, and a failed one leaves its key
 * free.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.h"
#include "internal/costs/costs_testing.h"

namespace costs::testing {
namespace {

using base::json::Value;

// A material with a reference cost of 80 per 支 and four parents, one per kind of link.
struct Bom {
  // The parents get codes P1 to P4 in this order, and the expected result lines come in the same
  // order. Only by_quantity is linked in the unit of the reference cost; other_unit has the same
  // quantity in another unit, so the two differ by unit alone.
  Uuid material, by_quantity, other_unit, by_share, related;
};

Bom MakeBom(Fixture& f) {
  Bom b{.material = f.AddItem(MaterialSpec("M1")),
        .by_quantity = f.AddItem(ParentSpec("P1")),
        .other_unit = f.AddItem(ParentSpec("P2")),
        .by_share = f.AddItem(ParentSpec("P3")),
        .related = f.AddItem(ParentSpec("P4"))};
  // Inserts one link from a parent to the material. An empty string stands for a column the mode
  // does not use and is bound as a bare Param(), because an empty text could not be cast to
  // numeric.
  const auto link = [&](const Uuid& parent, std::string_view mode, std::string_view quantity,
                        std::string_view unit, std::string_view share) {
    f.Exec(
        "INSERT INTO bom_links (id, parent_item_id, material_item_id, mode, quantity, unit, "
        "cost_share, updated_at, updated_by) VALUES (gen_random_uuid(), $1, $2, $3, "
        "$4::numeric, $5, $6::numeric, now(), $7)",
        parent, b.material, mode, quantity.empty() ? Param() : Param(quantity),
        unit.empty() ? Param() : Param(unit), share.empty() ? Param() : Param(share), f.user());
  };
  link(b.by_quantity, "QUANTITY", "2", "支", "");
  link(b.other_unit, "QUANTITY", "2", "公尺", "");
  link(b.by_share, "COST_SHARE", "", "", "0.5");
  link(b.related, "RELATION_ONLY", "", "", "");
  // The unit here decides which quantity link a percentage can be turned into money for: it
  // matches P1's 支 and not P2's 公尺.
  f.Exec(
      "INSERT INTO material_reference_costs (material_item_id, unit, reference_cost, "
      "cost_updated_at, updated_at, updated_by) VALUES ($1, '支', 80, now(), now(), $2)",
      b.material, f.user());
  return b;
}

// Builds the body of a formal request, leaving out sourceType. The change argument is raw JSON
// members without a leading or trailing comma, so a case can add or break members by extending
// that string.
std::string FormalBody(const Uuid& material, std::string_view change) {
  return "{\"materialItemId\":\"" + material.ToString() + "\"," + std::string(change) +
         ",\"discoveredOn\":\"2026-09-09\"}";
}

// result type, amount, percentage and note of each result, by parent code.
std::vector<std::string> ResultLines(const Value& results) {
  // An empty field still leaves its separating space. An amount with no percentage reads "16", two
  // spaces, then the note; a percentage without a note ends in a space; a result with neither
  // number has three spaces after its type. Expected strings must keep these spaces exactly.
  std::vector<std::string> lines;
  for (const Value& r : results.elements()) {
    lines.push_back(std::string(r.Find("affectedItemCode")->string_value()) + " " +
                    std::string(r.Find("resultType")->string_value()) + " " +
                    std::string(r.Find("possibleImpactAmount")->string_value()) + " " +
                    std::string(r.Find("possibleImpactPercentage")->string_value()) + " " +
                    std::string(r.Find("unitNote")->string_value()));
  }
  return lines;
}

// Previews compute the same kinds of result as a stored analysis but must write nothing, which the
// count of cost_analyses checks after the cases.
TEST(AnalysisHandler, PreviewsFormalResults) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Bom b = MakeBom(f);
  const std::string kNoUnit = "缺少相同單位的資料，只列為可能相關";
  const std::string kSameUnit = "依相同單位的用量估算";
  const std::string kRelation = "BOM 只有關聯，沒有估算數值";
  struct Case {
    std::string name, change;
    std::vector<std::string> lines;
  };
  // With a reference cost of 80 per 支, a rise of 0.1 is 8 per 支, so P1's 2 支 give 16 and P3's
  // share of 0.5 gives 0.05. Going from 80 to 88 is the same change and gives the same lines.
  // Going from 3 to 4 per 公尺 moves the amount to P2, 1 times 2, while the ratio 0.3333333333333333
  // times 0.5 gives 0.16666666666666665, the digits showing where the division was cut. A fall of
  // 0.08 keeps its sign: 80 times -0.08 times 2 is -12.8.
  const Case kCases[] = {
      {"a rise of ten percent on the reference cost",
       "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.1\"",
       {"P1 POSSIBLE_AMOUNT 16  " + kSameUnit, "P2 RELATED_ONLY   " + kNoUnit,
        "P3 POSSIBLE_PERCENTAGE  0.05 ", "P4 RELATED_ONLY   " + kRelation}},
      {"old and new value in the link's unit",
       "\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"80\",\"newValue\":\"88\","
       "\"inputUnit\":\"支\"",
       {"P1 POSSIBLE_AMOUNT 16  " + kSameUnit, "P2 RELATED_ONLY   " + kNoUnit,
        "P3 POSSIBLE_PERCENTAGE  0.05 ", "P4 RELATED_ONLY   " + kRelation}},
      {"a ratio carried to sixteen places",
       "\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"3\",\"newValue\":\"4\","
       "\"inputUnit\":\"公尺\"",
       {"P1 RELATED_ONLY   " + kNoUnit, "P2 POSSIBLE_AMOUNT 2  " + kSameUnit,
        "P3 POSSIBLE_PERCENTAGE  0.16666666666666665 ", "P4 RELATED_ONLY   " + kRelation}},
      {"a fall",
       "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"-0.08\"",
       {"P1 POSSIBLE_AMOUNT -12.8  " + kSameUnit, "P2 RELATED_ONLY   " + kNoUnit,
        "P3 POSSIBLE_PERCENTAGE  -0.04 ", "P4 RELATED_ONLY   " + kRelation}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Answer a =
        f.Send("POST", "/api/v1/cost-analysis-previews", FormalBody(b.material, c.change));
    ASSERT_EQ(a.status, 200) << a.body;
    const Value v = a.json();
    const Value& data = *v.Find("data");
    EXPECT_EQ(data.Find("materialCode")->string_value(), "M1");
    EXPECT_EQ(ResultLines(*data.Find("results")), c.lines);
    // A previewed result has no row behind it, so it carries the id of a default-constructed Uuid.
    EXPECT_EQ(data.Find("results")->elements()[0].Find("id")->string_value(), Uuid().ToString());
  }
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM cost_analyses"), "0");

  // Without a reference cost a percentage says nothing about quantities.
  f.Exec("DELETE FROM material_reference_costs");
  const Answer a = f.Send("POST", "/api/v1/cost-analysis-previews",
                          FormalBody(b.material,
                                     "\"changeInputType\":\"PERCENTAGE\","
                                     "\"changePercentage\":\"0.1\""));
  // P1 gave 16 for this same percentage while the cost of 80 was there; now it falls back to the
  // note for missing same-unit data.
  EXPECT_EQ(ResultLines(*a.json().Find("data")->Find("results"))[0],
            "P1 RELATED_ONLY   " + kNoUnit);
}

// Each row spoils one aspect of an otherwise acceptable request, so the expected code shows which
// check answered.
TEST(AnalysisHandler, ValidatesRequests) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Uuid material = f.AddItem(MaterialSpec("M1"));
  const Uuid inactive = f.AddItem({.code = "M2", .active = false});
  const Uuid unusable = f.AddItem({.code = "M3", .bom_material = false});
  const std::string pct = "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.1\"";
  struct Case {
    std::string name, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;  // "" on success
  };
  // Several refused create requests share this key with different bodies. That works only because
  // a refused request leaves no claim; otherwise a later row would be answered as a reused key.
  const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "k1"}};
  const std::string create = "/api/v1/cost-analyses";
  const std::string preview = "/api/v1/cost-analysis-previews";
  // The rows also fix the order of checks. A missing or blank key is reported before the body is
  // parsed; malformed JSON, a wrong JSON type, an unknown member or trailing content is a 400;
  // well-formed members with bad values are a 422. An old value of 0.00001 is not zero as sent,
  // but at the four decimals of the stored column it becomes 0.0000, so it is refused like a plain
  // 0. An inactive material may still be previewed, while one not usable as BOM material may not.
  const Case kCases[] = {
      {"no key, even with a broken body", create, "{", {}, 400, "IDEMPOTENCY_KEY_REQUIRED"},
      {"a key of spaces",
       create,
       FormalBody(material, pct),
       {{"Idempotency-Key", "  "}},
       400,
       "IDEMPOTENCY_KEY_REQUIRED"},
      {"broken body", create, "{", key, 400, "INVALID_REQUEST"},
      {"percentage as a number",
       preview,
       FormalBody(material, "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":0.1"),
       {},
       400,
       "INVALID_REQUEST"},
      {"unknown member",
       preview,
       FormalBody(material, pct + ",\"x\":\"\""),
       {},
       400,
       "INVALID_REQUEST"},
      {"two values", preview, FormalBody(material, pct) + "{}", {}, 400, "INVALID_REQUEST"},
      {"unknown source type", create, FormalBody(material, pct + ",\"sourceType\":\"OTHER\""), key,
       422, "VALIDATION_ERROR"},
      {"free text to the preview",
       preview,
       FormalBody(material, pct + ",\"sourceType\":\"FREE_TEXT\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"zero percentage",
       preview,
       FormalBody(material, "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"zero old value",
       preview,
       FormalBody(material,
                  "\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"0\","
                  "\"newValue\":\"1\",\"inputUnit\":\"支\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"old value stored as zero",
       preview,
       FormalBody(material,
                  "\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"0.00001\","
                  "\"newValue\":\"1\",\"inputUnit\":\"支\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"old and new without unit",
       preview,
       FormalBody(material,
                  "\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"1\","
                  "\"newValue\":\"2\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"change type in lower case",
       preview,
       FormalBody(material, "\"changeInputType\":\"percentage\",\"changePercentage\":\"0.1\""),
       {},
       422,
       "VALIDATION_ERROR"},
      {"a day without leading zeros",
       preview,
       "{\"materialItemId\":\"" + material.ToString() + "\"," + pct +
           ",\"discoveredOn\":\"2026-9-9\"}",
       {},
       422,
       "VALIDATION_ERROR"},
      {"null material counts as missing",
       preview,
       "{\"materialItemId\":null," + pct + ",\"discoveredOn\":\"2026-09-09\"}",
       {},
       422,
       "VALIDATION_ERROR"},
      {"free text without description", create,
       "{\"sourceType\":\"FREE_TEXT\",\"aiJobId\":\"" + material.ToString() + "\"," + pct +
           ",\"materialDescription\":\" \",\"discoveredOn\":\"2026-09-09\"}",
       key, 422, "VALIDATION_ERROR"},
      {"a material not usable as BOM material",
       preview,
       FormalBody(unusable, pct),
       {},
       422,
       "INVALID_ITEM_PURPOSE"},
      {"a missing material", preview, FormalBody(base::uuid::NewV4(), pct), {}, 404, "NOT_FOUND"},
      {"an inactive material previews", preview, FormalBody(inactive, pct), {}, 200, ""},
      {"a negative percentage, and members formal analyses ignore",
       preview,
       FormalBody(material,
                  "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"-0.1\","
                  "\"aiJobId\":\"x\",\"candidates\":[{\"itemId\":\"y\"}]"),
       {},
       200,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Answer a = f.Send("POST", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Rows that expect success have an empty code, and for them only the status is compared.
    if (!c.code.empty()) {
      EXPECT_EQ(a.body, ErrorBody(c.code));
    }
  }
  // These requests vary the method and the presence of a signed-in actor, which the table above
  // keeps fixed.
  struct Edge {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  // The ids separate two failures: "x" and the default Uuid are refused as malformed requests with
  // 400, while a fresh random id is well formed but matches no row and gives 404.
  const Edge kEdges[] = {
      {"GET", "/api/v1/cost-analyses", false, 401, "UNAUTHENTICATED"},
      {"DELETE", "/api/v1/cost-analyses/x", true, 400, "INVALID_REQUEST"},
      {"DELETE", "/api/v1/cost-analyses/" + Uuid().ToString(), true, 400, "INVALID_REQUEST"},
      {"DELETE", "/api/v1/cost-analyses/" + base::uuid::NewV4().ToString(), true, 404, "NOT_FOUND"},
      {"HEAD", "/api/v1/cost-analyses", true, 405, "METHOD_NOT_ALLOWED"},
  };
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(e.method + " " + e.target);
    const Answer a = f.Send(e.method, e.target, "", {}, e.actor);
    EXPECT_EQ(a.status, e.status);
    EXPECT_EQ(a.body, ErrorBody(e.code));
  }
  // The empty list shows that none of the refused creates, nor the successful previews, left an
  // analysis behind. The newline is part of the body.
  EXPECT_EQ(f.Send("GET", "/api/v1/cost-analyses").body, "{\"data\":[]}\n");
}

// Follows keys k1 and k2 through creation, replay, conflict, failure and deletion. The steps share
// one database, so later counts and list positions depend on the earlier ones.
TEST(AnalysisHandler, CreatesFormalAnalysesOnce) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Bom b = MakeBom(f);
  const auto send = [&](std::string key, std::string body) {
    return f.Send("POST", "/api/v1/cost-analyses", std::move(body), {{"Idempotency-Key", key}});
  };
  const std::string body =
      "{\"materialItemId\":\"" + b.material.ToString() +
      "\",\"changeInputType\":\"OLD_NEW_VALUE\",\"oldValue\":\"3\",\"newValue\":\"4\","
      "\"inputUnit\":\"公尺\",\"discoveredOn\":\"2026-09-09\"}";
  const Answer first = send("k1", body);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = first.Data("analysisId");

  // The same request in another layout replays the answer; another spelling of a value is
  // another request.
  const std::string reordered =
      " {\"discoveredOn\" : \"2026-09-09\", \"inputUnit\":\"公尺\",\"newValue\":\"4\","
      "\"oldValue\":\"3\",\"changeInputType\":\"OLD_NEW_VALUE\",\"materialItemId\":\"" +
      b.material.ToString() + "\"}\n";
  // Only whitespace and member order differ from the first body, so the request counts as the same
  // one. The whole answer is compared, including the analysis id, which a second creation would
  // have changed.
  const Answer replay = send("k1", reordered);
  EXPECT_EQ(replay.status, 201);
  EXPECT_EQ(replay.json(), first.json());
  // 3.0 equals 3 as a number, but requests are compared by the text of their values, so the key is
  // held to belong to another request.
  const Answer changed = send("k1", FormalBody(b.material,
                                               "\"changeInputType\":\"OLD_NEW_VALUE\","
                                               "\"oldValue\":\"3.0\",\"newValue\":\"4\","
                                               "\"inputUnit\":\"公尺\""));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, ErrorBody("IDEMPOTENCY_KEY_REUSED"));
  // Three requests were sent with k1; the replay and the conflict must have added neither an
  // analysis nor a key record.
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM cost_analyses"), "1");
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM idempotency_records"), "1");

  // Stored values are rounded by their columns; listed values are the stored texts.
  const Answer listed = f.Send("GET", "/api/v1/cost-analyses");
  ASSERT_EQ(listed.status, 200);
  const Value list = listed.json();
  const Value& analysis = list.Find("data")->elements()[0];
  EXPECT_EQ(analysis.Find("id")->string_value(), id);
  EXPECT_EQ(analysis.Find("materialItemId")->string_value(), b.material.ToString());
  EXPECT_EQ(analysis.Find("materialCode")->string_value(), "M1");
  // Old and new values keep four decimals, so the 3 that was sent is listed as 3.0000. The
  // percentage below is empty because this analysis was entered as two values.
  EXPECT_EQ(analysis.Find("oldValue")->string_value(), "3.0000");
  EXPECT_EQ(analysis.Find("changePercentage")->string_value(), "");
  EXPECT_EQ(analysis.Find("discoveredOn")->string_value(), "2026-09-09T00:00:00Z");
  EXPECT_TRUE(analysis.Find("aiCandidates")->elements().empty());
  // The amount 1 times 2 is listed with four decimals and the share with eight, so
  // 0.16666666666666665 becomes 0.16666667. The preview of the same change gives the unrounded
  // texts.
  EXPECT_EQ(ResultLines(*analysis.Find("results")),
            (std::vector<std::string>{"P1 RELATED_ONLY   缺少相同單位的資料，只列為可能相關",
                                      "P2 POSSIBLE_AMOUNT 2.0000  依相同單位的用量估算",
                                      "P3 POSSIBLE_PERCENTAGE  0.16666667 ",
                                      "P4 RELATED_ONLY   BOM 只有關聯，沒有估算數值"}));
  EXPECT_EQ(f.Scalar("SELECT result_summary::text FROM cost_analyses"),
            "{\"formalResultCount\": 4}");
  // The result keeps its own copy of the link's quantity, in the short form 2 rather than a padded
  // decimal.
  EXPECT_EQ(f.Scalar("SELECT result_snapshot ->> 'quantity' FROM cost_analysis_results "
                     "WHERE affected_item_id = $1",
                     b.other_unit),
            "2");

  // A request that failed leaves no claim: its key and body go through once the material exists.
  const Uuid later = base::uuid::NewV4();
  const std::string pct = "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.1\"";
  EXPECT_EQ(send("k2", FormalBody(later, pct)).status, 404);
  f.AddItem({.code = "M9", .id = later});
  // This body differs from the failed one by its inputUnit. Had the 404 left a claim on k2, the
  // answer would be 409 instead of 201.
  const Answer retried = send("k2", FormalBody(later, pct + ",\"inputUnit\":\"支\""));
  EXPECT_EQ(retried.status, 201) << retried.body;
  // A percentage stores no unit, yet the unit it was sent with still names the request.
  EXPECT_EQ(f.Scalar("SELECT coalesce(input_unit, 'NULL') FROM cost_analyses WHERE id = $1",
                     Param::Uuid(retried.Data("analysisId"))),
            "NULL");
  // Leaving out the unit again makes this a different request from the stored one, even though the
  // unit was never saved with the analysis. The comparison therefore has to use what was sent and
  // not the analysis row.
  EXPECT_EQ(send("k2", FormalBody(later, pct)).status, 409);
  // Here the unit matches and only the spelling 0.10 differs from 0.1, which is enough for a
  // conflict.
  const Answer respelled =
      send("k2", FormalBody(later,
                            "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.10\","
                            "\"inputUnit\":\"支\""));
  EXPECT_EQ(respelled.status, 409);
  EXPECT_EQ(respelled.body, ErrorBody("IDEMPOTENCY_KEY_REUSED"));

  // Deleting removes the analysis with its results; its key still answers with its id.
  EXPECT_EQ(f.Send("DELETE", "/api/v1/cost-analyses/" + id).status, 204);
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM cost_analysis_results WHERE cost_analysis_id = $1",
                     Param::Uuid(id)),
            "0");
  // The row is gone, so a second delete reports that nothing was found instead of succeeding
  // again.
  EXPECT_EQ(f.Send("DELETE", "/api/v1/cost-analyses/" + id).body, ErrorBody("NOT_FOUND"));
  // The answer comes from the key's record, which outlives the analysis. The list read next must
  // hold just the one made with k2, proving that the replay did not create the deleted analysis
  // again.
  EXPECT_EQ(send("k1", body).json(), first.json());
  const Value after = f.Send("GET", "/api/v1/cost-analyses").json();
  ASSERT_EQ(after.Find("data")->elements().size(), 1u);
  EXPECT_NE(after.Find("data")->elements()[0].Find("id")->string_value(), id);
}

// One tenth of the reference cost of 80 is 8 per 支, and P1 uses 2 支, so the stored amount is
// 16.0000. The same result then serves to check how its review flag follows the item's price date.
TEST(AnalysisHandler, PercentageZeroPointOneOnEightyPerPieceIsSixteen) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  const Bom b = MakeBom(f);
  const Answer created = f.Send(
      "POST", "/api/v1/cost-analyses",
      FormalBody(b.material, "\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.1\""),
      {{"Idempotency-Key", "k"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // Prices set before the analysis need review; one updated after it no longer does.
  f.Exec(
      "INSERT INTO item_price_entries (id, item_id, unit, normalized_unit, pricing_kind, "
      "original_tax_basis, original_price, normalized_net_price, price_updated_at, is_active, "
      "created_at, created_by, updated_at, updated_by) VALUES (gen_random_uuid(), $1, '式', "
      "'式', 'FIXED', 'TAX_EXCLUSIVE', 100, 100, '2020-01-01', true, '2020-01-01', $2, "
      "'2020-01-01', $2)",
      b.by_quantity, f.user());
  // Fetches the list anew on each call, so the flag reflects the current price rows. The first
  // result is P1's, and it is returned as a copy because the list it came from ends with the call.
  const auto p1 = [&] {
    const Value list = f.Send("GET", "/api/v1/cost-analyses").json();
    return list.Find("data")->elements()[0].Find("results")->elements()[0];
  };
  const Value before = p1();
  EXPECT_EQ(before.Find("possibleImpactAmount")->string_value(), "16.0000");
  EXPECT_EQ(before.Find("resultType")->string_value(), "POSSIBLE_AMOUNT");
  EXPECT_TRUE(before.Find("priceNeedsReview")->bool_value());
  // The flag flips without touching the analysis, so it is worked out when listing and not stored
  // at creation. A date far ahead stays later than the analysis whenever the test runs.
  f.Exec("UPDATE item_price_entries SET price_updated_at = '2100-01-01', updated_at = now()");
  EXPECT_FALSE(p1().Find("priceNeedsReview")->bool_value());
}

// Sets up two items and a finished job that proposes both, and builds request bodies that agree
// with that job unless a test changes them.
class FreeText : public ::testing::Test {
 protected:
  // The items must exist before the job, whose result document quotes their ids. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(f.ok());
    a = f.AddItem(ParentSpec("A1"));
    b = f.AddItem(ParentSpec("B1"));
    job = AddJob("SUCCEEDED", "MATERIAL_IMPACT_CANDIDATES");
  }

  // The stored result is the same whatever the status or task, so a job refused for being RUNNING
  // or of another task is refused for that alone. It proposes a first, then b, with fixed reasons
  // and uncertainties that the tests must repeat.
  Uuid AddJob(std::string_view status, std::string_view task) {
    const Uuid id = base::uuid::NewV4();
    const std::string result = "{\"candidates\":[{\"itemId\":\"" + a.ToString() +
                               "\",\"reason\":\"用到鋼筋\",\"uncertainty\":\"低\"},{\"itemId\":\"" +
                               b.ToString() + "\",\"reason\":\"可能\",\"uncertainty\":\"高\"}]}";
    // Unfinished jobs get no finished_at; the CASE keeps the row consistent with its status.
    f.Exec(
        "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
        "source_resource_id, source_revision, input_snapshot_hash, request_document, "
        "result_document, created_at, finished_at, expires_at) VALUES ($1, $2, $3, 'v1', "
        "'MATERIAL', gen_random_uuid(), 0, 'h', $4::jsonb, $5::jsonb, now(), "
        "CASE WHEN $3 IN ('QUEUED', 'RUNNING') THEN NULL ELSE now() END, now())",
        id, task, status, "{\"materialDescription\":\"鋼筋漲價\",\"items\":[]}", result);
    return id;
  }

  // The description is sent with a space on each side, while the job's request document holds it
  // without, so a match requires trimming. The candidates argument is a raw JSON array and is
  // pasted in unchecked.
  std::string Body(const Uuid& job_id, std::string_view candidates,
                   std::string_view description = "鋼筋漲價") {
    return "{\"sourceType\":\"FREE_TEXT\",\"aiJobId\":\"" + job_id.ToString() +
           "\",\"materialDescription\":\" " + std::string(description) +
           " \",\"changeInputType\":\"PERCENTAGE\",\"changePercentage\":\"0.1\","
           "\"discoveredOn\":\"2026-09-09\",\"candidates\":" +
           std::string(candidates) + "}";
  }
  // Texts go into the JSON without escaping, so they must not contain quotes or backslashes.
  std::string Candidate(const Uuid& item, std::string_view reason, std::string_view uncertainty,
                        bool selected) {
    return "{\"itemId\":\"" + item.ToString() + "\",\"reason\":\"" + std::string(reason) +
           "\",\"uncertainty\":\"" + std::string(uncertainty) +
           "\",\"selected\":" + (selected ? "true" : "false") + "}";
  }
  Answer Create(std::string key, std::string body) {
    return f.Send("POST", "/api/v1/cost-analyses", std::move(body), {{"Idempotency-Key", key}});
  }

  Fixture f;
  Uuid a, b, job;
};

TEST_F(FreeText, RefusesWhatTheJobDidNotPropose) {
  // Lists the candidates in the reverse of the job's order and pads one reason with spaces.
  // Neither matters: the same array is accepted when the user's decision is stored, so each
  // refusal below comes from the part its case changes.
  const std::string both =
      "[" + Candidate(b, "可能", "高", false) + "," + Candidate(a, " 用到鋼筋 ", "低", true) + "]";
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  // A reply has to cover exactly the job's candidates. Sending a twice has the right number of
  // entries, so a count alone would not catch that b is missing. An itemId that is not a UUID
  // fails as plain validation, with a different code from a mismatch with the job.
  const Case kCases[] = {
      {"another description", Body(job, both, "水泥"), 422, "INVALID_ITEM_PURPOSE"},
      {"another reason",
       Body(job,
            "[" + Candidate(b, "可能", "高", false) + "," + Candidate(a, "x", "低", true) + "]"),
       422, "INVALID_ITEM_PURPOSE"},
      {"one candidate short", Body(job, "[" + Candidate(a, "用到鋼筋", "低", true) + "]"), 422,
       "INVALID_ITEM_PURPOSE"},
      {"a candidate twice",
       Body(job, "[" + Candidate(a, "用到鋼筋", "低", true) + "," +
                     Candidate(a, "用到鋼筋", "低", true) + "]"),
       422, "INVALID_ITEM_PURPOSE"},
      {"a job of another task", Body(AddJob("SUCCEEDED", "INQUIRY_DECOMPOSE"), both), 422,
       "INVALID_ITEM_PURPOSE"},
      {"a job still running", Body(AddJob("RUNNING", "MATERIAL_IMPACT_CANDIDATES"), both), 422,
       "INVALID_ITEM_PURPOSE"},
      {"a missing job", Body(base::uuid::NewV4(), both), 422, "INVALID_ITEM_PURPOSE"},
      {"a candidate id that is no uuid", Body(job, "[{\"itemId\":\"x\"}]"), 422,
       "VALIDATION_ERROR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own key, so no case can be answered from another's record.
    const Answer r = Create("k-" + c.name, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, ErrorBody(c.code));
  }
  // A candidate deactivated since the job ran, selected or not, cannot be confirmed.
  f.Exec("UPDATE items SET is_active = false WHERE id = $1", b);
  // In this array b is not selected, yet the request fails because every listed candidate must
  // still be active.
  EXPECT_EQ(Create("k", Body(job, both)).body, ErrorBody("NOT_FOUND"));
  // None of the refusals above may keep a claim on its key.
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM idempotency_records"), "0");
}

TEST_F(FreeText, StoresTheUsersDecision) {
  const std::string both =
      "[" + Candidate(b, "可能", "高", false) + "," + Candidate(a, " 用到鋼筋 ", "低", true) + "]";
  const Answer created = Create("k1", Body(job, both));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.Data("analysisId");
  // Only a was selected. The snapshot holds the chosen ids, while the full candidate list is
  // checked further down.
  EXPECT_EQ(f.Scalar("SELECT user_decision_snapshot ->> 'selectedItemIds' FROM cost_analyses"),
            "[\"" + a.ToString() + "\"]");
  // jsonb puts shorter keys first, so selectedCount precedes aiCandidateCount whatever order they
  // were written in.
  EXPECT_EQ(f.Scalar("SELECT result_summary::text FROM cost_analyses"),
            "{\"selectedCount\": 1, \"aiCandidateCount\": 2}");
  // The body sent this text with spaces around it; the snapshot holds it trimmed.
  EXPECT_EQ(f.Scalar("SELECT bom_snapshot ->> 'materialDescription' FROM cost_analyses"),
            "鋼筋漲價");

  const Value list = f.Send("GET", "/api/v1/cost-analyses").json();
  const Value& analysis = list.Find("data")->elements()[0];
  EXPECT_EQ(analysis.Find("sourceType")->string_value(), "FREE_TEXT");
  EXPECT_TRUE(analysis.Find("materialItemId")->is_null());
  EXPECT_EQ(analysis.Find("materialDescription")->string_value(), "鋼筋漲價");
  EXPECT_EQ(analysis.Find("changePercentage")->string_value(), "0.10000000");
  // The candidates come back in the order the user sent them, b before a, and not in the job's
  // order. Each gains the item's code and name, and the padded reason is trimmed.
  const Value expected_candidates = *base::json::Parse(
      "[{\"itemId\":\"" + b.ToString() +
      "\",\"itemCode\":\"B1\",\"itemName\":\"B1 name\",\"reason\":\"可能\",\"uncertainty\":\"高\","
      "\"selected\":false},{\"itemId\":\"" +
      a.ToString() +
      "\",\"itemCode\":\"A1\",\"itemName\":\"A1 name\",\"reason\":\"用到鋼筋\","
      "\"uncertainty\":\"低\",\"selected\":true}]");
  EXPECT_EQ(*analysis.Find("aiCandidates"), expected_candidates);
  // A confirmed candidate becomes a result with no amount, percentage or note, even though the
  // request carried a percentage. The unselected b gets no result.
  EXPECT_EQ(ResultLines(*analysis.Find("results")), std::vector<std::string>{"A1 RELATED_ONLY   "});

  // One analysis per job: another key is a conflict, the same key a replay.
  const Answer again = Create("k2", Body(job, both));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, ErrorBody("COST_ANALYSIS_CONFLICT"));
  EXPECT_EQ(Create("k1", Body(job, both)).Data("analysisId"), id);
}

// Confirming nothing still means sending back both candidates, each with selected false; an
// incomplete list would be refused.
TEST_F(FreeText, MayConfirmNoCandidate) {
  const std::string none =
      "[" + Candidate(b, "可能", "高", false) + "," + Candidate(a, "用到鋼筋", "低", false) + "]";
  ASSERT_EQ(Create("k1", Body(job, none)).status, 201);
  // The empty choice is recorded as an empty array, so the decision stays on the analysis even
  // though no result rows exist.
  EXPECT_EQ(f.Scalar("SELECT user_decision_snapshot::text FROM cost_analyses"),
            "{\"selectedItemIds\": []}");
  EXPECT_EQ(f.Scalar("SELECT result_summary ->> 'selectedCount' FROM cost_analyses"), "0");
  EXPECT_EQ(f.Scalar("SELECT count(*) FROM cost_analysis_results"), "0");
}

}  // namespace
}  // namespace costs::testing
