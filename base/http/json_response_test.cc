/*
 * Runs the JSON answer writers and the list stream against a ResponseRecorder and compares status,
 * headers and exact body bytes. Exact text is the point: member order, escaping and the final
 * newline are all part of what is checked. The tables name each case, and SCOPED_TRACE puts that
 * name in a failure.
 */
#include "base/http/json_response.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/json_list.h"
#include "base/json/writer.h"

namespace base::http {
namespace {

TEST(WriteJsonError, WritesCodeWithApiHeaders) {
  ResponseRecorder rec;
  // With the default shape, "code" is the error object's one member.
  WriteJsonError(rec, 501, "NOT_IMPLEMENTED");
  EXPECT_EQ(rec.code(), 501);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n");
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
}

TEST(WriteJsonError, EscapesCodeAsJsonText) {
  ResponseRecorder rec;
  WriteJsonError(rec, 400, "A\"<B");
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"A\\\"\\u003cB\"}}\n");
}

TEST(WriteJsonError, WritesTheMembersOfEachShapeInOrder) {
  struct Case {
    std::string name;
    ErrorShape shape;
    std::string body;
  };
  const Case kCases[] = {
      {"code", {}, R"({"error":{"code":"DRAFT_LOCKED"}})"},
      {"status", {.status = true}, R"({"error":{"status":423,"code":"DRAFT_LOCKED"}})"},
      {"message", {.message = true}, R"({"error":{"code":"DRAFT_LOCKED","message":"Locked."}})"},
      {"draft",
       {.status = true, .message = true, .draft_members = true},
       R"({"error":{"status":423,"code":"DRAFT_LOCKED","message":"Locked.","fieldErrors":[],)"
       R"("retryable":false,"traceId":""}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    // Each case is given the same message, so the bodies without a "message" member show that the
    // shape, not the argument, decides whether it is written.
    WriteJsonError(rec, 423, "DRAFT_LOCKED", c.shape, "Locked.");
    EXPECT_EQ(rec.code(), 423);
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

// A busy server (kUnavailable anywhere in the chain) answers 503, so that clients retry rather than
// report a fault; a mapped sentinel still wins, and everything else stays a 500.
TEST(WriteMappedError, AnswersUnavailable503AndTheRest500) {
  const Error kTaken = Sentinel("name taken");
  // Built on kUnavailable, so the busy cases match it through the chain, one of them under a
  // further Wrap.
  const Error kBusy = Sentinel("acquire connection: pool exhausted", kUnavailable);
  // An ErrorMapping holds its sentinel by reference, so kTaken has to outlive this array.
  const ErrorMapping kMappings[] = {{kTaken, 409, "CONFLICT"}};
  const ErrorShape kDraft = {.status = true, .message = true, .draft_members = true};
  struct Case {
    std::string name;
    Error err;
    ErrorShape shape;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"mapped", Wrap(kTaken, "create"), {}, 409, R"({"error":{"code":"CONFLICT"}})"},
      {"busy",
       Wrap(kBusy, "begin draft create"),
       {},
       503,
       R"({"error":{"code":"SERVICE_UNAVAILABLE"}})"},
      {"busy in the draft shape", kBusy, kDraft, 503,
       R"({"error":{"status":503,"code":"SERVICE_UNAVAILABLE","message":"","fieldErrors":[],)"
       R"("retryable":true,"traceId":""}})"},
      {"anything else",
       Error("connection reset"),
       {},
       500,
       R"({"error":{"code":"INTERNAL_ERROR"}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    // The draft case expects "retryable":true because its status is 503, and an empty message
    // because the unmapped path supplies none.
    WriteMappedError(rec, c.err, kMappings, "test", c.shape);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body + "\n");
  }
}

TEST(WriteJsonData, WrapsTheWrittenValueWithApiHeaders) {
  struct Case {
    std::string name;
    std::function<void(json::Writer&)> data;
    int answered;  // to a call that asks for 201
    std::string body;
  };
  const Case kCases[] = {
      {"object", [](json::Writer& out) { out.BeginObject().Key("n").Int(7).EndObject(); }, 201,
       "{\"data\":{\"n\":7}}\n"},
      {"escaped text", [](json::Writer& out) { out.String("a\"<&\x01"); }, 201,
       "{\"data\":\"a\\\"\\u003c\\u0026\\u0001\"}\n"},
      // An unclosed value is the caller's fault, not half a document for the client.
      {"unbalanced", [](json::Writer& out) { out.BeginArray(); }, 500,
       "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    // Asks for 201 each time, so the unbalanced case proves that the status is not sent before the
    // document is known to be complete. Had the head gone first, the recorder would have kept 201
    // and ignored the later 500.
    WriteJsonData(rec, 201, c.data);
    EXPECT_EQ(rec.code(), c.answered);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
  }
}

// The write count before Finish shows when output began, which the finished body alone cannot
// tell.
TEST(JsonListStream, HoldsBackUntilAChunkHasGathered) {
  struct Case {
    std::string name;
    std::vector<std::string> elements;
    std::size_t sent_before_finish;  // Write calls before Finish
    std::string body;
  };
  const Case kCases[] = {
      {"empty list", {}, 0, "{\"data\":[]}\n"},
      {"below one chunk", {"1", "[2]"}, 0, "{\"data\":[1,[2]]}\n"},
      {"a chunk filled", {"\"abcdefgh\"", "2", "3"}, 1, "{\"data\":[\"abcdefgh\",2,3]}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    // Eight bytes count element text and commas only, as the opening {"data":[ is added when
    // sending. "1,[2]" is 5 bytes and waits; "abcdefgh" with its quotes is 10 and goes out at
    // once.
    JsonListStream list(rec, 8);
    for (const std::string& e : c.elements) EXPECT_FALSE(list.Add(e));
    // In the filled case ",2" and ",3" come to 4 bytes after the first send, so they stay pending
    // and the count stays at 1.
    EXPECT_EQ(rec.write_calls(), c.sent_before_finish);
    EXPECT_EQ(list.started(), c.sent_before_finish > 0);
    // For the empty list this is the first send of all, so it must bring the head and the opening
    // as well as the closing brackets.
    list.Finish();
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace base::http
