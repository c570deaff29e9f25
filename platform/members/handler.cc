/*
 * Answers HTTP requests on local users and member invites by checking their input, calling a
 * Repository and writing the outcome as JSON. Serve takes the acting user from the request, then
 * looks the route up in kMemberRoutes, whose entries are pointers to Handler's methods. Those
 * methods parse path ids and bodies first, so malformed input gets 422 without a Repository call.
 * Results go out under "data" through Answer, deletions as an empty 204 through AnswerDeletion,
 * and a Repository error gets its status from WriteStoreError. NewHandler wraps all this in one
 * callable.
 */
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"

namespace platform::members {
namespace {

using base::json::Value;
using base::uuid::Uuid;

// Member bodies are two short members; anything larger is not one.
constexpr std::size_t kMaxBodyBytes = 4096;

Value LocalUserJson(const LocalUser& u) {
  return Value::Object()
      .Set("id", Value::String(u.id.ToString()))
      .Set("displayName", Value::String(u.display_name))
      .Set("email", Value::String(u.email))
      .Set("localRole", Value::String(u.role))
      .Set("isActive", Value::Bool(u.is_active))
      .Set("updatedAt", Value::String(base::timeutil::FormatRfc3339Nano(u.updated_at)));
}

Value MemberInviteJson(const MemberInvite& i) {
  return Value::Object()
      .Set("id", Value::String(i.id.ToString()))
      .Set("email", Value::String(i.email))
      .Set("localRole", Value::String(i.role))
      .Set("isActive", Value::Bool(i.is_active))
      .Set("createdAt", Value::String(base::timeutil::FormatRfc3339Nano(i.created_at)))
      .Set("createdBy", Value::String(i.created_by.ToString()));
}

template <typename T>
Value ListJson(const std::vector<T>& items, Value (*to_json)(const T&)) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  Value list = Value::Array();
  for (const T& item : items) list.Push(to_json(item));
  return list;
}

void WriteData(base::http::ResponseWriter& w, int status, Value data) {
  base::http::WriteJsonBody(w, status,
                            base::json::Write(Value::Object().Set("data", std::move(data))));
}

// The one mapping of store errors. The deletion routes' order comes first, so an error that is
// several sentinels at once answers as the more specific one.
void WriteStoreError(base::http::ResponseWriter& w, const base::Error& err) {
  // ErrLocalUser also stands for a missing invite, so both deletion routes can answer 404. The two
  // input sentinels share the code of WriteValidationError, so a client sees the same 422 whether
  // the handler or the store refused its input.
  const base::http::ErrorMapping kMappings[] = {
      {ErrCannotDeleteSelf, 409, "CANNOT_DELETE_SELF"},
      {ErrCannotDeleteSystemAdmin, 409, "CANNOT_DELETE_SYSTEM_ADMIN"},
      {ErrMemberHasRecords, 409, "MEMBER_HAS_RECORDS"},
      {ErrLastActiveAdmin, 409, "LAST_ACTIVE_ADMIN_REQUIRED"},
      {ErrForbidden, 403, "FORBIDDEN"},
      {ErrLocalUser, 404, "NOT_FOUND"},
      {ErrLocalUserInput, 422, "VALIDATION_ERROR"},
      {ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {ErrUnauthenticated, 401, "UNAUTHENTICATED"},
  };
  base::http::WriteMappedError(w, err, kMappings, "members");
}

void WriteValidationError(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
}

// Reads the body as exactly one JSON object whose members decode declares; false when it does
// not (too long, not JSON, an unknown member, a required one missing or null).
bool DecodeBody(base::http::Request& req,
                const std::function<void(base::json::ObjectDecoder&)>& declare) {
  // A body over the limit fails here and ends, like bad JSON, as the callers' 422 rather than a
  // 413.
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  if (!body) return false;
  const base::Error err = base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const Value& v) {
    // declare names the expected members and the variables to fill; Finish then gives the verdict
    // on the object as a whole. Callers use their variables only after DecodeBody has returned
    // true.
    base::json::ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
  return !err;
}

// Holds no state of a single request and has const methods, so one instance can serve requests in
// parallel as long as its Repository can.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Repository> repository) : repository_(std::move(repository)) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The routes of kMemberRoutes.
  void ListLocalUsers(base::http::ResponseWriter& w, base::http::Request& req,
                      const Uuid& actor) const {
    Answer(w, 200, repository_->ListLocalUsers(req.ctx, actor), &LocalUserJson);
  }

  void ChangeAccess(base::http::ResponseWriter& w, base::http::Request& req,
                    const Uuid& actor) const {
    UpdateAccess(w, req, actor, req.PathValue("userId"));
  }

  void DeleteLocalUser(base::http::ResponseWriter& w, base::http::Request& req,
                       const Uuid& actor) const {
    // The id is parsed before the store decides on permission, so a bad one gets 422 even from an
    // actor who would otherwise get 403.
    const base::Result<Uuid> target = base::uuid::Parse(req.PathValue("userId"));
    if (!target) return WriteValidationError(w);
    AnswerDeletion(w, repository_->DeleteLocalUser(req.ctx, actor, *target));
  }

  void ListMemberInvites(base::http::ResponseWriter& w, base::http::Request& req,
                         const Uuid& actor) const {
    Answer(w, 200, repository_->ListMemberInvites(req.ctx, actor), &MemberInviteJson);
  }

  void InviteMember(base::http::ResponseWriter& w, base::http::Request& req,
                    const Uuid& actor) const {
    CreateInvite(w, req, actor);
  }

  void DeleteMemberInvite(base::http::ResponseWriter& w, base::http::Request& req,
                          const Uuid& actor) const {
    const base::Result<Uuid> invite = base::uuid::Parse(req.PathValue("inviteId"));
    if (!invite) return WriteValidationError(w);
    AnswerDeletion(w, repository_->DeleteMemberInvite(req.ctx, actor, *invite));
  }

 private:
  void UpdateAccess(base::http::ResponseWriter& w, base::http::Request& req, const Uuid& actor,
                    std::string_view user_id) const {
    const base::Result<Uuid> target = base::uuid::Parse(user_id);
    if (!target) return WriteValidationError(w);
    // is_active starts as false, so if isActive were optional, {"localRole":"ADMIN"} would
    // deactivate the user. Required turns that body into a 422.
    LocalUserAccessInput input;
    const bool decoded = DecodeBody(req, [&](base::json::ObjectDecoder& d) {
      d.Required("localRole", input.role);
      d.Required("isActive", input.is_active);
    });
    if (!decoded) return WriteValidationError(w);
    // Any string passes as a role up to here, and the Repository judges it: the tests expect "
    // ADMIN " to come back as ADMIN and "admin" to get 422.
    Answer(w, 200, repository_->UpdateLocalUserAccess(req.ctx, actor, *target, input),
           &LocalUserJson);
  }

  void CreateInvite(base::http::ResponseWriter& w, base::http::Request& req,
                    const Uuid& actor) const {
    std::string email;
    std::string role;
    const bool decoded = DecodeBody(req, [&](base::json::ObjectDecoder& d) {
      d.Required("email", email);
      d.Required("localRole", role);
    });
    if (!decoded) return WriteValidationError(w);
    // The status is 201 even when an existing invite was updated, since the result does not say
    // which of the two happened.
    Answer(w, 201, repository_->CreateOrUpdateMemberInvite(req.ctx, actor, email, role),
           &MemberInviteJson);
  }

  template <typename T>
  static void Answer(base::http::ResponseWriter& w, int status, const base::Result<T>& result,
                     Value (*to_json)(const T&)) {
    if (!result) return WriteStoreError(w, result.error());
    WriteData(w, status, to_json(*result));
  }
  // Chosen for lists: given Result<vector<LocalUser>> and &LocalUserJson, the overload above would
  // have to deduce T as both vector<LocalUser> and LocalUser, so it drops out.
  template <typename T>
  static void Answer(base::http::ResponseWriter& w, int status,
                     const base::Result<std::vector<T>>& result, Value (*to_json)(const T&)) {
    if (!result) return WriteStoreError(w, result.error());
    WriteData(w, status, ListJson(*result, to_json));
  }

  static void AnswerDeletion(base::http::ResponseWriter& w, const base::Error& err) {
    if (err) return WriteStoreError(w, err);
    w.WriteHeader(204);
  }

  std::shared_ptr<Repository> repository_;
};

using MemberServe = void (Handler::*)(base::http::ResponseWriter&, base::http::Request&,
                                      const Uuid&) const;

void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kMemberRoutes = base::http::MakeRouteTable<MemberServe>(
    {
        {"GET /api/v1/local-users", &Handler::ListLocalUsers},
        {"PATCH /api/v1/local-users/{userId}", &Handler::ChangeAccess},
        {"DELETE /api/v1/local-users/{userId}", &Handler::DeleteLocalUser},
        {"GET /api/v1/member-invites", &Handler::ListMemberInvites},
        {"POST /api/v1/member-invites", &Handler::InviteMember},
        {"DELETE /api/v1/member-invites/{inviteId}", &Handler::DeleteMemberInvite},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

// Removing users and the invites stay on the loopback side.
constexpr auto kPublicMemberPatterns =
    kMemberRoutes.PatternsServedBy({&Handler::ListLocalUsers, &Handler::ChangeAccess});

void Handler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  // The actor is checked before the route, so a request that fits no route gets 401 without an
  // actor and 405 with one.
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  // Find takes w because it writes the 405 itself when nothing matches, and then returns null. On
  // a match it points at the table's entry, itself a pointer to member, hence the two stars.
  if (const MemberServe* serve = kMemberRoutes.Find(w, req)) (this->**serve)(w, req, *actor);
}

}  // namespace

const std::span<const std::string_view> kRoutes = kMemberRoutes.Patterns();
const std::span<const std::string_view> kPublicRoutes = kPublicMemberPatterns;

base::http::Handler NewHandler(std::shared_ptr<Repository> repository) {
  // The returned callable shares ownership of the Handler, and through it of the Repository, so
  // both live at least as long as the callable.
  auto handler = std::make_shared<const Handler>(std::move(repository));
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace platform::members
