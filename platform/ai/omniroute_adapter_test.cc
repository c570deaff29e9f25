/*
 * Runs the gateway adapter's rules on three levels: the evidence check on hand-made responses, the
 * model-name helpers on plain strings, and whole completions and catalogue reads against a fake
 * HTTP server. Most tests are tables whose cases change one detail of a good input, so a failure
 * points at one rule. The fixture starts a new server for each test. A test scripts an answer
 * before it makes the call that consumes it, and may afterwards read from the server what was
 * received.
 */
#include "platform/ai/omniroute_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "platform/ai/handlers.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace platform::ai {
namespace {

using GatewayAnswer = vtest::FakeChatCompletions::Answer;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Evidence of a single, uncached answer of "vendor/m-1" by provider "alpha".
HeaderList GoodEvidence() {
  // "Alpha" in the decision and "alpha" in the provider header agree only without case, so the
  // unchanged evidence already depends on that comparison. "off;level=0" holds one flag, as the
  // entry with "=" is not counted.
  return {{"X-OmniRoute-Decision", "strategy=single;provider=Alpha"},
          {"X-OmniRoute-Provider", "alpha"},
          {"X-OmniRoute-Model", "m-1"},
          {"X-OmniRoute-Compression", "off;level=0"}};
}

// Replaces the value of the first field with this name, or appends the field when there is none,
// so it never creates a repeated header. The name is compared with its exact spelling; another
// case would append a second field. h is a copy, so the caller's list stays as it was.
HeaderList WithHeader(HeaderList h, const std::string& name, const std::string& value) {
  for (auto& [n, v] : h) {
    if (n == name) {
      v = value;
      return h;
    }
  }
  h.emplace_back(name, value);
  return h;
}

// Drops all fields of that exact name, which leaves the header absent rather than empty; the
// evidence check treats the two differently for optional and required headers alike only in part,
// so cases for an empty value use WithHeader.
HeaderList WithoutHeader(HeaderList h, const std::string& name) {
  std::erase_if(h, [&](const auto& f) { return f.first == name; });
  return h;
}

// Each case starts from complete evidence and alters one header, apart from the last, which has no
// evidence at all and a status of 500. That one is accepted here because the check speaks about
// 200 answers alone.
TEST(OmniRouteEvidence, ChecksEveryHeader) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool ok;
    // Cases that leave this out are judged as successful answers, the ones for which evidence is
    // demanded.
    int status = 200;
  };
  const Case cases[] = {
      {"complete evidence", GoodEvidence(), true},
      {"decision strategy twice",
       WithHeader(GoodEvidence(), "X-OmniRoute-Decision",
                  "strategy=single;strategy=single;provider=alpha"),
       false},
      {"decision strategy other",
       WithHeader(GoodEvidence(), "X-OmniRoute-Decision", "strategy=fallback;provider=alpha"),
       false},
      {"decision keys and values without case",
       WithHeader(GoodEvidence(), "X-OmniRoute-Decision",
                  " Strategy = SINGLE ; note ; PROVIDER=alpha"),
       true},
      {"second decision header",
       [] {
         // The added field would be good evidence by itself; the case fails purely because the
         // header is there twice.
         HeaderList h = GoodEvidence();
         h.emplace_back("X-OmniRoute-Decision", "strategy=single;provider=alpha");
         return h;
       }(),
       false},
      {"no decision", WithoutHeader(GoodEvidence(), "X-OmniRoute-Decision"), false},
      {"provider not in decision",
       WithHeader(GoodEvidence(), "X-OmniRoute-Decision", "strategy=single"), false},
      {"provider differs", WithHeader(GoodEvidence(), "X-OmniRoute-Provider", "beta"), false},
      {"provider empty", WithHeader(GoodEvidence(), "X-OmniRoute-Provider", " "), false},
      {"model of another case", WithHeader(GoodEvidence(), "X-OmniRoute-Model", "M-1"), false},
      {"model with vendor", WithHeader(GoodEvidence(), "X-OmniRoute-Model", "vendor/m-1"), false},
      {"model trimmed", WithHeader(GoodEvidence(), "X-OmniRoute-Model", " m-1 "), true},
      {"no model", WithoutHeader(GoodEvidence(), "X-OmniRoute-Model"), false},
      {"compression off and none",
       WithHeader(GoodEvidence(), "X-OmniRoute-Compression", "off;none"), false},
      {"compression level only", WithHeader(GoodEvidence(), "X-OmniRoute-Compression", "level=0"),
       false},
      {"compression OFF", WithHeader(GoodEvidence(), "X-OmniRoute-Compression", "OFF"), true},
      {"no compression", WithoutHeader(GoodEvidence(), "X-OmniRoute-Compression"), false},
      {"fallback 0", WithHeader(GoodEvidence(), "X-OmniRoute-Fallback-Attempts", "0"), true},
      {"fallback empty", WithHeader(GoodEvidence(), "X-OmniRoute-Fallback-Attempts", ""), true},
      {"fallback 1", WithHeader(GoodEvidence(), "X-OmniRoute-Fallback-Attempts", "1"), false},
      {"cache hit FALSE", WithHeader(GoodEvidence(), "X-OmniRoute-Cache-Hit", "FALSE"), true},
      {"cache hit true", WithHeader(GoodEvidence(), "X-OmniRoute-Cache-Hit", "true"), false},
      {"cache hit twice",
       [] {
         // WithHeader appends the first field here, as the good evidence has no cache header, and
         // the next line repeats it. "false" alone would pass, so the repetition is what is
         // refused, even for an optional header.
         HeaderList h = WithHeader(GoodEvidence(), "X-OmniRoute-Cache-Hit", "false");
         h.emplace_back("X-OmniRoute-Cache-Hit", "false");
         return h;
       }(),
       false},
      {"no evidence on a 500", {}, true, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::ClientResponse resp{.status = c.status, .header = {}, .body = "{}"};
    // Add is used because repeated names have to reach the check as separate fields; the two cases
    // with a doubled header depend on that.
    for (const auto& [n, v] : c.headers) resp.header.Add(n, v);
    // The configured model has a vendor and surrounding spaces, and must be reduced to "m-1"
    // before it can equal the header.
    const base::Error err = ValidateOmniRouteEvidence(resp, " vendor/m-1 ");
    // An error converts to true when it is set, so !err stands for accepted evidence.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrOmniRouteProtocol));
      // The evidence error comes bare, not joined to the general unavailable sentinel, so callers
      // can tell a broken protocol from a model that is down.
      EXPECT_FALSE(base::Is(err, ErrModelUnavailable));
    }
  }
}

// Both helpers run on the same names, since they treat case differently: " openai/AUTO " is
// automatic because that test lowers the text, yet its root stays "AUTO". "autopilot" and
// "a/auto-1" contain "auto" without having it as a whole segment.
TEST(OmniRouteModels, AutomaticModelsAndRoots) {
  struct Case {
    const char* model;
    bool automatic;
    const char* root;
  };
  const Case cases[] = {
      {"auto", true, "auto"},
      {"openai/auto", true, "auto"},
      {" openai/AUTO ", true, "AUTO"},
      {"Auto/x", true, "x"},
      {"autopilot", false, "autopilot"},
      {"a/auto-1", false, "auto-1"},
      {"vendor/m-1", false, "m-1"},
      {"a/b/c", false, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(IsOmniRouteAutomaticModel(c.model), c.automatic);
    EXPECT_EQ(OmniRouteModelRoot(c.model), c.root);
  }
}

struct GatewayOutput {
  // Starts as false while the scripted answer is expected to hold true, so a true value shows that
  // the target really ran.
  bool ok = false;
};

class OmniRouteAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    auto gateway = vtest::FakeChatCompletions::StartHTTP();
    // A fatal failure here leaves SetUp before the empty result is moved from, and GoogleTest then
    // skips the test body.
    ASSERT_TRUE(gateway) << gateway.error().Message();
    gateway_ = std::move(*gateway);
  }

  // Sends one completion through a newly built adapter and decodes the answer into out. The schema
  // is dereferenced unchecked because its text is a valid literal. The target captures out by
  // reference, so out has to live until the call returns.
  std::pair<CompletionMetadata, base::Error> Complete(GatewayOutput& out) {
    auto adapter = NewOmniRouteAdapter("vendor/m-1", true, {}, gateway_->origin() + "/v1");
    auto schema = base::json::Parse(
        R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})");
    // MaxTokens of 0 asks for the adapter's default budget, which the policy test later finds in
    // the sent body as 4000.
    const CompletionRequest request{.SchemaName = "t",
                                    .SchemaVersion = "1",
                                    .Schema = *schema,
                                    .SystemPrompt = "s",
                                    .Input = base::json::Value::Object(),
                                    .MaxTokens = 0};
    return adapter->CompleteJSON(ctx_, request, [&out](const base::json::Value& v) {
      base::json::ObjectDecoder d(v, "");
      d.Required("ok", out.ok);
      return d.Finish();
    });
  }

  std::unique_ptr<vtest::FakeChatCompletions> gateway_;
  base::Context ctx_ = base::Context::Background();
};

// Follows one good completion in both directions: first what the caller gets back, then what the
// server saw. The usage name has to be the gateway's own, which OmniRoutePolicy sets on the shared
// client.
TEST_F(OmniRouteAdapterTest, SendsTheGatewayPolicyAndReportsItsUsageName) {
  gateway_->Script({GatewayAnswer{.headers = GoodEvidence()}});
  GatewayOutput out;
  auto [meta, err] = Complete(out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(meta.usage.Provider, "OMNIROUTE");
  EXPECT_EQ(meta.usage.ConfiguredModel, "vendor/m-1");
  const auto got = gateway_->received();
  // One call must lead to exactly one request; the size is asserted before got[0] is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  // The adapter is built with the mode NONE and an empty key, so no authorization may be sent.
  EXPECT_EQ(got[0].authorization, "");
  EXPECT_EQ(got[0].header.Get("X-OmniRoute-No-Cache"), "true");
  // The adapter sends this name in lower case; HTTP header names are compared without case, so the
  // other spelling finds it.
  EXPECT_EQ(got[0].header.Get("X-OmniRoute-No-Memory"), "true");
  EXPECT_EQ(got[0].header.Get("X-OmniRoute-Compression"), "off");
  auto body = base::json::Parse(got[0].body);
  ASSERT_TRUE(body);
  // The member must be present and false; merely leaving "stream" out would not satisfy the test.
  ASSERT_NE(body->Find("stream"), nullptr);
  EXPECT_FALSE(body->Find("stream")->bool_value());
  EXPECT_EQ(body->Find("model")->string_value(), "vendor/m-1");
  EXPECT_EQ(body->Find("max_tokens")->number_text(), "4000");
}

// A 200 answer without proper evidence is a protocol error even if its content is valid, while a
// 500 without evidence stays an unavailable model. Each case also names the sentinel that must not
// match, so an error joined from both would fail.
TEST_F(OmniRouteAdapterTest, EvidenceIsCheckedBeforeTheStatus) {
  struct Case {
    const char* name;
    GatewayAnswer answer;
    // Pointers to the sentinels, which are namespace-scope objects and therefore outlive the
    // table.
    const base::Error* is;
    const base::Error* isNot;
  };
  const Case cases[] = {
      {"valid content without evidence", GatewayAnswer{}, &ErrOmniRouteProtocol,
       &ErrModelUnavailable},
      {"fallback taken",
       GatewayAnswer{.headers = WithHeader(GoodEvidence(), "X-OmniRoute-Fallback-Attempts", "1")},
       &ErrOmniRouteProtocol, &ErrModelUnavailable},
      {"a 500 without evidence", GatewayAnswer{.status = 500}, &ErrModelUnavailable,
       &ErrOmniRouteProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->Script({c.answer});
    GatewayOutput out;
    auto [meta, err] = Complete(out);
    EXPECT_TRUE(base::Is(err, *c.is)) << err.Message();
    EXPECT_FALSE(base::Is(err, *c.isNot)) << err.Message();
  }
}

// Joins ready-made entries with commas into a list document; an empty vector gives "data":[], a
// valid catalogue without models.
std::string Catalog(const std::vector<std::string>& entries) {
  std::string out = R"({"object":"list","data":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

std::string Entry(const std::string& id, const std::string& owner, const std::string& root) {
  return R"({"id":")" + id + R"(","object":"model","owned_by":")" + owner + R"(","root":")" + root +
         R"("})";
}

// Covers what is listed, what is quietly skipped and what fails the whole catalogue. Automatic
// entries, blank roots and roots that differ from the id's last segment are skipped; wrong types,
// empty owners, control characters, overlong ids and conflicting repeats make the result invalid.
TEST_F(OmniRouteAdapterTest, CatalogueListsConcreteModelsOrFailsWhole) {
  // The entry limit counts automatic models too, so 2048 entries are accepted and 2049 refused,
  // although nearly all of them are skipped.
  std::vector<std::string> full(2048, Entry("auto", "o", "auto"));
  // One concrete model among the automatic ones proves that the full list is read through and
  // filtered.
  full[7] = Entry("a/x", "o", "x");
  std::vector<std::string> over(2049, Entry("auto", "o", "auto"));
  struct Case {
    const char* name;
    GatewayAnswer answer;
    std::vector<OmniRouteModel> models;
    // 0 means that a list is expected and models is compared; otherwise status and code are
    // compared and models is not used.
    int status = 0;
    std::string code = {};
  };
  const std::string invalid = "AI_PROVIDER_MODEL_CATALOG_INVALID";
  const Case cases[] = {
      {"concrete and automatic",
       {.body = Catalog({Entry("b/y", "o2", "y"), Entry("a/x", "o", "x"), Entry("auto", "o", "")})},
       {{"a/x", "o", "x"}, {"b/y", "o2", "y"}}},
      {"foreign root and no root skipped",
       {.body = Catalog({Entry("a/x", "o", "y"), Entry("a/z", "o", " ")})},
       {}},
      {"same entry twice listed once",
       {.body = Catalog({Entry("a/x", "o", "x"), Entry(" a/x ", "o", "x")})},
       {{"a/x", "o", "x"}}},
      {"same id other owner",
       {.body = Catalog({Entry("a/x", "o", "x"), Entry("a/x", "p", "x")})},
       {},
       502,
       invalid},
      {"exactly 2048 entries", {.body = Catalog(full)}, {{"a/x", "o", "x"}}},
      {"2049 entries", {.body = Catalog(over)}, {}, 502, invalid},
      {"empty owner", {.body = Catalog({Entry("a/x", "", "x")})}, {}, 502, invalid},
      {"control character in root",
       {.body = Catalog({Entry("a/x", "o", "x\\u0080")})},
       {},
       502,
       invalid},
      {"513-byte id",
       {.body = Catalog({Entry(std::string(513, 'i'), "o", "x")})},
       {},
       502,
       invalid},
      {"id not a string",
       {.body = R"({"data":[{"id":7,"owned_by":"o","root":"7"}]})"},
       {},
       502,
       invalid},
      {"data null", {.body = R"({"data":null})"}, {}, 502, invalid},
      {"data absent", {.body = R"({"object":"list"})"}, {}, 502, invalid},
      {"trailing content", {.body = Catalog({}) + "{}"}, {}, 502, invalid},
      {"over 1 MiB", {.body = Catalog({}), .size = (1 << 20) + 1}, {}, 502, invalid},
      {"exactly 1 MiB",
       {.body = Catalog({Entry("a/x", "o", "x")}), .size = 1 << 20},
       {{"a/x", "o", "x"}}},
      {"gateway wants a login",
       {.status = 401, .body = "{}"},
       {},
       502,
       "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
      {"gateway forbids",
       {.status = 403, .body = "{}"},
       {},
       502,
       "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
      {"redirect",
       {.status = 302, .body = "{}", .headers = {{"Location", "/elsewhere"}}},
       {},
       502,
       "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
  };
  // The client's cap lies one byte above the catalogue's own limit, so a body of exactly 1 MiB is
  // not cut short by the client. For a larger one, the client's cap and the size check in
  // LoadOmniRouteModels lead to the same code.
  auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{
      .timeout = kOmniRouteDiscoveryTimeout, .max_response_bytes = kOmniRouteMaxResponseBytes + 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the single answer for the one request it makes.
    gateway_->Script({c.answer});
    auto got = LoadOmniRouteModels(ctx_, *client, gateway_->origin() + "/v1");
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().code;
      // The whole vector is compared, so the order counts: "b/y" is sent before "a/x" in the first
      // case and must come back after it.
      EXPECT_EQ(*got, c.models);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().code, c.code);
    }
  }
  // The server keeps the requests of all cases; the last one stands for them, as the request does
  // not depend on the case.
  const auto received = gateway_->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().method, "GET");
  EXPECT_EQ(received.back().path, "/v1/models");
  EXPECT_EQ(received.back().authorization, "");
}

// The catalogue client decides a failed status by its code before any body is read, so a large
// body never passes for an invalid catalogue.
TEST_F(OmniRouteAdapterTest, CatalogueStatusIsDecidedBeforeItsBody) {
  struct Case {
    const char* name;
    GatewayAnswer answer;
    std::string code;
  };
  const Case kCases[] = {
      {"login wanted, 2 MiB of body",
       {.status = 401, .body = "{}", .size = 2 << 20},
       "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
      {"gateway failing, 2 MiB of body",
       {.status = 500, .body = "{}", .size = 2 << 20},
       "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
      {"catalogue of 2 MiB",
       {.body = Catalog({}), .size = 2 << 20},
       "AI_PROVIDER_MODEL_CATALOG_INVALID"},
  };
  // The result depends on this client: it has to hand over the status of a 401 or 500 despite the
  // 2 MiB body. If it reported the body as too large instead, LoadOmniRouteModels would return the
  // invalid-catalogue code.
  const std::shared_ptr<const base::http::Client> client = NewOmniRouteCatalogClient();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_->Script({c.answer});
    auto got = LoadOmniRouteModels(ctx_, *client, gateway_->origin() + "/v1");
    ASSERT_FALSE(got);
    // All three failures carry 502, so the code is what tells them apart.
    EXPECT_EQ(got.error().status, 502);
    EXPECT_EQ(got.error().code, c.code);
  }
}

// Both failures have the same code, and the status separates them: 504 when the gateway accepts
// the request but does not answer in time, 502 when nothing can be reached.
TEST_F(OmniRouteAdapterTest, CatalogueOfAnAbsentOrSlowGateway) {
  // A short time-out keeps the wait for the held answer to about a fifth of a second.
  base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::milliseconds(200)});
  gateway_->Script({GatewayAnswer{.body = Catalog({}), .hold = true}});
  auto slow = LoadOmniRouteModels(ctx_, client, gateway_->origin() + "/v1");
  // The held answer is released before the first assertion, so a failing one cannot leave the
  // server holding it.
  gateway_->Release();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().status, 504);
  EXPECT_EQ(slow.error().code, "AI_PROVIDER_GATEWAY_UNAVAILABLE");

  // The address is copied first, because the next line destroys the server it is read from.
  const std::string gone = gateway_->origin() + "/v1";
  gateway_.reset();
  auto absent = LoadOmniRouteModels(ctx_, client, gone);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().status, 502);
  EXPECT_EQ(absent.error().code, "AI_PROVIDER_GATEWAY_UNAVAILABLE");
}

}  // namespace
}  // namespace platform::ai
