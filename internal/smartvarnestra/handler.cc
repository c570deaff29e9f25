/*
 * Answers the HTTP routes for item references, knowledge articles and the AI context, turning a
 * request into a store call and its result into JSON or a coded error. A request enters through
 * ServeHTTP, which parses the id in the path and lets the route table pick a member function. That
 * function authorizes the actor before it reads a body or calls the store, then passes the result
 * to writeData or writeDeleted. The context route differs on success: it streams its document
 * instead of building it whole. The Handler keeps no state per request, only the two shared
 * pointers it was made with.
 */
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "platform/auth/acting_user.h"

namespace smartvarnestra {

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::uuid::Uuid;

void writeError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

// Store errors become statuses here and nowhere else, so a route needs no error handling of its
// own. The status argument counts only on success; an error that matches none of the three kinds
// answers 500.
template <typename T>
void writeData(ResponseWriter& w, const base::Result<T>& result, int status) {
  if (!result) {
    // The error's text stays in the server: it may name tables and constraints.
    const base::Error& err = result.error();
    if (base::Is(err, ErrForbidden)) return writeError(w, 403, "FORBIDDEN");
    if (base::Is(err, ErrInvalidInput)) return writeError(w, 422, "VALIDATION_ERROR");
    if (base::Is(err, ErrNotFound)) return writeError(w, 404, "NOT_FOUND");
    return writeError(w, 500, "INTERNAL_ERROR");
  }
  // The body is built whole before a status is sent, so a writer that fails can still be answered
  // with a 500.
  base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
  // The choice must be made at compile time: a vector has no WriteJson overload, so the other
  // branch would not compile for it. An empty list comes out as [] here, while the AI context
  // writes its empty lists as null.
  if constexpr (std::is_same_v<T, std::vector<ArticleSummary>>) {
    out.BeginArray();
    for (const ArticleSummary& s : *result) WriteJson(out, s);
    out.EndArray();
  } else {
    WriteJson(out, *result);
  }
  out.EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return writeError(w, 500, "INTERNAL_ERROR");
  base::http::WriteJsonBody(w, status, *body);
}

// A set error goes through writeData to share its mapping. Article is only a type to fill the
// template with, and the 0 is never sent, because an error result does not reach the success path.
// A 204 has no body, so no content type is set either.
void writeDeleted(ResponseWriter& w, const base::Error& err) {
  if (err) return writeData(w, base::Result<Article>(base::Fail(err)), 0);
  w.WriteHeader(204);
}

class Handler {
 public:
  Handler(std::shared_ptr<Store> store, std::shared_ptr<quoteaccess::CurrentUserReader> users)
      : store_(std::move(store)), users_(std::move(users)) {}

  void ServeHTTP(ResponseWriter& w, Request& r);

 private:
  // The caller as read once for this request. Write routes pass id on to the store; user serves
  // the checks made here.
  struct Actor {
    Uuid id;
    quoteaccess::CurrentUser user;
  };

  // An empty result means the refusal has already been written, so the caller must return without
  // writing anything more. A missing or nil id is refused before the user is looked up.
  std::optional<Actor> authorizeUser(ResponseWriter& w, Request& r) {
    std::optional<Uuid> id = platform::auth::ActorID(r.ctx);
    if (!id || id->IsNil()) {
      writeError(w, 401, "UNAUTHENTICATED");
      return std::nullopt;
    }
    base::Result<quoteaccess::CurrentUser> user = users_->CurrentUserOf(r.ctx, *id);
    if (!user) {
      // Only the reader's own verdict that there is no such user becomes a 401. Other failures
      // answer 500, so that a fault in the server does not look like a lost sign-in.
      if (base::Is(user.error(), quoteaccess::ErrUnauthenticated)) {
        writeError(w, 401, "UNAUTHENTICATED");
      } else {
        writeError(w, 500, "INTERNAL_ERROR");
      }
      return std::nullopt;
    }
    // Once the company is bound and active, its knowledge belongs to its members: the local
    // system administrator keeps only the maintenance routes.
    if (user->is_system_administrator && user->company_access_stage == "ACTIVE") {
      writeError(w, 403, "FORBIDDEN");
      return std::nullopt;
    }
    return Actor{*id, std::move(*user)};
  }

  // The right changes hands with the stage: the system administrator manages under LOCAL and
  // COMPANY_PENDING, a member with the company settings right under ACTIVE. A stage not named here
  // gives nobody the right. The administrator test under ACTIVE repeats a refusal of
  // authorizeUser, so the answer holds without that call too.
  static bool canManageSmartVarnestra(const quoteaccess::CurrentUser& u) {
    const std::string& stage = u.company_access_stage;
    if (stage == "LOCAL" || stage == "COMPANY_PENDING") return u.is_system_administrator;
    if (stage == "ACTIVE") {
      return !u.is_system_administrator && u.permissions.can_manage_company_settings;
    }
    return false;
  }

  // Adds the management right to the checks of authorizeUser. As there, an empty result means that
  // one answer has been written, by whichever step refused.
  std::optional<Actor> authorizeManager(ResponseWriter& w, Request& r) {
    std::optional<Actor> actor = authorizeUser(w, r);
    if (!actor) return std::nullopt;
    if (!canManageSmartVarnestra(actor->user)) {
      writeError(w, 403, "FORBIDDEN");
      return std::nullopt;
    }
    return actor;
  }

 public:
  // The routes of kKnowledgeRoutes, each given the id its path names (nil where it names none).
  void serveAIContext(ResponseWriter& w, Request& r, const Uuid&) {
    // The context is one fixed document; a query string would only make caches and logs
    // disagree about what was asked.
    if (!r.raw_query.empty() || r.target.find('?') != std::string::npos) {
      // A bare question mark leaves raw_query empty, which is why the target is searched as well.
      // This comes before authorization, so a query gets 404 even without an actor.
      return writeError(w, 404, "NOT_FOUND");
    }
    if (!authorizeUser(w, r)) return;
    base::Result<AIContext> context = store_->ReadAIContext(r.ctx);
    // The last point at which a failure can choose the status: the head written below commits the
    // answer to 200.
    if (!context) return writeData(w, context, 200);
    // Megabytes at the sizes companies publish: the document goes to the connection in pieces as
    // it is written rather than whole at the end, so that no request holds it twice nor touches
    // fresh memory for all of it. Its shape is fixed, so the writer cannot refuse it halfway.
    constexpr std::size_t kPiece = 60 << 10;
    base::http::WriteJsonHead(w, 200);
    base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
    // Room for 64 KiB: a piece leaves only after the record that brings it to 60 KiB, and the
    // spare 4 KiB lets that record end without growing the buffer. At 61,000 bytes nothing is sent
    // yet; a record of 3,000 more makes 64,000, which still fits in 65,536.
    out.Reserve(kPiece + (4 << 10));
    out.BeginObject().Key("data");
    // The callback runs between records, so a piece ends at a record's end. A record larger than a
    // piece is sent whole and the buffer grows for it.
    WriteJson(out, *context, [&] {
      if (out.str().size() < kPiece) return;
      (void)w.Write(out.Drain());
      out.Reserve(kPiece + (4 << 10));
    });
    out.EndObject();
    // What was written since the last drain, at the least the closing braces and the newline. A
    // short document is sent entirely from here.
    base::Result<std::string> rest = std::move(out).Finish();
    if (rest) (void)w.Write(*rest);
  }

  void getItemReference(ResponseWriter& w, Request& r, const Uuid& item) {
    if (!authorizeManager(w, r)) return;
    writeData(w, store_->GetItemReference(r.ctx, item), 200);
  }

  void putItemReference(ResponseWriter& w, Request& r, const Uuid& item) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    // Decoded after authorization, so a caller without the right gets 403 whatever the body holds.
    // A body of the wrong form is a 400 here; one of the right form whose content the store
    // refuses is a 422 from writeData.
    std::optional<ItemReferenceInput> in = decodeReference(r);
    if (!in) return writeError(w, 400, "INVALID_REQUEST");
    writeData(w, store_->UpsertItemReference(r.ctx, actor->id, item, *in), 200);
  }

  void deleteItemReference(ResponseWriter& w, Request& r, const Uuid& item) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    writeDeleted(w, store_->DeleteItemReference(r.ctx, actor->id, item));
  }

  void publishItemReference(ResponseWriter& w, Request& r, const Uuid& item) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    // The request's body is not read on this route, nor on the other publish and unpublish routes,
    // so whatever it holds is ignored.
    writeData(w, store_->PublishItemReference(r.ctx, actor->id, item), 200);
  }

  void unpublishItemReference(ResponseWriter& w, Request& r, const Uuid& item) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    writeData(w, store_->UnpublishItemReference(r.ctx, actor->id, item), 200);
  }

  void listArticles(ResponseWriter& w, Request& r, const Uuid&) {
    if (!authorizeManager(w, r)) return;
    writeData(w, store_->ListArticles(r.ctx, includeDeleted(r)), 200);
  }

  void createArticle(ResponseWriter& w, Request& r, const Uuid&) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    std::optional<ArticleInput> in = decodeArticle(r);
    if (!in) return writeError(w, 400, "INVALID_REQUEST");
    writeData(w, store_->CreateArticle(r.ctx, actor->id, *in), 201);
  }

  void getArticle(ResponseWriter& w, Request& r, const Uuid& id) {
    if (!authorizeManager(w, r)) return;
    writeData(w, store_->GetArticle(r.ctx, id), 200);
  }

  void updateArticle(ResponseWriter& w, Request& r, const Uuid& id) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    // The decoder is the one createArticle uses: a title left out reaches the store as an empty
    // string and paragraphs left out as an empty list, so the store cannot tell them from members
    // sent empty.
    std::optional<ArticleInput> in = decodeArticle(r);
    if (!in) return writeError(w, 400, "INVALID_REQUEST");
    writeData(w, store_->UpdateArticle(r.ctx, actor->id, id, *in), 200);
  }

  void deleteArticle(ResponseWriter& w, Request& r, const Uuid& id) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    writeDeleted(w, store_->DeleteArticle(r.ctx, actor->id, id));
  }

  void publishArticle(ResponseWriter& w, Request& r, const Uuid& id) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    writeData(w, store_->PublishArticle(r.ctx, actor->id, id), 200);
  }

  void unpublishArticle(ResponseWriter& w, Request& r, const Uuid& id) {
    std::optional<Actor> actor = authorizeManager(w, r);
    if (!actor) return;
    writeData(w, store_->UnpublishArticle(r.ctx, actor->id, id), 200);
  }

 private:
  // Only the exact word: the web application sends "true", and anything looser would make a
  // typo show deleted articles.
  static bool includeDeleted(const Request& r) {
    // When the name is repeated the first value decides: true followed by 0 includes the deleted
    // articles, false followed by true does not.
    return base::http::QueryValue(r.raw_query, "includeDeleted") == "true";
  }

  // The body as one JSON value of the record, or nothing when any rule of the strict decode
  // refuses it.
  static base::Error decode(Request& r,
                            const std::function<base::Error(const base::json::Value&)>& fn) {
    // Compared as a whole string: a charset parameter or other letter case is refused. The error's
    // text goes no further than the two decoders below, which keep only the fact of a refusal.
    if (r.header.Get("Content-Type") != "application/json") return base::Error("content type");
    // A request without a body is read as empty text and left to the strict decode to judge.
    base::Result<std::string> body =
        r.body == nullptr ? std::string() : r.ReadBody(requestLimitBytes);
    if (!body) return body.error();
    return base::json::DecodeStrict(*body, requestLimitBytes, fn);
  }

  static std::optional<ItemReferenceInput> decodeReference(Request& r) {
    std::optional<std::string> text;
    base::Error err = decode(r, [&](const base::json::Value& v) {
      base::json::ObjectDecoder d(v, "");
      d.Optional("referenceText", text);
      return d.Finish();
    });
    if (err) return std::nullopt;
    // A member left out becomes an empty text, so {} is a well-formed body and its content is for
    // the store to judge.
    return ItemReferenceInput{text.value_or("")};
  }

  // Decodes one element of the paragraphs list. A null element is accepted and leaves out as it
  // was passed in.
  static base::Error DecodeParagraph(const base::json::Value& v, const std::string& path,
                                     ParagraphInput& out) {
    if (v.is_null()) return {};
    std::optional<std::string> id, heading, body;
    base::json::ObjectDecoder d(v, path);
    d.Optional("paragraphId", id);
    d.Optional("heading", heading);
    d.Optional("body", body);
    if (base::Error err = d.Finish()) return err;
    // Assigned only once Finish has accepted the object, so a refused paragraph leaves out
    // untouched.
    out = {id.value_or(""), heading.value_or(""), body.value_or("")};
    return {};
  }

  static std::optional<ArticleInput> decodeArticle(Request& r) {
    std::optional<std::string> title;
    std::vector<ParagraphInput> paragraphs;
    base::Error err = decode(r, [&](const base::json::Value& v) {
      base::json::ObjectDecoder d(v, "");
      d.Optional("title", title);
      d.Optional<ParagraphInput>("paragraphs", paragraphs, DecodeParagraph);
      return d.Finish();
    });
    if (err) return std::nullopt;
    return ArticleInput{title.value_or(""), std::move(paragraphs)};
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<quoteaccess::CurrentUserReader> users_;
};

using Serve = void (Handler::*)(ResponseWriter&, Request&, const Uuid&);

// Serves both the route table's answer to an unrouted request and the refusal of a slash in an id,
// so the two look alike to the client.
void writeNotFound(ResponseWriter& w) { writeError(w, 404, "NOT_FOUND"); }

// HEAD, which the mux hands to the GET patterns, is no route here.
constexpr auto kKnowledgeRoutes = base::http::MakeRouteTable<Serve>(
    {
        {"GET /api/v1/smart-varnestra/ai-context", &Handler::serveAIContext},
        {"GET /api/v1/smart-varnestra/item-references/{itemId}", &Handler::getItemReference},
        {"PUT /api/v1/smart-varnestra/item-references/{itemId}", &Handler::putItemReference},
        {"DELETE /api/v1/smart-varnestra/item-references/{itemId}", &Handler::deleteItemReference},
        {"POST /api/v1/smart-varnestra/item-references/{itemId}/publish",
         &Handler::publishItemReference},
        {"POST /api/v1/smart-varnestra/item-references/{itemId}/unpublish",
         &Handler::unpublishItemReference},
        {"GET /api/v1/smart-varnestra/knowledge-articles", &Handler::listArticles},
        {"POST /api/v1/smart-varnestra/knowledge-articles", &Handler::createArticle},
        {"GET /api/v1/smart-varnestra/knowledge-articles/{articleId}", &Handler::getArticle},
        {"PATCH /api/v1/smart-varnestra/knowledge-articles/{articleId}", &Handler::updateArticle},
        {"DELETE /api/v1/smart-varnestra/knowledge-articles/{articleId}", &Handler::deleteArticle},
        {"POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/publish",
         &Handler::publishArticle},
        {"POST /api/v1/smart-varnestra/knowledge-articles/{articleId}/unpublish",
         &Handler::unpublishArticle},
    },
    base::http::UnroutedAnswer<&writeNotFound>());

// Authorization is not done here: a function added to the route table must call authorizeUser or
// authorizeManager itself before it touches the store.
void Handler::ServeHTTP(ResponseWriter& w, Request& r) {
  // Set first, so that no answer of this family, however it ends, is ever cached.
  w.header().Set("Cache-Control", "no-store");
  // The record's id is read before its route: a malformed one is refused whatever the method.
  Uuid id;
  // Both names fill the same id, as a pattern holds one of them at most. Where it holds neither,
  // id stays nil.
  for (std::string_view name : {"itemId", "articleId"}) {
    const std::string_view text = r.PathValue(name);
    if (text.empty()) continue;
    // One path segment; an escaped slash in it names no record.
    if (text.contains('/')) return writeNotFound(w);
    // Accepts more than the canonical form, such as upper case or surrounding braces. The nil id
    // parses too; refusing it is left to the store.
    base::Result<Uuid> parsed = base::uuid::ParseAnyForm(text);
    if (!parsed) return writeError(w, 400, "INVALID_REQUEST");
    id = *parsed;
  }
  // Find is given the writer because it answers an unrouted request itself, so a null result needs
  // nothing more here.
  if (const Serve* serve = kKnowledgeRoutes.Find(w, r)) (this->**serve)(w, r, id);
}

}  // namespace

// Taken from the table that dispatches, so the patterns to mount and the routes served cannot
// drift apart.
const std::span<const std::string_view> kRoutes = kKnowledgeRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  // The returned function holds a share of the Handler, which therefore lives as long as the last
  // copy of that function.
  auto h = std::make_shared<Handler>(std::move(store), std::move(users));
  return [h](ResponseWriter& w, Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace smartvarnestra
