/*
 * Checks, stores and serves the LINE sync credential. A request passes the identity and permission
 * checks of NewCredentialHandler, then the route table, then a function that works on a
 * CredentialStore; answers say only whether a credential is configured. validateCredential is the
 * shared gate for the PUT route, for reads and writes of the machine store and for the configured
 * check. The prefix it compares with is process-wide state, so ConfigureCredentialPrefix belongs
 * before the first request.
 */
#include "internal/lineinquirysync/credential.h"

#include <algorithm>
#include <utility>

#include "base/encoding/base64.h"
#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"
#include "platform/runtimeconfig/issued_prefix.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/runtimeconfig/secrets.h"

namespace lineinquirysync {
namespace {

// A plain body is 17 bytes of JSON around 47 characters, 64 in all. Even with every character
// written as a six-byte JSON escape it is 17 + 282 = 299, so the limit leaves room for whitespace.
constexpr size_t kMaxCredentialBody = 512;

bool Base64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A function-local static is built on the first call, so static initialisers in other files may
// ask for the prefix before main runs.
platform::runtimeconfig::IssuedPrefix& Prefix() {
  static platform::runtimeconfig::IssuedPrefix prefix(kCredentialPrefixVariable,
                                                      kBuiltInCredentialPrefix);
  return prefix;
}

void WriteConfigured(base::http::ResponseWriter& w, bool configured) {
  base::http::WriteJsonBody(
      w, 200, configured ? R"({"data":{"configured":true}})" : R"({"data":{"configured":false}})");
}

// A failed read and a value of the wrong format both count as not configured, so GET answers 200
// with false even when the store fails. The format is checked here too because a store other than
// MachineCredentialStore may return text it never checked.
bool Configured(const base::Context& ctx, CredentialStore& store) {
  auto stored = store.Read(ctx);
  const bool ok = stored && !validateCredential(*stored);
  if (stored) std::fill(stored->begin(), stored->end(), '\0');
  return ok;
}

void ShowCredential(base::http::ResponseWriter& w, base::http::Request& req,
                    CredentialStore& store) {
  WriteConfigured(w, Configured(req.ctx, store));
}

// Media type, size and JSON shape are judged first and give 400, then the credential format gives
// 422, and a failing store gives 503.
void ReplaceCredential(base::http::ResponseWriter& w, base::http::Request& req,
                       CredentialStore& store) {
  // Exactly this value: the routes of this family take no parameters on their media type.
  if (req.header.Get("Content-Type") != "application/json") {
    base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    return;
  }
  auto body = req.ReadBody(kMaxCredentialBody);
  std::string credential;
  // A body that could not be read, for instance one above the limit, keeps its own error here and
  // so ends in the same 400 as malformed JSON.
  base::Error err = body ? base::json::DecodeStrict(*body, kMaxCredentialBody,
                                                    [&credential](const base::json::Value& v) {
                                                      base::json::ObjectDecoder d(v, "");
                                                      d.Required("credential", credential);
                                                      return d.Finish();
                                                    })
                         : body.error();
  if (body) std::fill(body->begin(), body->end(), '\0');
  if (err) {
    base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    return;
  }
  // An Error is true when it holds a failure, so this branch is the invalid case. Without it a
  // badly formed credential would come back from MachineCredentialStore::Replace as
  // ErrCredentialUnavailable and be answered 503 instead of 422.
  if (validateCredential(credential)) {
    base::http::WriteJsonError(w, 422, "VALIDATION_ERROR");
  } else if (store.Replace(req.ctx, credential)) {
    base::http::WriteJsonError(w, 503, "CREDENTIAL_UNAVAILABLE");
  } else {
    WriteConfigured(w, true);
  }
  std::fill(credential.begin(), credential.end(), '\0');
}

using CredentialServe = void (*)(base::http::ResponseWriter&, base::http::Request&,
                                 CredentialStore&);

void WriteCredentialNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

constexpr auto kCredentialTable = base::http::MakeRouteTable<CredentialServe>(
    {
        {"GET /api/v1/line-sync/credential", &ShowCredential},
        {"PUT /api/v1/line-sync/credential", &ReplaceCredential},
    },
    base::http::UnroutedAnswer<&WriteCredentialNotFound>(true));

}  // namespace

base::Error ConfigureCredentialPrefix(const std::function<std::string(std::string_view)>& env) {
  return Prefix().Configure(env);
}

std::string_view CredentialPrefix() { return Prefix().value(); }

const std::span<const std::string_view> kCredentialRoutes = kCredentialTable.Patterns();

// With a four-character prefix, 47 - 4 leaves 43 characters, and 43 * 6 = 258 bits hold 32 bytes
// with 2 bits over.
base::Error validateCredential(std::string_view credential) {
  const std::string_view prefix = CredentialPrefix();
  if (credential.size() != kCredentialLength || !credential.starts_with(prefix)) {
    return ErrCredentialUnavailable;
  }
  const std::string_view key = credential.substr(prefix.size());
  // The alphabet is checked before decoding, so '+', '/' and '=' are refused whatever the decoder
  // accepts.
  if (!std::all_of(key.begin(), key.end(), Base64UrlChar)) return ErrCredentialUnavailable;
  auto decoded = base::encoding::Base64RawUrlDecode(key);
  const bool ok = decoded && decoded->size() == 32;
  if (decoded) std::fill(decoded->begin(), decoded->end(), 0);
  return ok ? base::Error() : ErrCredentialUnavailable;
}

// A stored value is checked against the prefix in force now, so after the prefix setting changes
// an older credential reads as unavailable though its secret is still there.
base::Result<std::string> MachineCredentialStore::Read(const base::Context& ctx) {
  auto secret = install_dir_.empty()
                    ? platform::runtimeconfig::ReadInstalledMachineSecret(
                          ctx, platform::runtimeconfig::kLineSyncSecret)
                    : platform::runtimeconfig::ReadInstalledMachineSecretIn(
                          ctx, install_dir_, platform::runtimeconfig::kLineSyncSecret);
  if (!secret) return base::Fail(ErrCredentialUnavailable);
  if (validateCredential(*secret)) {
    std::fill(secret->begin(), secret->end(), '\0');
    return base::Fail(ErrCredentialUnavailable);
  }
  return secret;
}

// The format is checked before anything is written, so a refused text leaves the stored secret
// alone.
base::Error MachineCredentialStore::Replace(const base::Context& ctx, std::string_view credential) {
  if (validateCredential(credential)) return ErrCredentialUnavailable;
  base::Error err =
      install_dir_.empty()
          ? platform::runtimeconfig::ReplaceInstalledMachineSecret(
                ctx, platform::runtimeconfig::kLineSyncSecret, credential)
          : platform::runtimeconfig::ReplaceInstalledMachineSecretIn(
                ctx, install_dir_, platform::runtimeconfig::kLineSyncSecret, credential);
  return err ? ErrCredentialUnavailable : base::Error();
}

base::Error MachineCredentialStore::Delete(const base::Context& ctx) {
  base::Error err = install_dir_.empty()
                        ? platform::runtimeconfig::DeleteInstalledMachineSecret(
                              ctx, platform::runtimeconfig::kLineSyncSecret)
                        : platform::runtimeconfig::DeleteInstalledMachineSecretIn(
                              ctx, install_dir_, platform::runtimeconfig::kLineSyncSecret);
  return err ? ErrCredentialUnavailable : base::Error();
}

base::Result<std::string> UnavailableCredentialStore::Read(const base::Context&) {
  return base::Fail(ErrCredentialUnavailable);
}
base::Error UnavailableCredentialStore::Replace(const base::Context&, std::string_view) {
  return ErrCredentialUnavailable;
}
base::Error UnavailableCredentialStore::Delete(const base::Context&) {
  return ErrCredentialUnavailable;
}

// Any mode that IsInstalledMode does not accept gets the unavailable store, so the handler needs
// no mode check: GET says false and a well-formed PUT ends in 503.
std::shared_ptr<CredentialStore> NewRuntimeCredentialStore(std::string_view runtime_mode) {
  if (platform::runtimeconfig::IsInstalledMode(runtime_mode)) {
    return std::make_shared<MachineCredentialStore>();
  }
  return std::make_shared<UnavailableCredentialStore>();
}

base::http::Handler NewCredentialHandler(std::shared_ptr<CredentialStore> credentials,
                                         std::shared_ptr<quoteaccess::CurrentUserReader> users) {
  return [credentials = std::move(credentials), users = std::move(users)](
             base::http::ResponseWriter& w, base::http::Request& req) {
    // Set first, so that refusals carry it as well as successes.
    w.header().Set("Cache-Control", "no-store");
    // The actor is judged before the request itself, so that someone who may not manage the
    // company learns nothing about the routes.
    const std::optional<base::uuid::Uuid> actor = platform::auth::ActorID(req.ctx);
    if (!actor || actor->IsNil()) {
      base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      return;
    }
    auto user = users->CurrentUserOf(req.ctx, *actor);
    if (!user) {
      if (base::Is(user.error(), quoteaccess::ErrUnauthenticated)) {
        base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
      } else {
        base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
      }
      return;
    }
    // The three conditions are independent: a system administrator is refused even with the
    // permission flag set.
    if (user->is_system_administrator || user->company_access_stage != "ACTIVE" ||
        !user->permissions.can_manage_company_settings) {
      base::http::WriteJsonError(w, 403, "FORBIDDEN");
      return;
    }
    // A bare '?' at the end leaves raw_query empty, so the target is searched too.
    if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
      WriteCredentialNotFound(w);
      return;
    }
    // A null result means that no route matched and the 404 has already been written through w.
    if (const CredentialServe* serve = kCredentialTable.Find(w, req)) {
      (*serve)(w, req, *credentials);
    }
  };
}

}  // namespace lineinquirysync
