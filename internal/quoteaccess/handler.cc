#include <optional>
#include <string_view>
#include <utility>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/auth/acting_user.h"

namespace quoteaccess {
namespace {

using base::json::Value;
using base::uuid::Uuid;

// A profile or the one visibility flag; anything larger is not one.
constexpr std::size_t kMaxBodyBytes = 4096;

Value CurrentUserJson(const CurrentUser& u) {
  return Value::Object()
      .Set("id", Value::String(u.id.ToString()))
      .Set("displayName", Value::String(u.display_name))
      .Set("phone", Value::String(u.phone))
      .Set("email", Value::String(u.email))
      .Set("isSystemAdministrator", Value::Bool(u.is_system_administrator))
      .Set("permissions",
           Value::Object()
               .Set("canViewAllQuotes", Value::Bool(u.permissions.can_view_all_quotes))
               .Set("canManageCompanySettings",
                    Value::Bool(u.permissions.can_manage_company_settings)))
      .Set("restrictNonAdminToOwnQuotes", Value::Bool(u.restrict_non_admin_to_own_quotes))
      .Set("companyAccessStage", Value::String(u.company_access_stage));
}

Value CompanyVisibilityJson(const CompanyVisibility& v) {
  Value out = Value::Object();
  out.Set("restrictNonAdminToOwnQuotes", Value::Bool(v.restrict_non_admin_to_own_quotes));
  out.Set("updatedAt", Value::String(base::timeutil::FormatRfc3339Nano(v.updated_at)));
  if (v.updated_by) out.Set("updatedBy", Value::String(v.updated_by->ToString()));
  return out;
}

// The one mapping of this family's store errors; the member routes keep the members handler's.
void WriteStoreError(base::http::ResponseWriter& w, const base::Error& err) {
  const base::http::ErrorMapping kMappings[] = {
      {ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {ErrForbidden, 403, "FORBIDDEN"},
      {ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {ErrLocalUserInput, 422, "VALIDATION_ERROR"},
      {ErrLocalUser, 404, "NOT_FOUND"},
      {ErrLastActiveAdmin, 409, "LAST_ACTIVE_ADMIN_REQUIRED"},
  };
  base::http::WriteMappedError(w, err, kMappings, "quoteaccess");
}

template <typename T>
void WriteResult(base::http::ResponseWriter& w, const base::Result<T>& result,
                 Value (*to_json)(const T&)) {
  if (!result) return WriteStoreError(w, result.error());
  base::http::WriteJsonBody(w, 200,
                            base::json::Write(Value::Object().Set("data", to_json(*result))));
}

// True when the body is one JSON object of at most kMaxBodyBytes whose members declare knows;
// otherwise answers 400 INVALID_REQUEST.
template <typename Declare>
bool DecodeBody(base::http::ResponseWriter& w, base::http::Request& req, Declare declare) {
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  const base::Error err =
      !body ? body.error() : base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const Value& v) {
        base::json::ObjectDecoder d(v, "");
        declare(d);
        return d.Finish();
      });
  if (err) base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
  return !err;
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<Repository> repository)
      : repository_(repository), members_(platform::members::NewHandler(std::move(repository))) {}

  void Serve(base::http::ResponseWriter& w, base::http::Request& req) const;

  // The routes of kQuoteAccessRoutes.
  void ShowCurrentUser(base::http::ResponseWriter& w, base::http::Request& req,
                       const Uuid& actor) const {
    WriteResult(w, repository_->CurrentUserOf(req.ctx, actor), &CurrentUserJson);
  }

  void ShowCompanyVisibility(base::http::ResponseWriter& w, base::http::Request& req,
                             const Uuid& actor) const {
    WriteResult(w, repository_->CompanyVisibility(req.ctx, actor), &CompanyVisibilityJson);
  }

  void UpdateCurrentUser(base::http::ResponseWriter& w, base::http::Request& req,
                         const Uuid& actor) const {
    // An absent or null member is the empty text, which the profile rules then judge.
    std::optional<std::string> display_name, phone, email;
    const bool decoded = DecodeBody(w, req, [&](base::json::ObjectDecoder& d) {
      d.Optional("displayName", display_name);
      d.Optional("phone", phone);
      d.Optional("email", email);
    });
    if (!decoded) return;
    const platform::members::ProfileInput input{
        .display_name = display_name.value_or(""),
        .phone = phone.value_or(""),
        .email = email.value_or(""),
    };
    WriteResult(w, repository_->UpdateCurrentUser(req.ctx, actor, input), &CurrentUserJson);
  }

  void UpdateCompanyVisibility(base::http::ResponseWriter& w, base::http::Request& req,
                               const Uuid& actor) const {
    // A body without the member opens the quotes to everyone: false is the flag's zero value.
    std::optional<bool> restrict;
    const bool decoded = DecodeBody(w, req, [&](base::json::ObjectDecoder& d) {
      d.Optional("restrictNonAdminToOwnQuotes", restrict);
    });
    if (!decoded) return;
    WriteResult(w, repository_->UpdateCompanyVisibility(req.ctx, actor, restrict.value_or(false)),
                &CompanyVisibilityJson);
  }

 private:
  std::shared_ptr<Repository> repository_;
  base::http::Handler members_;
};

using QuoteAccessServe = void (Handler::*)(base::http::ResponseWriter&, base::http::Request&,
                                           const Uuid&) const;

constexpr auto kQuoteAccessRoutes = base::http::MakeRouteTable<QuoteAccessServe>({
    {"GET /api/v1/current-user", &Handler::ShowCurrentUser},
    {"PATCH /api/v1/current-user", &Handler::UpdateCurrentUser},
    {"GET /api/v1/company-quote-visibility", &Handler::ShowCompanyVisibility},
    {"PUT /api/v1/company-quote-visibility", &Handler::UpdateCompanyVisibility},
});

void Handler::Serve(base::http::ResponseWriter& w, base::http::Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  if (const QuoteAccessServe* serve = kQuoteAccessRoutes.Match(req)) {
    return (this->**serve)(w, req, *actor);
  }
  // Every other request is the members handler's: the local-user and member-invite paths,
  // whatever their method, and HEAD, which the mux hands to the GET patterns here too but which
  // these answers mean nothing without their body; the members handler answers it 405 as this
  // family would.
  members_(w, req);
}

}  // namespace

const std::span<const std::string_view> kRoutes = kQuoteAccessRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Repository> repository) {
  auto handler = std::make_shared<const Handler>(std::move(repository));
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

}  // namespace quoteaccess
