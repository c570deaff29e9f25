/*
 * Runs the adapter against local fake chat-completions servers, one over HTTP and one over HTTPS,
 * and checks both what was sent and what came back. The fixture starts fresh servers for each of
 * its tests; a test scripts an answer, makes a call through the adapter, then compares the error
 * text, the decoded output, the usage or the recorded requests. The failure table covers
 * configuration, status, envelope and content errors in one loop. ChatCompletionsURL is tested on
 * its own, without a server.
 */
#include "platform/ai/openai_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace platform::ai {
namespace {

using Answer = vtest::FakeChatCompletions::Answer;

// Invalid JSON fails the running test but still returns a default Value, so the empty result is
// never dereferenced.
base::json::Value AdapterJson(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::json::Value();
}

struct Output {
  bool ok = false;
};

// Builds a target that decodes into out. The lambda holds a reference, so out must outlive the
// returned Target. Finish reports members that were not asked for, which is how an answer with an
// extra "x" fails after passing the schema.
Target Into(Output& out) {
  return [&out](const base::json::Value& v) {
    base::json::ObjectDecoder d(v, "");
    d.Required("ok", out.ok);
    return d.Finish();
  };
}

// A request that the tests vary where needed. The input's keys are out of order and its text holds
// angle brackets, which makes sorting and escaping visible in the body. The schema does not forbid
// extra properties, and MaxTokens of 0 selects the adapter's default budget.
CompletionRequest OkRequest() {
  return {.SchemaName = "t",
          .SchemaVersion = "9",
          .Schema = AdapterJson(R"({"type":"object","properties":{"ok":{"type":"boolean"}},
                             "required":["ok"]})"),
          .SystemPrompt = "Return <JSON> & nothing else",
          .Input = AdapterJson(R"({"b":"<x>","a":1})"),
          .MaxTokens = 0};
}

class OpenAIAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::ConfigureTestIdentity();
    auto http = vtest::FakeChatCompletions::StartHTTP();
    ASSERT_TRUE(http) << http.error().Message();
    http_ = std::move(*http);
    // The CA has to exist before the HTTPS fake, which is started with it. The ASSERT checks stop
    // the set-up before a failed result is moved from.
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto https = vtest::FakeChatCompletions::StartHTTPS(*ca_);
    ASSERT_TRUE(https) << https.error().Message();
    https_ = std::move(*https);
  }

  // Members are destroyed in reverse order, so the CA, declared first, outlives both servers.
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<vtest::FakeChatCompletions> http_;
  std::unique_ptr<vtest::FakeChatCompletions> https_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(OpenAIAdapterTest, RequestBodyIsByteSortedAndHTMLSafe) {
  // The trailing slash and the spaces around the model must both vanish: the path below has a
  // single slash and the body says "m".
  auto adapter =
      NewOpenAICompatibleAdapter(http_->origin() + "/v1/", " m ", "NONE", "ignored", true);
  Output out;
  auto [meta, err] = adapter->CompleteJSON(ctx_, OkRequest(), Into(out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.ok);
  const auto got = http_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[0].content_type, "application/json");
  // A key was passed in, but mode NONE drops it, so no Authorization header may appear.
  EXPECT_EQ(got[0].authorization, "");
  EXPECT_EQ(
      got[0].body,
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":4000,)"
      R"("messages":[{"content":"Return \u003cJSON\u003e \u0026 nothing else","role":"system"},)"
      R"({"content":"{\"a\":1,\"b\":\"\\u003cx\\u003e\"}","role":"user"}],"model":"m",)"
      R"("response_format":{"json_schema":{"name":"t","schema":{"properties":{"ok":)"
      R"({"type":"boolean"}},"required":["ok"],"type":"object"},"strict":true},)"
      R"("type":"json_schema"},"temperature":0})");
}

TEST_F(OpenAIAdapterTest, ImageRequestCarriesTheDataURLAndItsBudget) {
  auto adapter = NewOpenAICompatibleAdapter(http_->origin() + "/v1", "m", "NONE", "", false);
  Output out;
  CompletionRequest request = OkRequest();
  auto [meta, err] = adapter->CompleteJSONWithImage(
      ctx_, request, {.MIMEType = "image/png", .Data = "ab"}, Into(out));
  ASSERT_FALSE(err) << err.Message();
  const std::string body = http_->received().at(0).body;
  // The request's limit is 0, so the image default applies and not the 4000 of text calls.
  EXPECT_NE(body.find(R"("max_tokens":12000)"), std::string::npos) << body;
  EXPECT_EQ(body.find("chat_template_kwargs"), std::string::npos);
  // "ab" is YWI= in base64. The text part comes before the image part, since arrays keep their
  // order, while the keys inside each object are sorted.
  EXPECT_NE(body.find(R"([{"text":"{\"a\":1,\"b\":\"\\u003cx\\u003e\"}","type":"text"},)"
                      R"({"image_url":{"url":"data:image/png;base64,YWI="},"type":"image_url"}])"),
            std::string::npos)
      << body;
  // An explicit limit replaces the default. This is the second call on the same server, so its
  // body is at index 1.
  request.MaxTokens = 8000;
  (void)adapter->CompleteJSON(ctx_, request, Into(out));
  EXPECT_NE(http_->received().at(1).body.find(R"("max_tokens":8000)"), std::string::npos);
}

TEST_F(OpenAIAdapterTest, FailuresAndTheirErrors) {
  // One row per failure. The field requests is how many requests the two servers together must
  // see, and also lists further sentinels that the error must match.
  struct Case {
    std::string name;
    std::string endpoint;  // "{http}" and "{https}" stand for the fakes' origins
    std::string mode = "NONE";
    std::string key = "";
    Answer answer = {};
    std::string error;
    size_t requests = 1;
    std::vector<const base::Error*> also = {};
  };
  const std::string kUnavailable = "local AI model is unavailable: ";
  const std::string kOutput = "local AI model returned invalid output: ";
  // Rows with no requests must fail before the network is used. The sizes in the texts can be
  // counted by hand: {"ok":tr is 8 bytes and {"ok":true,"x":1} is 17. The oversized failed answers
  // exceed the cap of 4194304 bytes, yet must still be reported by their status.
  const std::vector<Case> cases = {
      {.name = "no endpoint",
       .endpoint = "",
       .error = kUnavailable + "provider endpoint or model is missing",
       .requests = 0},
      {.name = "unknown mode",
       .endpoint = "{http}/v1",
       .mode = "BASIC",
       .error = kUnavailable + "unsupported authentication mode",
       .requests = 0},
      {.name = "bearer without key",
       .endpoint = "{https}/v1",
       .mode = "BEARER_API_KEY",
       .error = kUnavailable + "provider API key is missing",
       .requests = 0},
      {.name = "query",
       .endpoint = "{http}/v1?x=1",
       .error = kUnavailable + "invalid provider request",
       .requests = 0},
      {.name = "user info",
       .endpoint = "http://u:p@127.0.0.1:1/v1",
       .error = kUnavailable + "invalid provider request",
       .requests = 0},
      {.name = "bearer over http to loopback",
       .endpoint = "{http}/v1",
       .mode = "BEARER_API_KEY",
       .key = "k",
       .error = kUnavailable + "bearer authentication requires HTTPS",
       .requests = 0},
      {.name = "429",
       .endpoint = "{http}/v1",
       .answer = {.status = 429},
       .error = kUnavailable + "AI provider quota exceeded",
       .also = {&ErrProviderQuota}},
      // A failed status is decided by its code, whatever body comes with it.
      {.name = "429 with a body over the cap",
       .endpoint = "{http}/v1",
       .answer = {.status = 429, .size = 5 << 20},
       .error = kUnavailable + "AI provider quota exceeded",
       .also = {&ErrProviderQuota}},
      {.name = "503 with a body over the cap",
       .endpoint = "{http}/v1",
       .answer = {.status = 503, .size = kOmlxMaxResponseBytes + 1},
       .error = kUnavailable + "status 503"},
      {.name = "400",
       .endpoint = "{http}/v1",
       .answer = {.status = 400},
       .error = kUnavailable + "AI provider rejected the request",
       .also = {&ErrProviderRejected}},
      {.name = "404",
       .endpoint = "{http}/v1",
       .answer = {.status = 404},
       .error = kUnavailable + "AI provider rejected the request",
       .also = {&ErrProviderRejected}},
      {.name = "401",
       .endpoint = "{http}/v1",
       .answer = {.status = 401},
       .error = kUnavailable + "AI provider authentication failed",
       .also = {&ErrProviderAuthentication}},
      {.name = "403",
       .endpoint = "{http}/v1",
       .answer = {.status = 403},
       .error = kUnavailable + "AI provider authentication failed",
       .also = {&ErrProviderAuthentication}},
      {.name = "500",
       .endpoint = "{http}/v1",
       .answer = {.status = 500},
       .error = kUnavailable + "status 500"},
      {.name = "302 to a bearer request",
       .endpoint = "{https}/v1",
       .mode = "BEARER_API_KEY",
       .key = "k",
       .answer = {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       .error = kUnavailable + "status 302"},
      {.name = "302 without a key",
       .endpoint = "{http}/v1",
       .answer = {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       .error = kUnavailable + "status 302"},
      {.name = "one byte over the cap",
       .endpoint = "{http}/v1",
       .answer = {.size = kOmlxMaxResponseBytes + 1},
       .error = kOutput + "response exceeds size limit"},
      {.name = "not json",
       .endpoint = "{http}/v1",
       .answer = {.body = "<html>"},
       .error = kOutput + "response envelope invalid"},
      {.name = "two choices",
       .endpoint = "{http}/v1",
       .answer = {.choices = 2},
       .error = kOutput + "response envelope invalid"},
      {.name = "no choice",
       .endpoint = "{http}/v1",
       .answer = {.choices = 0},
       .error = kOutput + "response envelope invalid"},
      {.name = "refusal",
       .endpoint = "{http}/v1",
       .answer = {.refusal = "no"},
       .error = kOutput + "provider refused output"},
      {.name = "empty refusal",
       .endpoint = "{http}/v1",
       .answer = {.refusal = ""},
       .error = kOutput + "provider refused output"},
      {.name = "blank content",
       .endpoint = "{http}/v1",
       .answer = {.content = " \n"},
       .error = kOutput + "response content empty"},
      {.name = "upper-case stop",
       .endpoint = "{http}/v1",
       .answer = {.finish_reason = "STOP"},
       .error = kOutput + "finish reason invalid"},
      {.name = "length",
       .endpoint = "{http}/v1",
       .answer = {.content = R"({"ok":tr)", .finish_reason = "length"},
       .error = kOutput + "finish_reason=length completion_tokens=7 content_bytes=8"},
      {.name = "schema mismatch",
       .endpoint = "{http}/v1",
       .answer = {.content = R"({"ok":"yes"})"},
       .error = kOutput + "structured output does not match schema"},
      {.name = "member the target lacks",
       .endpoint = "{http}/v1",
       .answer = {.content = R"({"ok":true,"x":1})"},
       .error = kOutput + "structured output target decode failed finish_reason=stop "
                          "completion_tokens=7 content_bytes=17"},
      {.name = "negative count",
       .endpoint = "{http}/v1",
       .answer = {.usage = R"({"prompt_tokens":1,"completion_tokens":-2})"},
       .error = kOutput + "usage token count invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers get the answer because the row's endpoint decides which of them is asked, if
    // either is.
    http_->Script({c.answer});
    https_->Script({c.answer});
    // The servers live through the whole table and their lists of requests keep growing, so each
    // row counts from where the last one stopped.
    const size_t before = http_->received().size() + https_->received().size();
    std::string endpoint = c.endpoint;
    // The closing brace is part of the match, so "{https}" is not caught by the first test. The
    // offsets 6 and 7 are the lengths of the two placeholders.
    if (endpoint.starts_with("{http}")) endpoint = http_->origin() + endpoint.substr(6);
    if (endpoint.starts_with("{https}")) endpoint = https_->origin() + endpoint.substr(7);
    // The HTTPS server's transport options are used for the HTTP rows as well, so a single
    // construction serves the whole table.
    auto adapter =
        NewOpenAICompatibleAdapter(endpoint, "m", c.mode, c.key, true, https_->Transport());
    Output out;
    auto [meta, err] = adapter->CompleteJSON(ctx_, OkRequest(), Into(out));
    // The text is compared in full, so extra detail leaking into an error would fail the row.
    EXPECT_EQ(err.Message(), c.error);
    // The expected sentinel follows from the prefix of the expected text, which spares the table
    // another column.
    EXPECT_TRUE(base::Is(err, c.error.starts_with(kOutput) ? ErrModelOutput : ErrModelUnavailable));
    for (const base::Error* also : c.also) EXPECT_TRUE(base::Is(err, *also));
    // An empty provider shows that a failed call hands back default usage, even where the answer
    // had been read in part.
    EXPECT_EQ(meta.usage.Provider, "");
    // The count also guards the redirect rows: following the Location would make a second request.
    EXPECT_EQ(http_->received().size() + https_->received().size() - before, c.requests);
  }
}

TEST_F(OpenAIAdapterTest, BearerKeyGoesOnlyToTheConfiguredHTTPSOrigin) {
  // The redirect leads from the HTTPS server to the plain HTTP one, so a client that followed it
  // would leave a request there.
  https_->Script({{.status = 302, .headers = {{"Location", http_->origin() + "/steal"}}}});
  auto adapter = NewOpenAICompatibleAdapter(https_->origin() + "/v1", "m", "BEARER_API_KEY",
                                            "sk-secret", true, https_->Transport());
  Output out;
  auto [meta, err] = adapter->CompleteJSON(ctx_, OkRequest(), Into(out));
  EXPECT_EQ(err.Message(), "local AI model is unavailable: status 302");
  // The key must not show up in the error text, although it was sent in the header checked below.
  EXPECT_EQ(err.Message().find("sk-secret"), std::string::npos);
  ASSERT_EQ(https_->received().size(), 1u);
  EXPECT_EQ(https_->received()[0].authorization, "Bearer sk-secret");
  // An empty list proves that the redirect target was never contacted, with or without the key.
  EXPECT_TRUE(http_->received().empty());
}

TEST_F(OpenAIAdapterTest, ExactlyTheCapIsAccepted) {
  // Together with the row for one byte over the cap this pins the limit as inclusive: 4194304
  // bytes pass and 4194305 do not.
  http_->Script({{.size = kOmlxMaxResponseBytes}});
  auto adapter = NewOpenAICompatibleAdapter(http_->origin(), "m", "NONE", "", true);
  Output out;
  auto [meta, err] = adapter->CompleteJSON(ctx_, OkRequest(), Into(out));
  EXPECT_FALSE(err) << err.Message();
  // The endpoint was a bare origin, so the suffix alone makes up the path.
  EXPECT_EQ(http_->received().at(0).path, "/chat/completions");
}

TEST_F(OpenAIAdapterTest, DeadlineIsATimeout) {
  // The server holds its answer back until Release, so the call can end only by its deadline.
  http_->Script({{.hold = true}});
  auto adapter = NewOpenAICompatibleAdapter(http_->origin() + "/v1", "m", "NONE", "", true);
  // The context's 200 milliseconds run out long before the adapter's own 300 seconds, which keeps
  // the test short and shows that the caller's deadline counts.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  Output out;
  auto [meta, err] = adapter->CompleteJSON(ctx, OkRequest(), Into(out));
  cancel();
  // Lets the held answer go before the fixture takes the server down.
  http_->Release();
  // A time-out must match both sentinels, the general one and the specific one.
  EXPECT_TRUE(base::Is(err, ErrModelUnavailable));
  EXPECT_TRUE(base::Is(err, ErrProviderTimeout));
  EXPECT_EQ(err.Message(), "local AI model is unavailable: AI provider request timed out");
}

TEST_F(OpenAIAdapterTest, UsageAsReported) {
  // The counts are listed as input, output, cached, reasoning, total, so the first row's 10, 5, 3,
  // 2, 15 does not follow the order of its JSON. The empty object is told apart from absent usage
  // by the metadata alone, as both leave the counts unset.
  struct Case {
    std::string name;
    std::string usage;
    std::string metadata;
    std::optional<int64_t> input, output, cached, reasoning, total;
  };
  const std::vector<Case> cases = {
      {"full",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("prompt_tokens_details":{"cached_tokens":3},)"
       R"("completion_tokens_details":{"reasoning_tokens":2}})",
       "REPORTED", 10, 5, 3, 2, 15},
      {"empty object", "{}", "REPORTED", {}, {}, {}, {}, {}},
      {"absent", "", "", {}, {}, {}, {}, {}},
  };
  auto adapter = NewOpenAICompatibleAdapter(http_->origin() + "/v1", "m", "NONE", "", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id and model carry spaces on both sides so that the checks below can see them trimmed.
    http_->Script({{.usage = c.usage, .id = " req-1 ", .model = " served "}});
    Output out;
    auto [meta, err] = adapter->CompleteJSON(ctx_, OkRequest(), Into(out));
    ASSERT_FALSE(err) << err.Message();
    const Usage& u = meta.usage;
    EXPECT_EQ(u.Provider, "OPENAI_COMPATIBLE");
    // The configured model stays apart from the one the server names, so both "m" and "served"
    // must be found.
    EXPECT_EQ(u.ConfiguredModel, "m");
    EXPECT_EQ(u.ResolvedModel, "served");
    EXPECT_EQ(u.ProviderRequestID, "req-1");
    EXPECT_EQ(u.Metadata, c.metadata);
    EXPECT_EQ(u.InputTokens, c.input);
    EXPECT_EQ(u.OutputTokens, c.output);
    EXPECT_EQ(u.CachedInputTokens, c.cached);
    EXPECT_EQ(u.ReasoningTokens, c.reasoning);
    EXPECT_EQ(u.TotalTokens, c.total);
    // The adapter does not read such a count from the answer, so it must stay unset and not turn
    // into 0.
    EXPECT_EQ(u.CacheCreationTokens, std::nullopt);
  }
}

TEST(ChatCompletionsURL, Endpoints) {
  struct Case {
    std::string endpoint;
    std::string url;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"http://h:8000/v1", "http://h:8000/v1/chat/completions"},
      {"http://h:8000/v1/", "http://h:8000/v1/chat/completions"},
      {"https://h/v1/chat/completions/", "https://h/v1/chat/completions"},
      {"HTTPS://h", "https://h/chat/completions"},
      {"http://h/a%20b", "http://h/a%20b/chat/completions"},
      {"http://h/a%7Eb", ""},
      {"http://h/a b", ""},
      {"http://u@h/v1", ""},
      {"http://h/v1?x", ""},
      {"http://h/v1?", ""},
      {"http://h/v1#f", ""},
      {"ftp://h/v1", ""},
      {"http:///v1", ""},
      {"/v1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto url = ChatCompletionsURL(c.endpoint);
    if (c.url.empty()) {
      // The result is asserted before its error or value is read. A failed ASSERT ends the whole
      // test, so later rows are then not run.
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().Message(), "invalid provider endpoint");
    } else {
      ASSERT_TRUE(url) << url.error().Message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

}  // namespace
}  // namespace platform::ai
