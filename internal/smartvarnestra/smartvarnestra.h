// Company knowledge that AI answers may cite: one reference text per catalogue item and knowledge
// articles made of ordered paragraphs. Managers write drafts and publish them; any change of a
// published text takes it out of publication again, so the AI context only ever holds text as it
// was when published. The store owns item_ai_references, company_knowledge_articles and
// company_knowledge_article_paragraphs; it reads items, local_users and company_binding.
//
// The store and the handler keep no state besides the pool and the clock and are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace base::json {
class Writer;
}

namespace smartvarnestra {

// The routes this family answers, from the route table beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// Text limits in code points, counted after trimming; the body limit in bytes.
inline constexpr std::size_t maxReferenceTextRunes = 12000;
inline constexpr std::size_t maxArticleTitleRunes = 200;
inline constexpr std::size_t maxParagraphHeadingRunes = 200;
inline constexpr std::size_t maxParagraphBodyRunes = 20000;
inline constexpr std::size_t requestLimitBytes = 131072;

inline const base::Error ErrForbidden = base::Sentinel("smart varnestra permission required");
inline const base::Error ErrInvalidInput = base::Sentinel("invalid smart varnestra input");
inline const base::Error ErrNotFound = base::Sentinel("smart varnestra record not found");

// The editing view of one item's reference; an item without a reference row shows empty text
// and the item's own change stamp.
struct ItemReference {
  base::uuid::Uuid item_id;
  std::string item_code;
  std::string item_name;
  std::string reference_text;
  std::optional<base::Time> published_at;
  std::optional<base::uuid::Uuid> published_by;
  base::Time updated_at;
  base::uuid::Uuid updated_by;
};

struct ItemReferenceInput {
  std::string reference_text;
};

struct ArticleSummary {
  base::uuid::Uuid id;
  std::string title;
  std::optional<base::Time> published_at;
  std::optional<base::uuid::Uuid> published_by;
  base::Time updated_at;
  base::uuid::Uuid updated_by;
  std::optional<base::Time> deleted_at;  // the JSON member is left out while not deleted
};

struct Paragraph {
  base::uuid::Uuid id;
  std::int32_t display_order = 0;
  std::string heading;
  std::string body;
  base::Time updated_at;
  base::uuid::Uuid updated_by;
};

// An article: the summary's members at the same level, then its paragraphs in display order.
struct Article {
  ArticleSummary summary;
  std::vector<Paragraph> paragraphs;
};

struct ParagraphInput {
  // Blank: a new paragraph; otherwise the id of a paragraph of the same article.
  std::string paragraph_id;
  std::string heading;
  std::string body;
};

struct ArticleInput {
  std::string title;
  std::vector<ParagraphInput> paragraphs;
};

// One published item reference as answers cite it ("item:<uuid>").
struct AIItemReference {
  base::uuid::Uuid item_id;
  std::string item_code;
  std::string item_name;
  std::string item_kind;  // empty when the item has no kind
  std::string reference_text;
  base::Time published_at;
  base::Time updated_at;  // the later of the reference's and the item's
  std::string citation_id;
};

// One paragraph of a published article ("article:<uuid>#paragraph:<uuid>").
struct AIArticleParagraph {
  base::uuid::Uuid article_id;
  std::string article_title;
  base::uuid::Uuid paragraph_id;
  std::string heading;
  std::string body;
  base::Time published_at;  // the article's
  base::Time updated_at;    // the later of the article's and the paragraph's
  std::string citation_id;
};

// Everything published, read in one call. Empty lists are written as null.
struct AIContext {
  std::optional<base::uuid::Uuid> company_organization_id;
  std::string company_name;
  std::vector<AIItemReference> item_references;
  std::vector<AIArticleParagraph> article_paragraphs;
};

// The JSON forms, members in their documented order.
void WriteJson(base::json::Writer& w, const ItemReference& v);
void WriteJson(base::json::Writer& w, const ArticleSummary& v);
void WriteJson(base::json::Writer& w, const Article& v);
// after_record, when given, runs after each reference and paragraph: where a caller may hand on
// what has been written so far.
void WriteJson(base::json::Writer& w, const AIContext& v,
               const std::function<void()>& after_record = {});

// The company knowledge store. Every write first checks in SQL that the actor manages company
// knowledge (ErrForbidden otherwise); the reads leave the access decision to their caller.
// Database errors pass through unchanged.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

  base::Result<ItemReference> GetItemReference(const base::Context& ctx,
                                               const base::uuid::Uuid& item_id);
  base::Result<ItemReference> UpsertItemReference(const base::Context& ctx,
                                                  const base::uuid::Uuid& actor_id,
                                                  const base::uuid::Uuid& item_id,
                                                  const ItemReferenceInput& input);
  base::Error DeleteItemReference(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                                  const base::uuid::Uuid& item_id);
  base::Result<ItemReference> PublishItemReference(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor_id,
                                                   const base::uuid::Uuid& item_id);
  base::Result<ItemReference> UnpublishItemReference(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor_id,
                                                     const base::uuid::Uuid& item_id);

  base::Result<std::vector<ArticleSummary>> ListArticles(const base::Context& ctx,
                                                         bool include_deleted);
  base::Result<Article> GetArticle(const base::Context& ctx, const base::uuid::Uuid& article_id);
  base::Result<Article> CreateArticle(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                                      const ArticleInput& input);
  base::Result<Article> UpdateArticle(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                                      const base::uuid::Uuid& article_id,
                                      const ArticleInput& input);
  base::Error DeleteArticle(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                            const base::uuid::Uuid& article_id);
  base::Result<Article> PublishArticle(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                                       const base::uuid::Uuid& article_id);
  base::Result<Article> UnpublishArticle(const base::Context& ctx, const base::uuid::Uuid& actor_id,
                                         const base::uuid::Uuid& article_id);

  // Three separate reads (binding, references, paragraphs), not one snapshot; never a partial
  // context.
  base::Result<AIContext> ReadAIContext(const base::Context& ctx);

 private:
  base::Error requireManager(const base::Context& ctx, const base::uuid::Uuid& actor_id);
  base::Error ensureActiveItem(const base::Context& ctx, const base::uuid::Uuid& item_id);
  base::Result<ArticleSummary> getArticleSummary(const base::Context& ctx,
                                                 const base::uuid::Uuid& article_id);
  base::Result<std::vector<Paragraph>> listParagraphs(const base::Context& ctx,
                                                      const base::uuid::Uuid& article_id);
  base::Time Now() const;

  base::pg::Pool pool_;
  base::Clock now_;
};

// The handler of kRoutes, reading the acting user from the request context and the user's stage
// and rights through users. Registered on both route tables.
base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               std::shared_ptr<quoteaccess::CurrentUserReader> users);

}  // namespace smartvarnestra
