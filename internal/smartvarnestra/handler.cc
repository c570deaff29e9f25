#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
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

constexpr std::string_view kContextPath = "/api/v1/smart-varnestra/ai-context";
constexpr std::string_view kReferencePrefix = "/api/v1/smart-varnestra/item-references/";
constexpr std::string_view kArticlesPath = "/api/v1/smart-varnestra/knowledge-articles";

void writeError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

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
  base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
  out.BeginObject().Key("data");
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

void writeDeleted(ResponseWriter& w, const base::Error& err) {
  if (err) return writeData(w, base::Result<Article>(base::Fail(err)), 0);
  w.WriteHeader(204);
}

// Where a path below a collection names one record: its id segment and what follows it.
struct RecordPath {
  std::string_view id;
  std::string_view tail;  // "", "/publish" or "/unpublish"; anything else is no route
};

std::optional<RecordPath> SplitRecordPath(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  RecordPath p{rest.substr(0, slash), slash == std::string_view::npos ? "" : rest.substr(slash)};
  if (p.tail != "" && p.tail != "/publish" && p.tail != "/unpublish") return std::nullopt;
  return p;
}

class Handler {
 public:
  Handler(std::shared_ptr<Store> store, std::shared_ptr<quoteaccess::CurrentUserReader> users)
      : store_(std::move(store)), users_(std::move(users)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) {
    // Set first, so that no answer of this family, however it ends, is ever cached.
    w.header().Set("Cache-Control", "no-store");
    if (r.path == kContextPath) return serveAIContext(w, r);
    if (r.path.starts_with(kReferencePrefix)) {
      return serveItemReference(w, r, std::string_view(r.path).substr(kReferencePrefix.size()));
    }
    if (r.path == kArticlesPath) return serveArticle(w, r, std::nullopt);
    if (r.path.starts_with(std::string(kArticlesPath) + "/")) {
      return serveArticle(w, r, std::string_view(r.path).substr(kArticlesPath.size() + 1));
    }
    writeError(w, 404, "NOT_FOUND");
  }

 private:
  struct Actor {
    Uuid id;
    quoteaccess::CurrentUser user;
  };

  std::optional<Actor> authorizeUser(ResponseWriter& w, Request& r) {
    std::optional<Uuid> id = platform::auth::ActorID(r.ctx);
    if (!id || id->IsNil()) {
      writeError(w, 401, "UNAUTHENTICATED");
      return std::nullopt;
    }
    base::Result<quoteaccess::CurrentUser> user = users_->CurrentUserOf(r.ctx, *id);
    if (!user) {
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

  static bool canManageSmartVarnestra(const quoteaccess::CurrentUser& u) {
    const std::string& stage = u.company_access_stage;
    if (stage == "LOCAL" || stage == "COMPANY_PENDING") return u.is_system_administrator;
    if (stage == "ACTIVE") {
      return !u.is_system_administrator && u.permissions.can_manage_company_settings;
    }
    return false;
  }

  std::optional<Actor> authorizeManager(ResponseWriter& w, Request& r) {
    std::optional<Actor> actor = authorizeUser(w, r);
    if (!actor) return std::nullopt;
    if (!canManageSmartVarnestra(actor->user)) {
      writeError(w, 403, "FORBIDDEN");
      return std::nullopt;
    }
    return actor;
  }

  void serveAIContext(ResponseWriter& w, Request& r) {
    // The context is one fixed document; a query string would only make caches and logs
    // disagree about what was asked.
    if (r.method != "GET" || !r.raw_query.empty() || r.target.find('?') != std::string::npos) {
      return writeError(w, 404, "NOT_FOUND");
    }
    if (!authorizeUser(w, r)) return;
    base::Result<AIContext> context = store_->ReadAIContext(r.ctx);
    if (!context) return writeData(w, context, 200);
    // Megabytes at the sizes companies publish: the document goes to the connection in pieces as
    // it is written rather than whole at the end, so that no request holds it twice nor touches
    // fresh memory for all of it. Its shape is fixed, so the writer cannot refuse it halfway.
    constexpr std::size_t kPiece = 60 << 10;
    base::http::WriteJsonHead(w, 200);
    base::json::Writer out(base::json::WriteOptions{.trailing_newline = true});
    out.Reserve(kPiece + (4 << 10));
    out.BeginObject().Key("data");
    WriteJson(out, *context, [&] {
      if (out.str().size() < kPiece) return;
      (void)w.Write(out.Drain());
      out.Reserve(kPiece + (4 << 10));
    });
    out.EndObject();
    base::Result<std::string> rest = std::move(out).Finish();
    if (rest) (void)w.Write(*rest);
  }

  void serveItemReference(ResponseWriter& w, Request& r, std::string_view rest) {
    std::optional<RecordPath> path = SplitRecordPath(rest);
    if (!path) return writeError(w, 404, "NOT_FOUND");
    base::Result<Uuid> item = base::uuid::ParseAnyForm(path->id);
    if (!item) return writeError(w, 400, "INVALID_REQUEST");
    const std::string& m = r.method;
    if (path->tail.empty() && m == "GET") {
      if (!authorizeManager(w, r)) return;
      return writeData(w, store_->GetItemReference(r.ctx, *item), 200);
    }
    if (path->tail.empty() && m == "PUT") {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      std::optional<ItemReferenceInput> in = decodeReference(r);
      if (!in) return writeError(w, 400, "INVALID_REQUEST");
      return writeData(w, store_->UpsertItemReference(r.ctx, actor->id, *item, *in), 200);
    }
    if (path->tail.empty() && m == "DELETE") {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      return writeDeleted(w, store_->DeleteItemReference(r.ctx, actor->id, *item));
    }
    if (m == "POST" && !path->tail.empty()) {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      return writeData(w,
                       path->tail == "/publish"
                           ? store_->PublishItemReference(r.ctx, actor->id, *item)
                           : store_->UnpublishItemReference(r.ctx, actor->id, *item),
                       200);
    }
    writeError(w, 404, "NOT_FOUND");
  }

  void serveArticle(ResponseWriter& w, Request& r, std::optional<std::string_view> rest) {
    std::optional<Uuid> id;
    std::string_view tail;
    if (rest && !rest->empty()) {
      std::optional<RecordPath> path = SplitRecordPath(*rest);
      if (!path) return writeError(w, 404, "NOT_FOUND");
      if (!path->id.empty()) {
        base::Result<Uuid> parsed = base::uuid::ParseAnyForm(path->id);
        if (!parsed) return writeError(w, 400, "INVALID_REQUEST");
        id = *parsed;
      }
      tail = path->tail;
    }
    const std::string& m = r.method;
    if (!id && tail.empty() && m == "GET") {
      if (!authorizeManager(w, r)) return;
      return writeData(w, store_->ListArticles(r.ctx, includeDeleted(r)), 200);
    }
    if (!id && tail.empty() && m == "POST") {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      std::optional<ArticleInput> in = decodeArticle(r);
      if (!in) return writeError(w, 400, "INVALID_REQUEST");
      return writeData(w, store_->CreateArticle(r.ctx, actor->id, *in), 201);
    }
    if (!id) return writeError(w, 404, "NOT_FOUND");
    if (tail.empty() && m == "GET") {
      if (!authorizeManager(w, r)) return;
      return writeData(w, store_->GetArticle(r.ctx, *id), 200);
    }
    if (tail.empty() && m == "PATCH") {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      std::optional<ArticleInput> in = decodeArticle(r);
      if (!in) return writeError(w, 400, "INVALID_REQUEST");
      return writeData(w, store_->UpdateArticle(r.ctx, actor->id, *id, *in), 200);
    }
    if (tail.empty() && m == "DELETE") {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      return writeDeleted(w, store_->DeleteArticle(r.ctx, actor->id, *id));
    }
    if (m == "POST" && !tail.empty()) {
      std::optional<Actor> actor = authorizeManager(w, r);
      if (!actor) return;
      return writeData(w,
                       tail == "/publish" ? store_->PublishArticle(r.ctx, actor->id, *id)
                                          : store_->UnpublishArticle(r.ctx, actor->id, *id),
                       200);
    }
    writeError(w, 404, "NOT_FOUND");
  }

  // Only the exact word: the web application sends "true", and anything looser would make a
  // typo show deleted articles.
  static bool includeDeleted(const Request& r) {
    return base::http::QueryValue(r.raw_query, "includeDeleted") == "true";
  }

  // The body as one JSON value of the record, or nothing when any rule of the strict decode
  // refuses it.
  static base::Error decode(Request& r,
                            const std::function<base::Error(const base::json::Value&)>& fn) {
    if (r.header.Get("Content-Type") != "application/json") return base::Error("content type");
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
    return ItemReferenceInput{text.value_or("")};
  }

  static base::Error DecodeParagraph(const base::json::Value& v, const std::string& path,
                                     ParagraphInput& out) {
    if (v.is_null()) return {};
    std::optional<std::string> id, heading, body;
    base::json::ObjectDecoder d(v, path);
    d.Optional("paragraphId", id);
    d.Optional("heading", heading);
    d.Optional("body", body);
    if (base::Error err = d.Finish()) return err;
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

}  // namespace

base::http::Handler NewHandler(std::shared_ptr<Store> store,
                               std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  auto h = std::make_shared<Handler>(std::move(store), std::move(users));
  return [h](ResponseWriter& w, Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace smartvarnestra
