/*
 * Writes the package's records as JSON, member by member in a fixed order. Small helpers write the
 * ids and times, and the WriteJson overloads each open and close one object, so they must be
 * called where the writer expects a value. No error is returned from here: the caller learns of
 * one when it finishes the writer.
 */
#include <array>

#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/smartvarnestra/smartvarnestra.h"

namespace smartvarnestra {

namespace {

using base::json::Writer;

void Id(Writer& w, std::string_view key, const base::uuid::Uuid& id) {
  // The 36 characters are 32 hex digits and 4 hyphens with no terminator, so the view below has to
  // be given its length.
  const std::array<char, 36> text = id.Text();
  w.Key(key).String(std::string_view(text.data(), text.size()));
}
void At(Writer& w, std::string_view key, base::Time t) {
  w.Key(key).String(base::timeutil::FormatRfc3339Nano(t));
}
// The key is written in both cases: an absent id shows as null, not as a missing member.
void OptionalId(Writer& w, std::string_view key, const std::optional<base::uuid::Uuid>& id) {
  w.Key(key);
  id ? w.String(id->ToString()) : w.Null();
}
void OptionalAt(Writer& w, std::string_view key, const std::optional<base::Time>& t) {
  w.Key(key);
  t ? w.String(base::timeutil::FormatRfc3339Nano(*t)) : w.Null();
}

// Writes members without an object around them, so that a list entry and a full article share them
// at the same level. An article that is not deleted has no deletedAt at all, unlike publishedAt,
// which is null when unset.
void SummaryMembers(Writer& w, const ArticleSummary& v) {
  Id(w, "id", v.id);
  w.Key("title").String(v.title);
  OptionalAt(w, "publishedAt", v.published_at);
  OptionalId(w, "publishedBy", v.published_by);
  At(w, "updatedAt", v.updated_at);
  Id(w, "updatedBy", v.updated_by);
  if (v.deleted_at) At(w, "deletedAt", *v.deleted_at);
}

}  // namespace

void WriteJson(Writer& w, const ItemReference& v) {
  w.BeginObject();
  Id(w, "itemId", v.item_id);
  w.Key("itemCode").String(v.item_code);
  w.Key("itemName").String(v.item_name);
  w.Key("referenceText").String(v.reference_text);
  OptionalAt(w, "publishedAt", v.published_at);
  OptionalId(w, "publishedBy", v.published_by);
  At(w, "updatedAt", v.updated_at);
  Id(w, "updatedBy", v.updated_by);
  w.EndObject();
}

void WriteJson(Writer& w, const ArticleSummary& v) {
  w.BeginObject();
  SummaryMembers(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const Article& v) {
  w.BeginObject();
  SummaryMembers(w, v.summary);
  // Written as [] when there are no paragraphs, in contrast to the null lists of the context.
  w.Key("paragraphs").BeginArray();
  for (const Paragraph& p : v.paragraphs) {
    w.BeginObject();
    Id(w, "id", p.id);
    w.Key("displayOrder").Int(p.display_order);
    w.Key("heading").String(p.heading);
    w.Key("body").String(p.body);
    At(w, "updatedAt", p.updated_at);
    Id(w, "updatedBy", p.updated_by);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The after_record function may be empty. Otherwise it runs once after each record of either list,
// and not at all for empty lists.
void WriteJson(Writer& w, const AIContext& v, const std::function<void()>& after_record) {
  w.BeginObject();
  OptionalId(w, "companyOrganizationId", v.company_organization_id);
  w.Key("companyName").String(v.company_name);
  // Empty lists are null here: the answer worker's readers have always seen them so.
  w.Key("itemReferences");
  if (v.item_references.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AIItemReference& r : v.item_references) {
      w.BeginObject();
      Id(w, "itemId", r.item_id);
      w.Key("itemCode").String(r.item_code);
      w.Key("itemName").String(r.item_name);
      w.Key("itemKind").String(r.item_kind);
      w.Key("referenceText").String(r.reference_text);
      At(w, "publishedAt", r.published_at);
      At(w, "updatedAt", r.updated_at);
      w.Key("citationId").String(r.citation_id);
      w.EndObject();
      // The object is closed but its array is still open, so a callback may take the text written
      // so far but must not write to the writer itself.
      if (after_record) after_record();
    }
    w.EndArray();
  }
  w.Key("articleParagraphs");
  if (v.article_paragraphs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AIArticleParagraph& p : v.article_paragraphs) {
      w.BeginObject();
      Id(w, "articleId", p.article_id);
      w.Key("articleTitle").String(p.article_title);
      Id(w, "paragraphId", p.paragraph_id);
      w.Key("heading").String(p.heading);
      w.Key("body").String(p.body);
      At(w, "publishedAt", p.published_at);
      At(w, "updatedAt", p.updated_at);
      w.Key("citationId").String(p.citation_id);
      w.EndObject();
      if (after_record) after_record();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace smartvarnestra
