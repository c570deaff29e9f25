/*
 * Each test builds its own KnowledgeDatabase, drives the Store through it and compares the
 * returned values and error kinds with what SQL reads back from the tables. The small builders at
 * the top shape article input and render a context as JSON, and the table-driven cases run under
 * SCOPED_TRACE so that a failure names its row. Writes go through the store with an actor id,
 * while items, bindings and item flags are changed directly in SQL or by the fixture. The order of
 * calls inside a test matters: saving withdraws a publication, publishing needs content, and the
 * newest change decides the order of lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/smartvarnestra/knowledge_testing.h"
#include "internal/smartvarnestra/smartvarnestra.h"

namespace smartvarnestra {
namespace {

using base::uuid::Uuid;
using testing::ErrorOf;
using testing::ErrorText;
using testing::KnowledgeDatabase;

// Repeats bytes, so a three-byte character given 12000 times makes 12000 code points in 36000
// bytes. The limit tests depend on that gap to tell a code point count from a byte count.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// With the default argument the article has no paragraphs, which on an update means removing those
// it has.
ArticleInput Input(std::string title, std::vector<ParagraphInput> paragraphs = {}) {
  return {std::move(title), std::move(paragraphs)};
}
// The body comes first here because nearly every call needs just that, while ParagraphInput itself
// is filled as id, heading, body. An empty id asks for a new paragraph.
ParagraphInput Para(std::string body, std::string id = "", std::string heading = "") {
  return {std::move(id), std::move(heading), std::move(body)};
}

// A writer failure turns into an empty string, so the comparison with the expected JSON fails
// instead of the helper reading a missing value.
std::string ContextJson(const AIContext& c) {
  base::json::Writer w;
  WriteJson(w, c);
  return std::move(w).Finish().value_or("");
}

// The permission rule is probed through one write, UpsertItemReference, with a valid item and
// text, so that the actor is the only ground for refusal. System administrators manage until the
// binding is ACTIVE; from then on it is the active ADMIN of the bound organisation.
TEST(Managers, AreDecidedByStageRoleAndBoundOrganisation) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.AddItem({.code = "A-1"});
  // Bind is used here for the organisation id it returns. The loop deletes this binding and
  // inserts its own row with the same id, so that `org` is the bound organisation in every case
  // that has a binding.
  const Uuid org = db.Bind("ACTIVE");
  const Uuid other_org = base::uuid::NewV4();
  struct Case {
    std::string name;
    std::string stage;  // "LOCAL": no binding row
    // Rows that set no role run with the default of UserSpec; only the MEMBER row overrides it.
    testing::UserSpec user;
    bool manager;
  };
  const Case kCases[] = {
      {"system administrator, LOCAL", "LOCAL", {.system_administrator = true}, true},
      {"system administrator, COMPANY_PENDING",
       "COMPANY_PENDING",
       {.system_administrator = true},
       true},
      {"system administrator, ACTIVE", "ACTIVE", {.system_administrator = true}, false},
      {"inactive system administrator",
       "LOCAL",
       {.system_administrator = true, .active = false},
       false},
      {"ADMIN of the bound organisation", "ACTIVE", {.organization = org}, true},
      {"ADMIN of another organisation", "ACTIVE", {.organization = other_org}, false},
      {"ADMIN without organisation", "ACTIVE", {}, false},
      {"MEMBER of the bound organisation",
       "ACTIVE",
       {.role = "MEMBER", .organization = org},
       false},
      {"ADMIN of the organisation while pending", "COMPANY_PENDING", {.organization = org}, false},
      {"inactive ADMIN", "ACTIVE", {.organization = org, .active = false}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One system administrator at most: the fixture's own one stands in for the row under test.
    db.Exec("UPDATE local_users SET is_system_administrator = false");
    const Uuid actor = db.AddUser(c.user);
    // Clearing the table first leaves one binding row at most, and none for LOCAL, which is how
    // that stage is represented.
    db.Exec("DELETE FROM company_binding");
    if (c.stage != "LOCAL") {
      db.Exec(
          "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
          "hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), $1, 'Acme', "
          "'acme.example.com', $2, now(), now())",
          org, c.stage);
    }
    // The braces build the reference input from the text alone. The actor is created anew for each
    // case, so no rights carry over from the row before.
    base::Error err = ErrorOf(db.store().UpsertItemReference(db.ctx(), actor, item, {"text"}));
    if (c.manager) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrForbidden)) << ErrorText(err);
    }
    // Dropping the reference makes the next case start from an item without a row. The users
    // themselves stay in the table; only the administrator flag is taken back.
    db.Exec("DELETE FROM item_ai_references");
    db.Exec("UPDATE local_users SET is_system_administrator = false WHERE id = $1", actor);
  }
  // A null actor is refused as forbidden, not as invalid input, unlike the null item ids in the
  // tests below.
  EXPECT_TRUE(
      base::Is(ErrorOf(db.store().CreateArticle(db.ctx(), Uuid(), Input("t"))), ErrForbidden));
}

// An item without a reference row is not an error: the store answers with the item's code, an
// empty text, no publication, and the change time and author of the item itself. ErrNotFound is
// kept for items that are deleted or unknown, and ErrInvalidInput for the null id.
TEST(ItemReferences, ReadAsTheItemWhenThereIsNoRow) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.AddItem({.code = "A-1"});
  const Uuid deleted = db.AddItem({.code = "D-1", .deleted = true});
  auto v = db.store().GetItemReference(db.ctx(), item);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->item_code, "A-1");
  EXPECT_EQ(v->reference_text, "");
  EXPECT_FALSE(v->published_at);
  EXPECT_FALSE(v->published_by);
  // With no reference row to date the view, the time and the user both come from the item, which
  // the fixture creates at kItemTime in the name of its administrator.
  EXPECT_EQ(v->updated_at, KnowledgeDatabase::kItemTime);
  EXPECT_EQ(v->updated_by, db.admin());
  EXPECT_TRUE(base::Is(ErrorOf(db.store().GetItemReference(db.ctx(), deleted)), ErrNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(db.store().GetItemReference(db.ctx(), Uuid())), ErrInvalidInput));
  EXPECT_TRUE(
      base::Is(ErrorOf(db.store().GetItemReference(db.ctx(), base::uuid::NewV4())), ErrNotFound));
}

// Trimming comes before counting, and the count is in code points with 12000 as the highest
// allowed value.
TEST(ItemReferences, TrimAndCountCodePoints) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.AddItem({.code = "A-1"});
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    // Compared only when `ok` is true, so refused rows leave it empty.
    std::string stored;
  };
  const std::string han = "\xe5\xb7\xa5";  // one code point, three bytes
  // The last row has 12004 code points as given and 12000 once the two blanks at each end are
  // gone, so it would fail if the length were taken before trimming. The Chinese row passes at
  // 36000 bytes, and one more ASCII letter after it makes 12001 and is refused.
  const Case kCases[] = {
      {"white space only, U+00A0 and U+3000 included", " \t\n\xc2\xa0\xe3\x80\x80", true, ""},
      {"trimmed at both ends", "\xe3\x80\x80 text\n", true, "text"},
      {"12000 Chinese characters", Repeat(han, 12000), true, Repeat(han, 12000)},
      {"12001 code points", Repeat(han, 12000) + "x", false, ""},
      {"12000 after trimming", "  " + Repeat("a", 12000) + "  ", true, Repeat("a", 12000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = db.store().UpsertItemReference(db.ctx(), db.admin(), item, {c.text});
    if (!c.ok) {
      EXPECT_TRUE(base::Is(ErrorOf(v), ErrInvalidInput)) << ErrorText(ErrorOf(v));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->reference_text, c.stored);
    // The row is read back as well, since the returned value alone would not show that the trimmed
    // text is what was stored.
    EXPECT_EQ(db.Text("SELECT reference_text FROM item_ai_references WHERE item_id = $1", item),
              c.stored);
  }
  // A null id is bad input, while a well-formed id that matches no item is not found; callers can
  // tell the two apart.
  EXPECT_TRUE(base::Is(ErrorOf(db.store().UpsertItemReference(db.ctx(), db.admin(), Uuid(), {"x"})),
                       ErrInvalidInput));
  EXPECT_TRUE(base::Is(
      ErrorOf(db.store().UpsertItemReference(db.ctx(), db.admin(), base::uuid::NewV4(), {"x"})),
      ErrNotFound));
}

// Follows one reference through save, publish, save again, deactivation and unpublish. Publication
// lives on the reference row and activity on the item, and the context needs both.
TEST(ItemReferences, PublishOnlyActiveItemsWithText) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid item = db.AddItem({.code = "A-1"});
  const Uuid bare = db.AddItem({.code = "B-1"});

  // A blank text is stored empty and cannot be published; a missing row cannot either.
  ASSERT_TRUE(s.UpsertItemReference(db.ctx(), db.admin(), item, {"\xe3\x80\x80"}));
  EXPECT_TRUE(
      base::Is(ErrorOf(s.PublishItemReference(db.ctx(), db.admin(), item)), ErrInvalidInput));
  EXPECT_TRUE(
      base::Is(ErrorOf(s.PublishItemReference(db.ctx(), db.admin(), bare)), ErrInvalidInput));
  // For the same item without a row, publishing reports invalid input because there is no text,
  // but unpublishing reports not found because there is nothing to withdraw.
  EXPECT_TRUE(base::Is(ErrorOf(s.UnpublishItemReference(db.ctx(), db.admin(), bare)), ErrNotFound));

  ASSERT_TRUE(s.UpsertItemReference(db.ctx(), db.admin(), item, {"Pipe text"}));
  auto published = s.PublishItemReference(db.ctx(), db.admin(), item);
  ASSERT_TRUE(published) << published.error().Message();
  ASSERT_TRUE(published->published_at);
  EXPECT_EQ(published->published_by, db.admin());
  // Publishing counts as a change of the row, and both times are the same instant.
  EXPECT_EQ(published->updated_at, *published->published_at);

  // Saving the same text again unpublishes it.
  auto saved = s.UpsertItemReference(db.ctx(), db.admin(), item, {"Pipe text"});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->published_at);
  EXPECT_FALSE(saved->published_by);
  // No WHERE is needed, since `bare` never received a row and the table holds a single one. The
  // fixture renders an SQL null as the text NULL.
  EXPECT_EQ(db.Text("SELECT published_at FROM item_ai_references"), "NULL");

  // An inactive item: publishing refused, unpublishing works, the context leaves it out until
  // the item is active again.
  ASSERT_TRUE(s.PublishItemReference(db.ctx(), db.admin(), item));
  db.Exec("UPDATE items SET is_active = false WHERE id = $1", item);
  EXPECT_EQ(s.ReadAIContext(db.ctx()).value().item_references.size(), 0u);
  EXPECT_TRUE(
      base::Is(ErrorOf(s.PublishItemReference(db.ctx(), db.admin(), item)), ErrInvalidInput));
  db.Exec("UPDATE items SET is_active = true WHERE id = $1", item);
  // The count going from 0 back to 1 without a new publish shows that deactivation only hides a
  // reference and leaves its publication in place.
  EXPECT_EQ(s.ReadAIContext(db.ctx()).value().item_references.size(), 1u);
  db.Exec("UPDATE items SET is_active = false WHERE id = $1", item);
  auto unpublished = s.UnpublishItemReference(db.ctx(), db.admin(), item);
  ASSERT_TRUE(unpublished) << unpublished.error().Message();
  EXPECT_FALSE(unpublished->published_at);
  // Activated once more so that the last check can only be 0 because of the unpublish, not because
  // the item is inactive.
  db.Exec("UPDATE items SET is_active = true WHERE id = $1", item);
  EXPECT_EQ(s.ReadAIContext(db.ctx()).value().item_references.size(), 0u);
}

// Deletion removes the row itself and can be repeated: an existing item without a reference counts
// as success. A deleted item or a null id is still an error.
TEST(ItemReferences, DeleteForGood) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  const Uuid item = db.AddItem({.code = "A-1"});
  const Uuid deleted = db.AddItem({.code = "D-1", .deleted = true});
  EXPECT_FALSE(s.DeleteItemReference(db.ctx(), db.admin(), item)) << "no row: nothing to do";
  ASSERT_TRUE(s.UpsertItemReference(db.ctx(), db.admin(), item, {"x"}));
  EXPECT_FALSE(s.DeleteItemReference(db.ctx(), db.admin(), item));
  EXPECT_EQ(db.Text("SELECT count(*) FROM item_ai_references"), "0");
  EXPECT_TRUE(base::Is(s.DeleteItemReference(db.ctx(), db.admin(), deleted), ErrNotFound));
  EXPECT_TRUE(base::Is(s.DeleteItemReference(db.ctx(), db.admin(), Uuid()), ErrInvalidInput));
}

// Pins the limits at both sides, in code points: 200 for a title, 200 for a heading, 20000 for a
// body. Title and body must not be blank, while the paragraph list may be empty.
TEST(Articles, NormaliseTheirInput) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  const std::string han = "\xe6\x96\x87";
  struct Case {
    std::string name;
    ArticleInput input;
    bool ok;
  };
  // Ids are not trimmed like texts: a blank one means a new paragraph, but a uuid with a space
  // before it is refused. The braced form parses, and an id not yet in use is accepted on
  // creation.
  const Case kCases[] = {
      {"no paragraphs", Input("Title"), true},
      {"200 Chinese characters", Input(Repeat(han, 200), {Para("b")}), true},
      {"title of 201 code points", Input(Repeat(han, 201)), false},
      {"blank title", Input("\xe3\x80\x80 \t"), false},
      {"heading of 200", Input("t", {Para("b", "", Repeat("h", 200))}), true},
      {"heading of 201", Input("t", {Para("b", "", Repeat("h", 201))}), false},
      {"body of 20000", Input("t", {Para(Repeat(han, 20000))}), true},
      {"body of 20001", Input("t", {Para(Repeat(han, 20001))}), false},
      {"blank body", Input("t", {Para(" \xc2\xa0 ")}), false},
      {"id with blanks around it", Input("t", {Para("b", " " + base::uuid::NewV4().ToString())}),
       false},
      {"id that is no uuid", Input("t", {Para("b", "p-1")}), false},
      {"blank id is a new paragraph", Input("t", {Para("b", "  ")}), true},
      {"braced id of a new paragraph",
       Input("t", {Para("b", "{" + base::uuid::NewV4().ToString() + "}")}), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = db.store().CreateArticle(db.ctx(), db.admin(), c.input);
    if (c.ok) {
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(a), ErrInvalidInput)) << ErrorText(ErrorOf(a));
    }
  }
  // A given id that already exists fails in the database and leaves nothing behind.
  const std::string taken = db.Text("SELECT id::text FROM company_knowledge_article_paragraphs");
  const std::string before = db.Text("SELECT count(*) FROM company_knowledge_articles");
  auto dup = db.store().CreateArticle(db.ctx(), db.admin(), Input("t", {Para("b", taken)}));
  EXPECT_FALSE(dup);
  // The clash is not reported as invalid input, because creation does not look the id up
  // beforehand. The equal article count afterwards shows that the article written along with it
  // was rolled back.
  EXPECT_FALSE(base::Is(ErrorOf(dup), ErrInvalidInput));
  EXPECT_EQ(db.Text("SELECT count(*) FROM company_knowledge_articles"), before);
}

// An article needs at least one paragraph to be published, and a deleted one can no longer be
// read, changed, published, unpublished or deleted again.
TEST(Articles, PublishOnlyWithParagraphs) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  auto empty = s.CreateArticle(db.ctx(), db.admin(), Input("Empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->paragraphs.empty());
  EXPECT_FALSE(empty->summary.published_at);
  EXPECT_TRUE(base::Is(ErrorOf(s.PublishArticle(db.ctx(), db.admin(), empty->summary.id)),
                       ErrInvalidInput));
  // An id without an article gets the same answer as an article without paragraphs. ErrNotFound
  // appears below for a deleted article, whose paragraphs are still there.
  EXPECT_TRUE(base::Is(ErrorOf(s.PublishArticle(db.ctx(), db.admin(), base::uuid::NewV4())),
                       ErrInvalidInput));

  auto a = s.CreateArticle(db.ctx(), db.admin(), Input("A", {Para("one"), Para("two")}));
  ASSERT_TRUE(a);
  auto published = s.PublishArticle(db.ctx(), db.admin(), a->summary.id);
  ASSERT_TRUE(published) << published.error().Message();
  EXPECT_TRUE(published->summary.published_at);
  auto unpublished = s.UnpublishArticle(db.ctx(), db.admin(), a->summary.id);
  ASSERT_TRUE(unpublished);
  EXPECT_FALSE(unpublished->summary.published_at);

  EXPECT_FALSE(s.DeleteArticle(db.ctx(), db.admin(), a->summary.id));
  EXPECT_TRUE(
      base::Is(ErrorOf(s.PublishArticle(db.ctx(), db.admin(), a->summary.id)), ErrNotFound));
  EXPECT_TRUE(
      base::Is(ErrorOf(s.UnpublishArticle(db.ctx(), db.admin(), a->summary.id)), ErrNotFound));
  EXPECT_TRUE(base::Is(s.DeleteArticle(db.ctx(), db.admin(), a->summary.id), ErrNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(s.GetArticle(db.ctx(), a->summary.id)), ErrNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(s.UpdateArticle(db.ctx(), db.admin(), a->summary.id, Input("x"))),
                       ErrNotFound));
  EXPECT_EQ(db.Text("SELECT count(*) FROM company_knowledge_article_paragraphs WHERE article_id "
                    "= $1",
                    a->summary.id),
            "2")
      << "a deleted article keeps its paragraphs";
}

// An update sends the complete paragraph list: entries with a known id are kept and changed,
// entries without one are added, and those left out are removed. Position in the list sets
// display_order, counted from 1.
TEST(Articles, ReorderKeepingIds) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  auto a =
      s.CreateArticle(db.ctx(), db.admin(), Input("A", {Para("one"), Para("two"), Para("three")}));
  ASSERT_TRUE(a);
  const Uuid id = a->summary.id;
  ASSERT_TRUE(s.PublishArticle(db.ctx(), db.admin(), id));
  // Sorted by id, so the string does not change with the display order. It would change if the
  // update deleted and inserted paragraphs again instead of changing them in place.
  const std::string created_before = db.Text(
      "SELECT string_agg(id::text || created_at::text, ',' ORDER BY id) "
      "FROM company_knowledge_article_paragraphs");

  std::vector<ParagraphInput> reversed;
  // Sends the list backwards with every body altered, so that both order and text must move along
  // with the id: "three!", "two!", "one!".
  for (auto it = a->paragraphs.rbegin(); it != a->paragraphs.rend(); ++it) {
    reversed.push_back(Para(it->body + "!", it->id.ToString()));
  }
  auto updated = s.UpdateArticle(db.ctx(), db.admin(), id, Input("A2", reversed));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_FALSE(updated->summary.published_at) << "every update unpublishes";
  EXPECT_EQ(updated->summary.title, "A2");
  ASSERT_EQ(updated->paragraphs.size(), 3u);
  // For i = 0 the expected paragraph is the old index 2, with display_order 1 and the body
  // "three!".
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updated->paragraphs[i].id, a->paragraphs[2 - i].id);
    EXPECT_EQ(updated->paragraphs[i].display_order, static_cast<int>(i + 1));
    EXPECT_EQ(updated->paragraphs[i].body, a->paragraphs[2 - i].body + "!");
  }
  EXPECT_EQ(db.Text("SELECT string_agg(id::text || created_at::text, ',' ORDER BY id) "
                    "FROM company_knowledge_article_paragraphs"),
            created_before);

  // Refused lists change nothing, the title included.
  auto other = s.CreateArticle(db.ctx(), db.admin(), Input("B", {Para("b")}));
  ASSERT_TRUE(other);
  // After the reversal this is the paragraph that was created last, "three".
  const std::string first = updated->paragraphs[0].id.ToString();
  struct Case {
    std::string name;
    std::vector<ParagraphInput> paragraphs;
  };
  const Case kCases[] = {
      {"another article's paragraph", {Para("x", other->paragraphs[0].id.ToString())}},
      {"an unknown id", {Para("x", base::uuid::NewV4().ToString())}},
      {"one id twice", {Para("x", first), Para("y", first)}},
  };
  // Folds title, ids, positions and bodies into one string, so a single comparison catches a
  // change to any of them.
  const std::string snapshot_sql =
      "SELECT a.title || string_agg(p.id::text || p.display_order || p.body, ',' ORDER BY p.id) "
      "FROM company_knowledge_articles a JOIN company_knowledge_article_paragraphs p "
      "ON p.article_id = a.id WHERE a.id = $1 GROUP BY a.title";
  const std::string before = db.Text(snapshot_sql, id);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Here an id from elsewhere is invalid input, unlike on creation, where a taken id fails in
    // the database. The title "Z" must not stick, which shows that the update is all or nothing.
    EXPECT_TRUE(
        base::Is(ErrorOf(s.UpdateArticle(db.ctx(), db.admin(), id, Input("Z", c.paragraphs))),
                 ErrInvalidInput));
    EXPECT_EQ(db.Text(snapshot_sql, id), before);
  }

  // A new paragraph between kept ones, then an empty list that removes them all.
  auto mixed =
      s.UpdateArticle(db.ctx(), db.admin(), id, Input("A3", {Para("new"), Para("kept", first)}));
  ASSERT_TRUE(mixed) << mixed.error().Message();
  ASSERT_EQ(mixed->paragraphs.size(), 2u);
  EXPECT_EQ(mixed->paragraphs[1].id.ToString(), first);
  EXPECT_EQ(mixed->paragraphs[0].display_order, 1);
  // Published while it still has paragraphs, so that the check after emptying it shows the
  // publication being withdrawn.
  ASSERT_TRUE(s.PublishArticle(db.ctx(), db.admin(), id));
  auto emptied = s.UpdateArticle(db.ctx(), db.admin(), id, Input("A4"));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->paragraphs.empty());
  EXPECT_FALSE(emptied->summary.published_at);
  // Paragraphs left out of an update are gone from the table, in contrast to those of a deleted
  // article.
  EXPECT_EQ(db.Text("SELECT count(*) FROM company_knowledge_article_paragraphs WHERE article_id "
                    "= $1",
                    id),
            "0");
}

// The order follows the last change, not the creation. By creation C would lead the live list;
// publishing A afterwards puts A first, and deleting B last puts B on top once deleted articles
// are asked for.
TEST(Articles, ListNewestFirstAndDeletedOnRequest) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  auto a = s.CreateArticle(db.ctx(), db.admin(), Input("A", {Para("a")}));
  auto b = s.CreateArticle(db.ctx(), db.admin(), Input("B", {Para("b")}));
  auto c = s.CreateArticle(db.ctx(), db.admin(), Input("C"));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(s.PublishArticle(db.ctx(), db.admin(), a->summary.id));
  ASSERT_FALSE(s.DeleteArticle(db.ctx(), db.admin(), b->summary.id));

  auto live = s.ListArticles(db.ctx(), false);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].id, a->summary.id) << "freshly published first";
  EXPECT_EQ((*live)[1].id, c->summary.id);
  auto all = s.ListArticles(db.ctx(), true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, b->summary.id);
  EXPECT_TRUE((*all)[0].deleted_at);
  EXPECT_FALSE((*all)[1].deleted_at);
}

// Empty lists are written as null, not as [], and the company fields are present even without a
// binding. The item added here has no reference and so leaves no trace.
TEST(AIContext, IsEmptyWithoutBindingOrPublication) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  db.AddItem({.code = "A-1"});
  auto c = db.store().ReadAIContext(db.ctx());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(ContextJson(*c),
            R"({"companyOrganizationId":null,"companyName":"","itemReferences":null,)"
            R"("articleParagraphs":null})");
}

// Checks the whole context at once: references by item code, paragraphs grouped by article with
// the most recently published article first, and within an article by position.
TEST(AIContext, OrdersReferencesByCodeAndParagraphsByArticle) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  // A binding that is still pending already supplies the company's id and name.
  const Uuid org = db.Bind("COMPANY_PENDING", "Acme Builders");
  // B-2 is added before A-1, so that the expected code order differs from the order in which the
  // items were created.
  const Uuid b = db.AddItem({.code = "B-2", .kind = ""});
  const Uuid a = db.AddItem({.code = "A-1", .kind = "LABOR"});
  const Uuid hidden = db.AddItem({.code = "C-3"});
  for (const Uuid& item : {a, b, hidden}) {
    ASSERT_TRUE(s.UpsertItemReference(db.ctx(), db.admin(), item, {"ref"}));
    ASSERT_TRUE(s.PublishItemReference(db.ctx(), db.admin(), item));
  }
  // The item is deleted after its reference was published, so the context must leave it out on
  // account of the item and not for lack of publication.
  db.Exec("UPDATE items SET deleted_at = now(), deleted_by = $2 WHERE id = $1", hidden, db.admin());
  auto older = s.CreateArticle(db.ctx(), db.admin(), Input("Old", {Para("o1"), Para("o2")}));
  auto newer = s.CreateArticle(db.ctx(), db.admin(), Input("New", {Para("n1")}));
  auto draft = s.CreateArticle(db.ctx(), db.admin(), Input("Draft", {Para("d1")}));
  ASSERT_TRUE(older && newer && draft);
  // The draft stays unpublished on purpose, and its "d1" must not appear among the three
  // paragraphs.
  ASSERT_TRUE(s.PublishArticle(db.ctx(), db.admin(), older->summary.id));
  ASSERT_TRUE(s.PublishArticle(db.ctx(), db.admin(), newer->summary.id));

  auto c = s.ReadAIContext(db.ctx());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->company_organization_id, org);
  EXPECT_EQ(c->company_name, "Acme Builders");
  ASSERT_EQ(c->item_references.size(), 2u);
  EXPECT_EQ(c->item_references[0].item_code, "A-1");
  EXPECT_EQ(c->item_references[0].item_kind, "LABOR");
  EXPECT_EQ(c->item_references[1].item_kind, "");
  EXPECT_EQ(c->item_references[0].citation_id, "item:" + a.ToString());
  // Five characters of "item:" and 36 of the uuid make 41.
  EXPECT_EQ(c->item_references[0].citation_id.size(), 41u);
  EXPECT_EQ(c->item_references[0].updated_at, c->item_references[0].published_at)
      << "publishing stamps the row later than the item";
  ASSERT_EQ(c->article_paragraphs.size(), 3u);
  EXPECT_EQ(c->article_paragraphs[0].body, "n1");
  EXPECT_EQ(c->article_paragraphs[1].body, "o1");
  EXPECT_EQ(c->article_paragraphs[2].body, "o2");
  const AIArticleParagraph& p = c->article_paragraphs[1];
  EXPECT_EQ(p.citation_id,
            "article:" + older->summary.id.ToString() + "#paragraph:" + p.paragraph_id.ToString());
  // "article:" has 8 characters and "#paragraph:" 11; with two uuids of 36 that makes 91.
  EXPECT_EQ(p.citation_id.size(), 91u);

  // The item's own later change shows as the reference's change time.
  db.Exec("UPDATE items SET updated_at = '2030-01-01T00:00:00Z' WHERE id = $1", a);
  auto later = s.ReadAIContext(db.ctx());
  ASSERT_TRUE(later);
  EXPECT_EQ(base::timeutil::FormatRfc3339(later->item_references[0].updated_at),
            "2030-01-01T00:00:00Z");
}

}  // namespace
}  // namespace smartvarnestra
