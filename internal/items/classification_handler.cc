// The classification handler: trees and their nodes.
#include <optional>
#include <string>
#include <utility>

#include "base/http/route_table.h"
#include "base/unicode/unicode.h"
#include "internal/items/items.h"
#include "internal/items/respond.h"
#include "platform/auth/acting_user.h"

namespace items {
namespace {

using base::json::ObjectDecoder;
using base::json::Value;
using base::uuid::Uuid;

// Copies the trimmed view into an owned string. Callers test the result for emptiness, so a field
// of blanks such as " " counts as missing, and " MAIN " is kept as "MAIN".
std::string TrimmedField(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

struct createClassificationTreeRequest {
  std::string code, name;
  bool is_primary = false;
};
struct createClassificationNodeRequest {
  std::string parent_id, code, name;
  std::int32_t display_order = 0;
};
// An update replaces all three values, and a member left out of the body keeps its default from
// here. A PATCH without isActive therefore turns the node off, and one without displayOrder sets
// the order to 0.
struct updateClassificationNodeRequest {
  std::string name;
  std::int32_t display_order = 0;
  bool is_active = false;
};

// Reads the body as one JSON object whose members declare names; false when it is not one.
bool DecodeBody(base::http::Request& req, const std::function<void(ObjectDecoder&)>& declare) {
  // Finish runs after declare has named the known members, so that a member nobody declared can
  // fail the decoding; the handlers then answer 400.
  return decodeManagement(req, kMaxBodyBytes, [&](const Value& v) {
    ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
}

class ClassificationHandler {
 public:
  explicit ClassificationHandler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // tree and node are those of the path, nil where it names none.
  struct Call {
    // The two references make a Call good only while its request is being served.
    base::http::ResponseWriter& w;
    base::http::Request& req;
    Uuid actor, tree, node;
    base::Time now;
  };

  // The routes of kClassificationTable.
  void ListTrees(const Call& c) const { List(c.w, c.req); }
  // These adapters give the routes one signature, so that a table of member pointers can hold
  // them; each picks from the Call what its worker needs.
  void AddTree(const Call& c) const { CreateTree(c.w, c.req, c.actor, c.now); }
  void AddNode(const Call& c) const { CreateNode(c.w, c.req, c.actor, c.tree, c.now); }
  void ChangeNode(const Call& c) const { UpdateNode(c.w, c.req, c.actor, c.node, c.now); }

 private:
  // The trees are read in full before anything is written, so a failed query can still be answered
  // with an error status.
  void List(base::http::ResponseWriter& w, base::http::Request& req) const {
    base::Result<std::vector<ClassificationTree>> trees = store_->ListClassificationTrees(req.ctx);
    if (!trees) return writeStoreError(w, trees.error());
    writeManagementData(
        w,
        [&](base::json::Writer& out) {
          out.BeginArray();
          for (const ClassificationTree& t : *trees) PutClassificationTree(out, t);
          out.EndArray();
        },
        {}, 200);
  }

  void CreateTree(base::http::ResponseWriter& w, base::http::Request& req, const Uuid& actor,
                  base::Time now) const {
    createClassificationTreeRequest body;
    if (!DecodeBody(req, [&](ObjectDecoder& d) {
          d.OptionalWith("code", Into(body.code));
          d.OptionalWith("name", Into(body.name));
          d.OptionalWith("isPrimary", Into(body.is_primary));
        })) {
      return writeManagementError(w, 400, "INVALID_REQUEST");
    }
    const std::string code = TrimmedField(body.code);
    const std::string name = TrimmedField(body.name);
    // By now the JSON has the right shape, so bad content gets 422 where an undecodable body got
    // 400.
    if (code.empty() || name.empty()) return writeManagementError(w, 422, "VALIDATION_ERROR");
    // writeIdData takes the store's result whole, id or error, so a failed insert needs no branch
    // here.
    writeIdData(w, "treeId",
                store_->CreateClassificationTree(req.ctx, actor, code, name, body.is_primary, now),
                201);
  }

  void CreateNode(base::http::ResponseWriter& w, base::http::Request& req, const Uuid& actor,
                  const Uuid& tree, base::Time now) const {
    createClassificationNodeRequest body;
    if (!DecodeBody(req, [&](ObjectDecoder& d) {
          d.OptionalWith("parentId", Into(body.parent_id));
          d.OptionalWith("code", Into(body.code));
          d.OptionalWith("name", Into(body.name));
          d.OptionalWith("displayOrder", Into(body.display_order));
        })) {
      return writeManagementError(w, 400, "INVALID_REQUEST");
    }
    const std::string name = TrimmedField(body.name);
    const std::string parent_text = TrimmedField(body.parent_id);
    // Stays empty for a root node. A blank parentId ends up here too; only text that is left after
    // trimming has to be a UUID.
    std::optional<Uuid> parent;
    if (!parent_text.empty()) {
      base::Result<Uuid> id = base::uuid::Parse(parent_text);
      if (!id) return writeManagementError(w, 422, "VALIDATION_ERROR");
      parent = *id;
    }
    // 0 is the lowest order accepted, and -1 gets 422. The code is not checked, since the store
    // draws one when it is blank.
    if (name.empty() || body.display_order < 0) {
      return writeManagementError(w, 422, "VALIDATION_ERROR");
    }
    writeIdData(
        w, "nodeId",
        store_->CreateClassificationNode(req.ctx, actor, tree, parent, TrimmedField(body.code),
                                         name, body.display_order, now),
        201);
  }

  void UpdateNode(base::http::ResponseWriter& w, base::http::Request& req, const Uuid& actor,
                  const Uuid& node, base::Time now) const {
    updateClassificationNodeRequest body;
    if (!DecodeBody(req, [&](ObjectDecoder& d) {
          d.OptionalWith("name", Into(body.name));
          d.OptionalWith("displayOrder", Into(body.display_order));
          d.OptionalWith("isActive", Into(body.is_active));
        })) {
      return writeManagementError(w, 400, "INVALID_REQUEST");
    }
    const std::string name = TrimmedField(body.name);
    if (name.empty() || body.display_order < 0) {
      return writeManagementError(w, 422, "VALIDATION_ERROR");
    }
    const base::Error err = store_->UpdateClassificationNode(
        req.ctx, actor, node, name, body.display_order, body.is_active, now);
    // The store's update yields only an error, so success answers with the id from the path. Both
    // arms are spelled as Result<Uuid> to give the conditional one type.
    writeIdData(w, "nodeId", err ? base::Result<Uuid>(base::Fail(err)) : base::Result<Uuid>(node),
                200);
  }

  std::shared_ptr<Store> store_;
};

using ClassificationServe =
    void (ClassificationHandler::*)(const ClassificationHandler::Call&) const;

void writeClassificationMethodNotAllowed(base::http::ResponseWriter& w) {
  writeManagementError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET pattern, fits no route here.
constexpr auto kClassificationTable = base::http::MakeRouteTable<ClassificationServe>(
    {
        {"GET /api/v1/classification-trees", &ClassificationHandler::ListTrees},
        {"POST /api/v1/classification-trees", &ClassificationHandler::AddTree},
        {"POST /api/v1/classification-trees/{treeId}/nodes", &ClassificationHandler::AddNode},
        {"PATCH /api/v1/classification-nodes/{nodeId}", &ClassificationHandler::ChangeNode},
    },
    base::http::UnroutedAnswer<&writeClassificationMethodNotAllowed>());

// The actor is checked first, so a caller without one gets 401 whatever the path holds; then come
// the ids of the path, and the route last.
void ClassificationHandler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return writeManagementError(w, 401, "UNAUTHENTICATED");
  // The result has two layers: the outer one fails for a malformed id, the inner one is empty for
  // an id that is absent or nil. Only the outer failure is a 400.
  const auto tree = PathUuid(req, "treeId");
  const auto node = PathUuid(req, "nodeId");
  if (!tree || !node) return writeManagementError(w, 400, "INVALID_REQUEST");
  const base::Time now = store_->Now();
  // Find gets w so that it can answer an unmatched request itself; null means there is nothing
  // left to write.
  const ClassificationServe* serve = kClassificationTable.Find(w, req);
  if (!serve) return;
  // A nil tree or node id counts as absent, and then no route fits.
  if ((!req.PathValue("treeId").empty() && !*tree) ||
      (!req.PathValue("nodeId").empty() && !*node)) {
    return writeClassificationMethodNotAllowed(w);
  }
  (this->**serve)(Call{w, req, *actor, tree->value_or(Uuid()), node->value_or(Uuid()), now});
}

}  // namespace

const std::span<const std::string_view> kClassificationRoutes = kClassificationTable.Patterns();

base::http::Handler NewClassificationHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const ClassificationHandler>(std::move(store));
  // The lambda holds the shared pointer by value, so the handler object, and the store with it,
  // lives as long as any copy of the lambda.
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace items
