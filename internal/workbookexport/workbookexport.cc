#include "internal/workbookexport/workbookexport.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/document/document.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace workbookexport {
namespace {

const base::Error errItemNumberingRequired =
    base::Sentinel("saved varnestra requires item numbering");

// ---- Item numbers ------------------------------------------------------------------------

// Recursion is bounded by the reader's depth cap on the document.
base::Error ReadNumberingNodes(const base::json::Value& list, const std::string& path,
                               std::vector<varnestras::numbering::Node>& out) {
  if (list.is_null()) return {};
  if (!list.is_array()) return base::Error("json: " + path + " is not an array");
  out.reserve(list.elements().size());
  for (const base::json::Value& v : list.elements()) {
    if (!v.is_object()) return base::Error("json: " + path + " holds a node that is not an object");
    varnestras::numbering::Node& n = out.emplace_back();
    for (auto [name, target] : {std::pair{"id", &n.ID}, {"sourceFragment", &n.SourceFragment}}) {
      const base::json::Value* m = v.Find(name);
      if (m == nullptr || m->is_null()) continue;
      if (!m->is_string())
        return base::Error("json: node member " + std::string(name) + " is not a string");
      *target = m->string_value();
    }
    if (const base::json::Value* children = v.Find("children")) {
      if (base::Error err = ReadNumberingNodes(*children, path + "/children", n.Children)) {
        return err;
      }
    }
  }
  return {};
}

bool ValidIdentifier(const base::http::Request& req) {
  for (std::string_view name : {"draftId", "versionId"}) {
    const std::string_view value = req.PathValue(name);
    if (!value.empty()) return base::uuid::Parse(value).has_value();
  }
  return false;
}

class StoreViewAuthorizer : public ViewAuthorizer {
 public:
  explicit StoreViewAuthorizer(std::shared_ptr<quoteaccess::Store> store)
      : store_(std::move(store)) {}
  base::Error RequireDraftView(const base::Context& ctx, const base::uuid::Uuid& actor,
                               const base::uuid::Uuid& draft_id) override {
    return store_->RequireDraftView(ctx, actor, draft_id);
  }
  base::Error RequireVersionView(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& version_id) override {
    return store_->RequireVersionView(ctx, actor, version_id);
  }

 private:
  std::shared_ptr<quoteaccess::Store> store_;
};

}  // namespace

base::Result<std::vector<varnestras::numbering::Number>> DeriveItemNumbers(
    std::string_view document) {
  base::Result<base::json::Value> root =
      base::json::Parse(document, {.max_bytes = varnestras::document::kMaxDocumentBytes});
  if (!root) return base::Fail(base::Wrap(root.error(), "decode saved varnestra"));
  if (!root->is_object()) {
    return base::Fail(
        base::Wrap(base::Error("json: document is not an object"), "decode saved varnestra"));
  }
  std::vector<varnestras::numbering::Node> nodes;
  if (const base::json::Value* list = root->Find("nodes")) {
    if (base::Error err = ReadNumberingNodes(*list, "/nodes", nodes)) {
      return base::Fail(base::Wrap(err, "decode saved varnestra"));
    }
  }
  const base::json::Value* numbering = root->Find("itemNumbering");
  if (numbering == nullptr || numbering->is_null()) return base::Fail(errItemNumberingRequired);
  varnestras::numbering::Rule rule;
  if (base::Error err = varnestras::numbering::FromJson(*numbering, "/itemNumbering", rule)) {
    return base::Fail(base::Wrap(err, "decode saved varnestra"));
  }
  return varnestras::numbering::Derive(nodes, rule);
}

std::shared_ptr<ViewAuthorizer> NewViewAuthorizer(std::shared_ptr<quoteaccess::Store> store) {
  return std::make_shared<StoreViewAuthorizer>(std::move(store));
}

PostgresRepository::PostgresRepository(base::pg::Pool pool, std::shared_ptr<ViewAuthorizer> access)
    : pool_(std::move(pool)), access_(std::move(access)) {}

base::Result<DraftSource> PostgresRepository::LoadDraft(const base::Context&,
                                                        const base::uuid::Uuid&,
                                                        const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

base::Result<FormalSource> PostgresRepository::LoadFormal(const base::Context&,
                                                          const base::uuid::Uuid&,
                                                          const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

Service::Service(std::shared_ptr<SourceRepository> repository, base::Clock clock,
                 base::timeutil::Zone location)
    : repository_(std::move(repository)), clock_(std::move(clock)), location_(location) {}

base::Result<std::string> Service::ExportDraft(const base::Context&, const base::uuid::Uuid&,
                                               const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<std::string> Service::ExportFormal(const base::Context&, const base::uuid::Uuid&,
                                                const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<VarnestraExportProjection> Service::ProjectDraft(const base::Context&,
                                                              const base::uuid::Uuid&,
                                                              const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}
base::Result<VarnestraExportProjection> Service::ProjectFormal(const base::Context&,
                                                               const base::uuid::Uuid&,
                                                               const base::uuid::Uuid&) {
  return base::Fail(platform::standin::kNotImplemented);
}

Handler NewHandlerWithPCCES(std::shared_ptr<Exporter>, std::shared_ptr<Exporter>) {
  Handler h;
  h.serve = [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    const std::optional<std::string> profile = base::http::QueryValue(req.raw_query, "profile");
    if (!profile || (*profile != "GENERAL" && *profile != "PCCES" && *profile != "PCCES_XML")) {
      return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    }
    if (!ValidIdentifier(req)) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    platform::standin::WriteNotImplemented(w);
  };
  h.readiness = [](base::http::ResponseWriter& w, base::http::Request& req) {
    if (!platform::auth::RequireActingUser(w, req)) return;
    if (!ValidIdentifier(req)) return base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    platform::standin::WriteNotImplemented(w);
  };
  return h;
}

}  // namespace workbookexport
