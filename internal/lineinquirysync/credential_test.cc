/*
 * Checks the credential format, the HTTP handler and the store that keeps a machine secret.
 * Handler tests call the handler directly with in-memory users and credentials and compare status
 * and exact body; store tests write real files below a temporary folder. The shared credentials
 * take their prefix during static initialisation, while the prefix itself is process-wide, so a
 * test that configures another one must put the built-in one back before it ends.
 */
#include "internal/lineinquirysync/credential.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/fsutil/atomic_replace.h"
#include "base/fsutil/files.h"
#include "base/http/httptest.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"
#include "platform/product/identity_testing.h"
#include "platform/runtimeconfig/secrets.h"

namespace lineinquirysync {
namespace {

// 32 bytes of base64url without padding behind the issued prefix.
const std::string kGoodCredential =
    std::string(CredentialPrefix()) + "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
// Made only of '_' and '-' before its last character, the two characters in which base64url
// differs from plain base64. As a second valid value it also shows that a replacement took effect.
const std::string kOtherCredential =
    std::string(CredentialPrefix()) + "_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-4";

// Cutting to 46 characters and adding '+', '/' or '=' gives 47 again, so the alphabet decides and
// not the length; likewise the foreign prefix replaces four characters with four.
TEST(ValidateCredential, AcceptsOnlyThePrefixAnd32Base64UrlBytes) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const Case kCases[] = {
      {"issued", kGoodCredential, true},
      {"url-safe characters", kOtherCredential, true},
      {"46 characters", kGoodCredential.substr(0, 46), false},
      {"48 characters", kGoodCredential + "A", false},
      {"plus", kGoodCredential.substr(0, 46) + "+", false},
      {"slash", kGoodCredential.substr(0, 46) + "/", false},
      {"padding", kGoodCredential.substr(0, 46) + "=", false},
      {"other prefix", "abcd" + kGoodCredential.substr(4), false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = validateCredential(c.text);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrCredentialUnavailable));
    }
  }
}

// The user the handler reads for the actor, as the quote-access store would answer.
class StubUsers : public quoteaccess::CurrentUserReader {
 public:
  base::Result<quoteaccess::CurrentUser> CurrentUserOf(const base::Context&,
                                                       const base::uuid::Uuid&) override {
    if (err) return base::Fail(err);
    return user;
  }
  quoteaccess::CurrentUser user;
  base::Error err;
};

// Meets each condition of the handler: an active company, the permission, and
// is_system_administrator left at its default, which has to be false for the 200 answers.
quoteaccess::CurrentUser CompanyAdmin() {
  quoteaccess::CurrentUser u;
  u.id = base::uuid::NewV4();
  u.company_access_stage = "ACTIVE";
  u.permissions.can_manage_company_settings = true;
  return u;
}

// A credential kept in memory, counting every replacement it was asked for.
class MemoryCredentials : public CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    std::lock_guard lock(mu);
    if (!value) return base::Fail(ErrCredentialUnavailable);
    return *value;
  }
  // Takes any text unchecked, so a bad credential that leaves value and replaces untouched was
  // stopped by the handler and not by the store.
  base::Error Replace(const base::Context&, std::string_view credential) override {
    std::lock_guard lock(mu);
    ++replaces;
    value = std::string(credential);
    return {};
  }
  base::Error Delete(const base::Context&) override { return {}; }
  std::mutex mu;
  std::optional<std::string> value;
  int replaces = 0;
};

struct Exchange {
  int status;
  std::string body, cache_control;
};

// Runs one request through the handler without a server. An empty content_type leaves the header
// out; actor = false leaves the context without a user id, and otherwise a fresh random id serves
// because StubUsers ignores it.
Exchange Send(const base::http::Handler& h, const std::string& method, const std::string& target,
              const std::string& body = "", const std::string& content_type = "application/json",
              bool actor = true) {
  base::http::TestRequest req = base::http::NewRequest(method, target, body);
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  if (actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
  base::http::ResponseRecorder rec;
  h(rec, req);
  return {rec.code(), rec.body(), std::string(rec.header().Get("Cache-Control"))};
}

std::string Code(const std::string& code) { return "{\"error\":{\"code\":\"" + code + "\"}}\n"; }
constexpr char kPath[] = "/api/v1/line-sync/credential";
// Ends in a newline that the literal in WriteConfigured lacks; the response writer adds it.
constexpr char kConfigured[] = "{\"data\":{\"configured\":true}}\n";
constexpr char kNotConfigured[] = "{\"data\":{\"configured\":false}}\n";

// The prefix is the gateway's: with another one configured, credentials that begin with it are
// the issued ones and those with the built-in prefix are not; a wrong setting changes nothing.
TEST(ValidateCredential, FollowsTheConfiguredPrefix) {
  const std::string rest = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
  const auto env = [](std::string value) {
    return [value](std::string_view name) {
      return name == kCredentialPrefixVariable ? value : std::string();
    };
  };
  ASSERT_FALSE(ConfigureCredentialPrefix(env("ln-9")));
  EXPECT_FALSE(validateCredential("ln-9" + rest));
  EXPECT_TRUE(validateCredential("vmls" + rest));
  // "lns" has three characters, so Configure refuses it, and the check below finds "ln-9" still in
  // force.
  EXPECT_EQ(ConfigureCredentialPrefix(env("lns")).Message(),
            "VARNESTRA_LINE_SYNC_CREDENTIAL_PREFIX must be 4 characters of A-Z, a-z, 0-9, \"-\" "
            "and \"_\"");
  EXPECT_FALSE(validateCredential("ln-9" + rest));
  // An empty setting brings back the built-in prefix. This has to come last: kGoodCredential
  // already holds "vmls", and tests that run later in this process would see it refused under
  // "ln-9".
  ASSERT_FALSE(ConfigureCredentialPrefix(env("")));
  EXPECT_FALSE(validateCredential("vmls" + rest));
  EXPECT_TRUE(validateCredential("ln-9" + rest));
}
TEST(CredentialHandler, RefusesAnyoneButACompanyAdministratorBeforeLookingAtTheRequest) {
  struct Case {
    std::string name;
    std::function<void(StubUsers&)> user;
    bool actor;
    int status;
    std::string code;
  };
  const Case kCases[] = {
      {"no actor", [](StubUsers&) {}, false, 401, "UNAUTHENTICATED"},
      {"no such user", [](StubUsers& u) { u.err = quoteaccess::ErrUnauthenticated; }, true, 401,
       "UNAUTHENTICATED"},
      {"reader failed", [](StubUsers& u) { u.err = base::Error("connection reset"); }, true, 500,
       "INTERNAL_ERROR"},
      {"system administrator",
       [](StubUsers& u) {
         u.user.is_system_administrator = true;
         u.user.permissions.can_manage_company_settings = false;
       },
       true, 403, "FORBIDDEN"},
      {"member without the permission",
       [](StubUsers& u) { u.user.permissions.can_manage_company_settings = false; }, true, 403,
       "FORBIDDEN"},
      {"company not active", [](StubUsers& u) { u.user.company_access_stage = "COMPANY_PENDING"; },
       true, 403, "FORBIDDEN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto users = std::make_shared<StubUsers>();
    // Each case starts from a user who would be let in; then its function spoils that, or the
    // actor is left out.
    users->user = CompanyAdmin();
    c.user(*users);
    auto store = std::make_shared<MemoryCredentials>();
    const base::http::Handler h = NewCredentialHandler(store, users);
    // For a company administrator these three would answer 200, 200 and 404. Getting the same
    // refusal for all of them shows that the user is judged before route, body and query.
    for (const auto& [method, target, body] :
         {std::tuple<std::string, std::string, std::string>{"GET", kPath, ""},
          {"PUT", kPath, "{\"credential\":\"" + kGoodCredential + "\"}"},
          {"GET", std::string(kPath) + "?x=1", ""}}) {
      SCOPED_TRACE(method + " " + target);
      const Exchange got = Send(h, method, target, body, "application/json", c.actor);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, Code(c.code));
      EXPECT_EQ(got.cache_control, "no-store");
    }
    // The PUT carried a valid credential, so a count of 0 means that no refused request reached
    // the store.
    EXPECT_EQ(store->replaces, 0);
  }
}

// The cases share one store and build on their order: those before "replace" must leave it empty,
// which "still unconfigured" confirms, and "configured" needs the replacement before it.
TEST(CredentialHandler, ReplacesAWellFormedCredentialAndNeverShowsIt) {
  auto users = std::make_shared<StubUsers>();
  users->user = CompanyAdmin();
  auto store = std::make_shared<MemoryCredentials>();
  const base::http::Handler h = NewCredentialHandler(store, users);
  const auto put = [&](const std::string& credential_json) {
    return "{\"credential\":" + credential_json + "}";
  };
  struct Case {
    std::string name, method, target, body, content_type;
    int status;
    std::string answer;
  };
  // For "513 bytes" the empty form {"credential":""} has 17 bytes and the credential 47, so 513 -
  // 17 - 47 = 449 spaces follow, which puts the body one byte above the limit of 512. The JSON is
  // otherwise valid, so only its size explains the 400.
  const Case kCases[] = {
      {"unconfigured", "GET", kPath, "", "", 200, kNotConfigured},
      {"46 characters", "PUT", kPath, put("\"" + kGoodCredential.substr(0, 46) + "\""),
       "application/json", 422, Code("VALIDATION_ERROR")},
      {"48 characters", "PUT", kPath, put("\"" + kGoodCredential + "A\""), "application/json", 422,
       Code("VALIDATION_ERROR")},
      {"plus", "PUT", kPath, put("\"" + kGoodCredential.substr(0, 46) + "+\""), "application/json",
       422, Code("VALIDATION_ERROR")},
      {"charset", "PUT", kPath, put("\"" + kGoodCredential + "\""),
       "application/json; charset=utf-8", 400, Code("INVALID_REQUEST")},
      {"upper case type", "PUT", kPath, put("\"" + kGoodCredential + "\""), "Application/JSON", 400,
       Code("INVALID_REQUEST")},
      {"null", "PUT", kPath, put("null"), "application/json", 400, Code("INVALID_REQUEST")},
      {"empty object", "PUT", kPath, "{}", "application/json", 400, Code("INVALID_REQUEST")},
      {"extra member", "PUT", kPath, "{\"credential\":\"" + kGoodCredential + "\",\"note\":\"x\"}",
       "application/json", 400, Code("INVALID_REQUEST")},
      {"trailing data", "PUT", kPath, put("\"" + kGoodCredential + "\"") + "{}", "application/json",
       400, Code("INVALID_REQUEST")},
      {"513 bytes", "PUT", kPath,
       put("\"" + kGoodCredential + "\"") + std::string(513 - put("\"\"").size() - 47, ' '),
       "application/json", 400, Code("INVALID_REQUEST")},
      {"query", "GET", std::string(kPath) + "?a", "", "", 404, Code("NOT_FOUND")},
      {"delete", "DELETE", kPath, "", "", 404, Code("NOT_FOUND")},
      {"other path", "GET", std::string(kPath) + "/x", "", "", 404, Code("NOT_FOUND")},
      {"still unconfigured", "GET", kPath, "", "", 200, kNotConfigured},
      {"replace", "PUT", kPath, put("\"" + kGoodCredential + "\""), "application/json", 200,
       kConfigured},
      {"configured", "GET", kPath, "", "", 200, kConfigured},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Exchange got = Send(h, c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
    // Searches for the part after the four-character prefix, so an answer that left out the prefix
    // would be caught too.
    EXPECT_EQ(got.body.find(kGoodCredential.substr(4)), std::string::npos);
  }
  // One replacement among all the PUT cases: the refused ones stopped before the store.
  EXPECT_EQ(store->replaces, 1);
  EXPECT_EQ(store->value, kGoodCredential);
}

// Uses the store that NewRuntimeCredentialStore picks for "development". The credential is well
// formed, so the PUT passes the format check and the 503 comes from the store's refusal.
TEST(CredentialHandler, DevelopmentModeIsNeverConfigured) {
  auto users = std::make_shared<StubUsers>();
  users->user = CompanyAdmin();
  const base::http::Handler h =
      NewCredentialHandler(NewRuntimeCredentialStore("development"), users);
  EXPECT_EQ(Send(h, "GET", kPath).body, kNotConfigured);
  const Exchange put = Send(h, "PUT", kPath, "{\"credential\":\"" + kGoodCredential + "\"}");
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.body, Code("CREDENTIAL_UNAVAILABLE"));
}

// Gives each test its own folder under /tmp, with the config/secrets folder that holds the machine
// secret, and removes it afterwards.
class MachineCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::product::ConfigureTestIdentity();
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/line-credential.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_FALSE(base::fsutil::EnsureDir(root_ + "/config/secrets", 0700));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(MachineCredentialStoreTest, KeepsOnlyWellFormedCredentialsInTheMachineSecret) {
  const base::Context ctx = base::Context::Background();
  MachineCredentialStore store(root_);
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));
  ASSERT_FALSE(store.Replace(ctx, kGoodCredential));
  EXPECT_EQ(store.Read(ctx).value_or(""), kGoodCredential);
  // Reads past the store, to show that the credential lies unchanged under the name "line-sync"
  // below root_.
  EXPECT_EQ(
      platform::runtimeconfig::ReadInstalledMachineSecretIn(ctx, root_, "line-sync").value_or(""),
      kGoodCredential);

  // A refused replacement keeps the old value.
  EXPECT_TRUE(base::Is(store.Replace(ctx, kGoodCredential + "A"), ErrCredentialUnavailable));
  EXPECT_EQ(store.Read(ctx).value_or(""), kGoodCredential);

  // A value of the wrong format, and a file that is not a sealed secret at all, read as none.
  ASSERT_FALSE(platform::runtimeconfig::ReplaceInstalledMachineSecretIn(ctx, root_, "line-sync",
                                                                        "not-a-credential"));
  // The secret itself was stored without error; validateCredential inside Read turns it down.
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));
  ASSERT_FALSE(
      base::fsutil::AtomicReplace(root_ + "/config/secrets/line-sync.dpapi", "garbage", 0600));
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));

  // A damaged file does not block a new credential: Replace succeeds over it and Read works again.
  ASSERT_FALSE(store.Replace(ctx, kOtherCredential));
  EXPECT_EQ(store.Read(ctx).value_or(""), kOtherCredential);
  ASSERT_FALSE(store.Delete(ctx));
  EXPECT_TRUE(base::Is(store.Read(ctx).error(), ErrCredentialUnavailable));
}

}  // namespace
}  // namespace lineinquirysync
