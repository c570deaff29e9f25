/*
 * Drives the item, price, photo, bulk and classification routes as a client would, through a mux
 * and against a test database, and compares statuses, bodies and log text. Each test opens its own
 * ItemsDatabase and puts a Catalogue over it, which mounts the three handlers on one shared store.
 * Requests then go through Send, or through Data where only the answer's data member matters, or
 * through Get where the test prepares the recorder itself. Steps within a test build on each
 * other: ids, versions and drawn codes from earlier requests feed later ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/image/encode.h"
#include "base/json/reader.h"
#include "base/timeutil/rfc3339.h"
#include "internal/items/items.h"
#include "internal/items/items_testing.h"
#include "platform/auth/acting_user.h"

namespace items {
namespace {

using base::uuid::Uuid;
using testing::ItemsDatabase;
using testing::Quotable;

// Gives the exact bytes of an error answer, with the newline at its end: Error(404, "NOT_FOUND")
// is {"error":{"status":404,"code":"NOT_FOUND"}} and a line break. Tests compare whole bodies with
// it, so a change in member order or spacing fails them.
std::string Error(int status, const std::string& code) {
  return R"({"error":{"status":)" + std::to_string(status) + R"(,"code":")" + code + "\"}}\n";
}

// The catalogue's three handlers behind their own patterns, as the route table mounts them.
class Catalogue {
 public:
  // Only a reference to db is kept, so the database object must outlive the Catalogue; the tests
  // declare it first.
  explicit Catalogue(ItemsDatabase& db) : db_(db) {
    // Handle returns an error when it refuses a pattern, so this also shows that the patterns of
    // the three handlers do not clash with each other.
    const auto mount = [&](const auto& routes, const base::http::Handler& h) {
      for (std::string_view p : routes) EXPECT_FALSE(mux_.Handle(p, h)) << p;
    };
    mount(kListRoutes, NewHandler(db.shared_store()));
    mount(kManagementRoutes, NewManagementHandler(db.shared_store()));
    mount(kClassificationRoutes, NewClassificationHandler(db.shared_store()));
  }

  struct Answer {
    int status;
    std::string body;
    // Counts the write calls rather than the bytes, which lets a test tell a streamed answer from
    // one written at once.
    std::size_t writes;
    std::string content_type;
  };
  // disk_room > 0: no file may grow past it while the request is served, as on a full disk.
  Answer Send(const std::string& method, const std::string& target, std::string body = "",
              std::string content_type = "application/json", bool actor = true,
              std::uint64_t disk_room = 0) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    // An empty content_type sends no header at all, not an empty one.
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    // Without this the context carries no actor, which is how the 401 cases are made.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, db_.actor());
    base::http::ResponseRecorder w;
    // Declared outside the if so that the limit still holds while the request is served, and ends
    // when Send returns and the optional is destroyed.
    std::optional<base::http::FileSizeLimit> full_disk;
    if (disk_room > 0) full_disk.emplace(disk_room);
    mux_.ServeHTTP(w, req);
    return {w.code(), w.body(), w.write_calls(), std::string(w.header().Get("Content-Type"))};
  }
  // GET target into a recorder that the test has set up.
  void Get(base::http::ResponseRecorder& w, const std::string& target) {
    base::http::TestRequest req = base::http::NewRequest("GET", target);
    req.ctx = platform::auth::WithActorID(req.ctx, db_.actor());
    mux_.ServeHTTP(w, req);
  }
  // The JSON answer's data member.
  base::json::Value Data(const std::string& method, const std::string& target,
                         std::string body = "", int want = 200) {
    // A wrong status is reported but does not stop the helper, so the body is still parsed and the
    // message shows what came back.
    const Answer a = Send(method, target, std::move(body));
    EXPECT_EQ(a.status, want) << method << " " << target << ": " << a.body;
    auto v = base::json::Parse(a.body);
    EXPECT_TRUE(v) << a.body;
    // An answer without data gives an empty value instead of a null dereference. The caller's own
    // checks then run on that value.
    if (!v || !v->Find("data")) return {};
    return *v->Find("data");
  }

 private:
  ItemsDatabase& db_;
  base::http::ServeMux mux_;
};

// Builds a form with a single part. The part's own type stays image/png even when the content is a
// JPEG or filler, and the boundary must match the one in kMultipartType.
std::string Multipart(const std::string& name, const std::string& filename,
                      const std::string& content) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: image/png\r\n\r\n" + content + "\r\n--b0undary--\r\n";
}
constexpr const char* kMultipartType = "multipart/form-data; boundary=b0undary";

std::string Png(std::uint32_t w, std::uint32_t h) {
  return base::image::EncodePng({.width = w, .height = h}).value_or("");
}

// A create request that passes validation as it stands: a quotable item needs at least one price,
// and this one has it. The %s is a plain marker for CreateBody, not a printf format.
constexpr const char* kQuotableBody =
    R"({"code":"%s","name":"Pipe","itemKind":"SHIPMENT","canQuote":true,)"
    R"("initialPrices":[{"unit":"m","originalTaxBasis":"TAX_INCLUSIVE","originalPrice":"100"}]})";
// The code goes in unescaped, so it must not hold quotes or backslashes. An empty code asks the
// store to draw one.
std::string CreateBody(const std::string& code) {
  std::string body = kQuotableBody;
  body.replace(body.find("%s"), 2, code);
  return body;
}

// The cases share one database and run in order. Nearly all are refused or change nothing, so the
// item and price made up front still fit the later rows; the accepted kg price leaves the "m"
// price alone.
TEST(Handlers, AnswerTheirEdgesInTheCatalogueShape) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  // The code E-1 is used again by the "taken code" case, which needs this item to exist.
  const Uuid item = db.Create(Quotable("E-1", "Edge"));
  const std::string id = item.ToString();
  const std::string price = db.PriceOf(item, "m").ToString();
  // A fresh random id that no row has: well formed, so it passes the id checks and reaches the
  // store.
  const std::string missing = base::uuid::NewV4().ToString();
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string valid_png = Png(2, 2);
  // A valid image padded with zeros to 1,048,576 + 1 bytes, so that its size is the only thing
  // wrong with it.
  const std::string big_png = valid_png + std::string((1 << 20) + 1 - valid_png.size(), '\0');
  // 10000 x 4001 makes 40,010,000 pixels. The expected answer is 422 and not 413, so the encoded
  // file must stay small enough to get past the size check.
  const std::string tall_jpeg =
      base::image::EncodeJpeg({.width = 10000, .height = 4001}).value_or("");
  // 2 MiB of spaces, which JSON allows before a value. The body stays valid and only its length is
  // tested: the single create refuses it, while the bulk save accepts it.
  const std::string padding(2 << 20, ' ');

  // The last two members have defaults, so most rows stop at the expected answer and get a JSON
  // request with an actor.
  struct Case {
    std::string name;
    std::string method, target, body;
    int status;
    std::string answer;  // the whole body; empty: not checked
    std::string content_type = "application/json";
    bool actor = true;
  };
  // Neighbouring rows mark both sides of a rule. 1000000000000000 is refused and 999999999999999
  // accepted, with the same odd letter case in the keys, so the value alone decides. "1.50000" is
  // refused for its five places although it equals 1.5. An extra key is a 400 when creating an
  // item but a 422 when adding a price.
  const Case kCases[] = {
      {"no actor", "GET", "/api/v1/items", "", 401, Error(401, "UNAUTHENTICATED"), "", false},
      {"no actor, management", "POST", "/api/v1/items", "{}", 401, Error(401, "UNAUTHENTICATED"),
       "application/json", false},
      {"nil item id", "PATCH", "/api/v1/items/" + nil, "{}", 405, Error(405, "METHOD_NOT_ALLOWED")},
      {"malformed item id", "PATCH", "/api/v1/items/not-a-uuid", "{}", 400,
       Error(400, "INVALID_REQUEST")},
      {"slot 3", "PUT", "/api/v1/items/" + id + "/photos/3", Multipart("file", "a.png", valid_png),
       400, Error(400, "INVALID_REQUEST"), kMultipartType},
      {"photo as JSON", "PUT", "/api/v1/items/" + id + "/photos/1", "{}", 400,
       Error(400, "INVALID_REQUEST")},
      {"photo without a file part", "PUT", "/api/v1/items/" + id + "/photos/1",
       Multipart("image", "a.png", valid_png), 400, Error(400, "INVALID_REQUEST"), kMultipartType},
      {"photo of 2 MB", "PUT", "/api/v1/items/" + id + "/photos/1",
       Multipart("file", "a.png", std::string(2'000'000, 'x')), 413,
       Error(413, "ITEM_PHOTO_TOO_LARGE"), kMultipartType},
      {"png of 1,048,577 bytes", "PUT", "/api/v1/items/" + id + "/photos/1",
       Multipart("file", "a.png", big_png), 413, Error(413, "ITEM_PHOTO_TOO_LARGE"),
       kMultipartType},
      {"jpeg of 10000 x 4001", "PUT", "/api/v1/items/" + id + "/photos/1",
       Multipart("file", "a.jpg", tall_jpeg), 422, Error(422, "UNSUPPORTED_ITEM_PHOTO"),
       kMultipartType},
      {"photo of a missing item", "PUT", "/api/v1/items/" + missing + "/photos/2",
       Multipart("file", "a.png", valid_png), 404, Error(404, "NOT_FOUND"), kMultipartType},
      {"create with an extra key", "POST", "/api/v1/items", R"({"name":"x","colour":"red"})", 400,
       Error(400, "INVALID_REQUEST")},
      {"create with two objects", "POST", "/api/v1/items", "{} {}", 400,
       Error(400, "INVALID_REQUEST")},
      {"create with an empty body", "POST", "/api/v1/items", "", 400,
       Error(400, "INVALID_REQUEST")},
      {"create with a text for a bool", "POST", "/api/v1/items", R"({"canQuote":"yes"})", 400,
       Error(400, "INVALID_REQUEST")},
      {"create over 1 MiB", "POST", "/api/v1/items", padding + CreateBody("P-9"), 400,
       Error(400, "INVALID_REQUEST")},
      {"add price with an extra key", "POST", "/api/v1/items/" + id + "/prices",
       R"({"unit":"kg","originalTaxBasis":"TAX_EXCLUSIVE","originalPrice":"1","x":1})", 422,
       Error(422, "VALIDATION_ERROR")},
      {"add price with two objects", "POST", "/api/v1/items/" + id + "/prices", "{} {}", 422,
       Error(422, "VALIDATION_ERROR")},
      {"add price of five places", "POST", "/api/v1/items/" + id + "/prices",
       R"({"unit":"kg","originalTaxBasis":"TAX_EXCLUSIVE","originalPrice":"1.50000"})", 422,
       Error(422, "VALIDATION_ERROR")},
      {"add price of 10^15", "POST", "/api/v1/items/" + id + "/prices",
       R"({"UNIT":"kg","originaltaxbasis":"TAX_EXCLUSIVE","OriginalPrice":"1000000000000000"})",
       422, Error(422, "VALIDATION_ERROR")},
      {"add price in any letter case", "POST", "/api/v1/items/" + id + "/prices",
       R"({"UNIT":"kg","originaltaxbasis":"TAX_EXCLUSIVE","OriginalPrice":"999999999999999"})", 201,
       ""},
      {"quotable without prices", "POST", "/api/v1/items",
       R"({"name":"x","itemKind":"LABOR","canQuote":true})", 422, Error(422, "VALIDATION_ERROR")},
      {"neither quotable nor material", "POST", "/api/v1/items",
       R"({"name":"x","itemKind":"LABOR"})", 422, Error(422, "VALIDATION_ERROR")},
      {"material of the wrong kind", "POST", "/api/v1/items",
       R"({"name":"x","itemKind":"LABOR","canUseAsBomMaterial":true})", 422,
       Error(422, "VALIDATION_ERROR")},
      {"null name counts as missing", "POST", "/api/v1/items",
       R"({"name":null,"itemKind":"SHIPMENT","canUseAsBomMaterial":true})", 422,
       Error(422, "VALIDATION_ERROR")},
      {"node id not a uuid", "POST", "/api/v1/items",
       R"({"name":"x","itemKind":"SHIPMENT","canUseAsBomMaterial":true,)"
       R"("classificationNodeId":"node"})",
       422, Error(422, "VALIDATION_ERROR")},
      {"taken code", "POST", "/api/v1/items", CreateBody("E-1"), 409, Error(409, "ITEM_CONFLICT")},
      {"update without a version", "PATCH", "/api/v1/items/" + id,
       R"({"name":"x","itemKind":"SHIPMENT"})", 422, Error(422, "VALIDATION_ERROR")},
      {"update with a stale version", "PATCH", "/api/v1/items/" + id,
       R"({"expectedItemUpdatedAt":"2020-01-01T00:00:00Z","name":"x","itemKind":"SHIPMENT"})", 409,
       Error(409, "ITEM_CONFLICT")},
      {"price update with a stale version", "PATCH", "/api/v1/item-prices/" + price,
       R"({"expectedPriceUpdatedAt":"2020-01-01T00:00:00.5Z","originalTaxBasis":"TAX_EXCLUSIVE",)"
       R"("originalPrice":"1","isActive":true})",
       409, Error(409, "PRICE_VERSION_CONFLICT")},
      {"price update with an extra key", "PATCH", "/api/v1/item-prices/" + price, R"({"unit":"m"})",
       400, Error(400, "INVALID_REQUEST")},
      {"restore a live item", "POST", "/api/v1/items/" + id + "/restore", "", 404,
       Error(404, "NOT_FOUND")},
      {"delete a missing item", "DELETE", "/api/v1/items/" + missing, "", 404,
       Error(404, "NOT_FOUND")},
      {"changes of an unknown price", "GET", "/api/v1/item-prices/" + missing + "/changes", "", 200,
       "{\"data\":[]}\n"},
      {"changes with a bad id", "GET", "/api/v1/item-prices/x/changes", "", 400,
       Error(400, "INVALID_REQUEST")},
      {"bulk save of 2 MiB", "POST", "/api/v1/items/bulk", padding + "{}", 200,
       "{\"data\":{\"saved\":0,\"deleted\":0}}\n"},
      {"bulk save with an extra key", "POST", "/api/v1/items/bulk", R"({"updates":[]})", 400,
       Error(400, "INVALID_REQUEST")},
      {"tree with a blank code", "POST", "/api/v1/classification-trees",
       R"({"code":" ","name":"Main"})", 422, Error(422, "VALIDATION_ERROR")},
      {"tree with an extra key", "POST", "/api/v1/classification-trees",
       R"({"code":"T","name":"Main","x":1})", 400, Error(400, "INVALID_REQUEST")},
      {"node of an unknown tree", "POST", "/api/v1/classification-trees/" + missing + "/nodes",
       R"({"name":"N"})", 404, Error(404, "NOT_FOUND")},
      {"node order -1", "PATCH", "/api/v1/classification-nodes/" + missing,
       R"({"name":"N","displayOrder":-1})", 422, Error(422, "VALIDATION_ERROR")},
      {"node order a fraction", "PATCH", "/api/v1/classification-nodes/" + missing,
       R"({"name":"N","displayOrder":1.5})", 400, Error(400, "INVALID_REQUEST")},
      {"unknown node", "PATCH", "/api/v1/classification-nodes/" + missing,
       R"({"name":"N","displayOrder":1})", 404, Error(404, "NOT_FOUND")},
  };
  for (const Case& k : kCases) {
    // Names the case in a failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(k.name);
    const Catalogue::Answer a = c.Send(k.method, k.target, k.body, k.content_type, k.actor);
    EXPECT_EQ(a.status, k.status) << a.body;
    // The accepted price is the row that leaves the answer empty; its status is still checked.
    if (!k.answer.empty()) {
      EXPECT_EQ(a.body, k.answer);
    }
    // Holds for refusals as well as for successes. No row expects a 204, so each answer here has a
    // body.
    EXPECT_EQ(a.content_type, "application/json");
  }
}

TEST(Handlers, PhotoUploadsThatDoNotReadOrCannotBeKept) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  const std::string target =
      "/api/v1/items/" + db.Create(Quotable("E-2", "Edge")).ToString() + "/photos/1";
  // Past 1 MiB the part goes to a temporary file.
  const std::string spilled = Png(2, 2) + std::string(1 << 20, '\0');
  // The table cuts this form at the last "--b0undary", which is the closing delimiter, so the part
  // starts properly and the body ends inside it.
  const std::string endless = Multipart("file", "a.png", Png(2, 2));
  struct Case {
    std::string name;
    std::string body;
    // 0 leaves the disk alone. The last row allows 65,536 bytes, far less than its part of over 1
    // MiB, so the write fails midway.
    std::uint64_t disk_room;
    int status;
    std::string answer;
    std::string logged;  // "" for nothing
  };
  // The third part is itself over 1 MiB, a size that gets 413 when the disk takes it. Expecting
  // 500 shows that a failing disk is not passed off as a client's mistake, and the log line must
  // name the cause. The two client errors log nothing.
  const Case kCases[] = {
      {"a form that never ends", endless.substr(0, endless.rfind("--b0undary")), 0, 400,
       Error(400, "INVALID_REQUEST"), ""},
      {"a part over the limit", Multipart("file", "a.png", spilled + std::string(64 << 10, 'x')), 0,
       413, Error(413, "ITEM_PHOTO_TOO_LARGE"), ""},
      {"the disk refuses the part", Multipart("file", "a.png", spilled), 64 << 10, 500,
       Error(500, "INTERNAL_ERROR"),
       "items: keep multipart part: write temporary file: File too large"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Made anew for each case and before the request, so that it holds the lines of this request
    // only.
    base::http::LogRecorder log;
    const Catalogue::Answer a = c.Send("PUT", target, k.body, kMultipartType, true, k.disk_room);
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.body, k.answer);
    if (k.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      // Looks for a part of the log, so text around the expected message does not matter.
      EXPECT_NE(log.Text().find(k.logged), std::string::npos) << log.Text();
    }
  }
}

TEST(Handlers, ItemLifecycleThroughTheRoutes) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  // Blank codes are drawn in order; a typed code in their way costs one conflict.
  std::vector<std::string> codes;
  // The blanks draw 1 and 2, then the typed code takes 3. The next blank draws 3 and conflicts,
  // and the last one draws 4. The refused draw is used up, or the fifth create would fail too.
  for (const char* code : {"", "", "ITM-000003", "", ""}) {
    const Catalogue::Answer a = c.Send("POST", "/api/v1/items", CreateBody(code));
    // The body is added only for a 409, because the body of a created item cannot be written down
    // in advance.
    codes.push_back(std::to_string(a.status) + (a.status == 409 ? a.body : ""));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"201", "201", "201",
                                             "409" + Error(409, "ITEM_CONFLICT"), "201"}));
  // %34 is the digit 4, so the search finds ITM-000004 only if the query is percent-decoded.
  base::json::Value rows = c.Data("GET", "/api/v1/item-prices?search=ITM-00000%34");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.elements().size(), 1u);
  const base::json::Value& row = rows.elements()[0];
  EXPECT_EQ(row.Find("code")->string_value(), "ITM-000004");
  EXPECT_EQ(row.Find("originalPrice")->string_value(), "100.0000");
  // The price of 100 includes tax. 95.2381 is 100 / 1.05 rounded to four places, the same
  // precision that turns "100" into "100.0000" above.
  EXPECT_EQ(row.Find("normalizedNetPrice")->string_value(), "95.2381");
  EXPECT_EQ(row.Find("originalTaxBasis")->string_value(), "TAX_INCLUSIVE");
  // The result of Find is dereferenced unchecked, so the key has to be present with a null value;
  // leaving it out would crash the test.
  EXPECT_TRUE(row.Find("classificationNodeId")->is_null());
  EXPECT_TRUE(row.Find("itemDeletedAt")->is_null());
  EXPECT_FALSE(row.Find("priceNeedsReview")->bool_value());
  // These are copied into strings because row points into rows, which is assigned anew further
  // down.
  const std::string id(row.Find("itemId")->string_value());
  const std::string price(row.Find("priceEntryId")->string_value());
  const std::string version(row.Find("itemUpdatedAt")->string_value());
  // Item and price carry separate versions: the item update sends the first, the price update the
  // second.
  const std::string price_version(row.Find("priceUpdatedAt")->string_value());

  // The item stops being quotable, so its only price may go inactive (an update without
  // isActive deactivates); making it quotable again then needs an active price.
  base::json::Value updated = c.Data(
      "PATCH", "/api/v1/items/" + id,
      R"({"expectedItemUpdatedAt":")" + version +
          R"(","name":" Pipe 2 ","itemKind":"SHIPMENT","canUseAsBomMaterial":true,"isActive":true})");
  EXPECT_EQ(updated.Find("itemId")->string_value(), id);
  base::json::Value changed = c.Data(
      "PATCH", "/api/v1/item-prices/" + price,
      R"({"expectedPriceUpdatedAt":")" + price_version +
          R"(","originalTaxBasis":"TAX_EXCLUSIVE","originalPrice":"100","changeReason":"net"})");
  EXPECT_EQ(changed.Find("priceEntryId")->string_value(), price);
  // One entry after one change: creating the price leaves no record of its own. The previous net
  // value is the one worked out while 100 still included tax.
  base::json::Value history = c.Data("GET", "/api/v1/item-prices/" + price + "/changes");
  ASSERT_EQ(history.elements().size(), 1u);
  EXPECT_EQ(history.elements()[0].Find("previousNormalizedNetPrice")->string_value(), "95.2381");
  EXPECT_EQ(history.elements()[0].Find("changedBy")->string_value(), "Tester");

  // The plus sign stands for a space, and "pipe 2" finds "Pipe 2" in another letter case. The name
  // was sent with blanks around it and is stored without them.
  rows = c.Data("GET", "/api/v1/item-prices?search=pipe+2");
  ASSERT_EQ(rows.elements().size(), 1u);
  EXPECT_EQ(rows.elements()[0].Find("name")->string_value(), "Pipe 2");
  EXPECT_FALSE(rows.elements()[0].Find("priceIsActive")->bool_value());
  // The item update above moved the version on. With the old one this request would stop at a 409
  // before it showed the rule about prices.
  const std::string new_version(rows.elements()[0].Find("itemUpdatedAt")->string_value());
  EXPECT_EQ(c.Send("PATCH", "/api/v1/items/" + id,
                   R"({"expectedItemUpdatedAt":")" + new_version +
                       R"(","name":"Pipe","itemKind":"SHIPMENT","canQuote":true})")
                .body,
            Error(422, "QUOTABLE_ITEM_REQUIRES_PRICE"));

  EXPECT_EQ(c.Send("DELETE", "/api/v1/items/" + id).status, 204);
  // A deleted item counts as missing, so deleting it twice gives 404 and not a second 204.
  EXPECT_EQ(c.Send("DELETE", "/api/v1/items/" + id).body, Error(404, "NOT_FOUND"));
  // "TRUE" does not count as true here, so the deleted item stays hidden; the lower-case "true" in
  // the next request shows it.
  EXPECT_EQ(
      c.Data("GET", "/api/v1/item-prices?search=pipe+2&includeDeleted=TRUE").elements().size(), 0u);
  // The same search with the space written as %20 and the parameters in the other order.
  rows = c.Data("GET", "/api/v1/item-prices?includeDeleted=true&search=pipe%202");
  ASSERT_EQ(rows.elements().size(), 1u);
  EXPECT_TRUE(rows.elements()[0].Find("itemDeletedAt")->is_string());
  EXPECT_EQ(c.Send("POST", "/api/v1/items/" + id + "/restore").status, 204);

  // Photos: put, list, remove.
  const std::string png = Png(3, 2);
  const Catalogue::Answer put = c.Send("PUT", "/api/v1/items/" + id + "/photos/1",
                                       Multipart("file", "photo.png", png), kMultipartType);
  ASSERT_EQ(put.status, 200) << put.body;
  auto photo = base::json::Parse(put.body);
  ASSERT_TRUE(photo);
  // A reference into photo, which must stay alive as long as data is used.
  const base::json::Value& data = *photo->Find("data");
  EXPECT_EQ(data.Find("mimeType")->string_value(), "image/png");
  EXPECT_EQ(data.Find("pixelWidth")->number_text(), "3");
  EXPECT_EQ(data.Find("sizeBytes")->number_text(), std::to_string(png.size()));
  EXPECT_TRUE(data.Find("dataUrl")->string_value().starts_with("data:image/png;base64,"));
  EXPECT_EQ(c.Data("GET", "/api/v1/items/" + id + "/photos").elements().size(), 1u);
  EXPECT_EQ(c.Send("DELETE", "/api/v1/items/" + id + "/photos/1").status, 204);
  // Slot 2 was not filled, and removing its photo still gives 204: the answer says that the slot
  // is empty, not that something was deleted.
  EXPECT_EQ(c.Send("DELETE", "/api/v1/items/" + id + "/photos/2").status, 204);
  EXPECT_TRUE(c.Data("GET", "/api/v1/items/" + id + "/photos").elements().empty());
}

TEST(Handlers, BulkSaveValidatesEverythingFirst) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  const Uuid kept = db.Create(Quotable("K-1", "Kept"));
  const std::string price = db.PriceOf(kept, "m").ToString();
  // Well formed but stale: its version is a date in 2020. It passes validation and fails only when
  // the store compares versions.
  const std::string good_update =
      R"({"priceEntryId":")" + price +
      R"(","input":{"expectedPriceUpdatedAt":"2020-01-01T00:00:00Z","originalTaxBasis":"TAX_EXCLUSIVE","originalPrice":"1"}})";
  const std::string bad_update =
      R"({"priceEntryId":")" + price +
      R"(","input":{"expectedPriceUpdatedAt":"yesterday","originalTaxBasis":"TAX_EXCLUSIVE","originalPrice":"1"}})";
  // The bad row comes last, after two creates and two stale updates. Saving row by row would leave
  // new items or stop at the stale version with a 409, so a 422 shows that all rows are checked
  // before the store is called.
  const std::string body = R"({"creates":[)" + CreateBody("") + "," + CreateBody("") +
                           R"(],"priceUpdates":[)" + good_update + "," + good_update + "," +
                           bad_update + "]}";
  EXPECT_EQ(c.Send("POST", "/api/v1/items/bulk", body).body, Error(422, "VALIDATION_ERROR"));
  // The 1 is the item made at the start of the test; the refused creates added nothing.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM items"), "1");

  // Valid throughout, but the store refuses the last row: nothing stays.
  const std::string stale =
      R"({"creates":[)" + CreateBody("") + R"(],"priceUpdates":[)" + good_update + "]}";
  EXPECT_EQ(c.Send("POST", "/api/v1/items/bulk", stale).body, Error(409, "PRICE_VERSION_CONFLICT"));
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM items"), "1");

  // The version is formatted from the stored time with its fractions of a second, because a
  // rounded value could miss the stored one and count as stale.
  const std::string ok = R"({"creates":[)" + CreateBody("") + R"(],"deletes":[{"itemId":")" +
                         kept.ToString() + R"(","expectedItemUpdatedAt":")" +
                         base::timeutil::FormatRfc3339Nano(db.Version(kept)) + R"("}]})";
  EXPECT_EQ(c.Send("POST", "/api/v1/items/bulk", ok).body,
            "{\"data\":{\"saved\":1,\"deleted\":1}}\n");
}

TEST(Handlers, ListsStreamAsTheyAreRead) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  // A list without rows is an empty array, not null and not a missing member.
  EXPECT_EQ(c.Send("GET", "/api/v1/items").body, "{\"data\":[]}\n");
  EXPECT_EQ(c.Send("GET", "/api/v1/item-prices").body, "{\"data\":[]}\n");
  // Saved through the store in a single call, which spares 1,500 requests. The blank codes are
  // drawn in turn, from ITM-000001 to ITM-001500.
  BulkSaveInput many;
  for (int i = 0; i < 1500; ++i) many.creates.push_back(Quotable("", "Item"));
  ASSERT_TRUE(db.store().BulkSave(db.ctx(), db.actor(), many, db.Now()));
  for (const std::string target : {"/api/v1/items", "/api/v1/item-prices"}) {
    SCOPED_TRACE(target);
    const Catalogue::Answer a = c.Send("GET", target);
    EXPECT_EQ(a.status, 200);
    EXPECT_GT(a.writes, 3u);  // written in pieces, not as one document
    // The parser's limit is set to 64 MiB, so that the long body is not refused for its size.
    auto doc = base::json::Parse(a.body, {.max_bytes = 64 << 20});
    ASSERT_TRUE(doc) << doc.error().Message();
    ASSERT_EQ(doc->Find("data")->elements().size(), 1500u);
    // Index 1499 is the last of 1,500 rows, so this shows that the stream ran to its end and kept
    // the order of the codes.
    EXPECT_EQ(doc->Find("data")->elements()[1499].Find("code")->string_value(), "ITM-001500");
  }
  const Catalogue::Answer one = c.Send("GET", "/api/v1/items?search=ITM-000007");
  auto doc = base::json::Parse(one.body);
  ASSERT_TRUE(doc);
  const base::json::Value& item = doc->Find("data")->elements()[0];
  // Compared as a sequence, so the order of the members is part of the check; a new, dropped or
  // moved member fails it.
  std::vector<std::string> keys;
  for (const auto& m : item.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "code", "name", "description", "itemKind",
                                      "isFloatingPrice", "priceEntryId", "unit", "originalTaxBasis",
                                      "originalPrice", "normalizedNetPrice", "priceUpdatedAt",
                                      "classificationNodeId", "classificationPath"}));
}

// A list's database session ends once the first part of the answer is out: the answer is given
// up, so that the client never takes the rows it got for all of them, and the log says why.
TEST(Handlers, AListWhoseSessionEndsMidwayIsGivenUp) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  // More rows than the first batch of the cursor, which holds more than the first chunk.
  BulkSaveInput many;
  for (int i = 0; i < 1200; ++i) many.creates.push_back(Quotable("", "Item"));
  ASSERT_TRUE(db.store().BulkSave(db.ctx(), db.actor(), many, db.Now()));
  for (const std::string target : {"/api/v1/items", "/api/v1/item-prices"}) {
    SCOPED_TRACE(target);
    // Made before the request so that it catches the line logged while the list is being given up.
    base::http::LogRecorder log;
    base::http::ResponseRecorder w;
    int ended = 0;
    // The callback runs inside the request, while the list's query is still open. The count of 1
    // matters: with 0 no session would have been ended, and the checks below would say nothing
    // about a broken list.
    w.AfterFirstWrite([&] { ended = vtest::EndSessionsRunning(db.pool(), "FROM item_list"); });
    c.Get(w, target);
    EXPECT_EQ(ended, 1);
    // The status went out with the first part and cannot be taken back, which is why the 200
    // stands and giving up the answer has to tell the client.
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.abandoned());
    // rfind with position 0 tests for a prefix: the answer did begin with real rows before it
    // broke off.
    EXPECT_EQ(w.body().rfind("{\"data\":[{", 0), 0u) << w.body().substr(0, 100);
    EXPECT_NE(log.Text().find("items: list cut short"), std::string::npos) << log.Text();
  }
}

// Grows one tree step by step and reads it back at the end, so the final checks depend on each
// request before them.
TEST(Handlers, ClassificationRoutes) {
  ItemsDatabase db;
  ASSERT_TRUE(db.ok());
  Catalogue c(db);
  EXPECT_EQ(c.Send("GET", "/api/v1/classification-trees").body, "{\"data\":[]}\n");
  const std::string tree(c.Data("POST", "/api/v1/classification-trees",
                                R"({"code":" MAIN ","name":"Main","isPrimary":true})", 201)
                             .Find("treeId")
                             ->string_value());
  // Code and name are both new, so only the second isPrimary can cause the conflict.
  EXPECT_EQ(c.Send("POST", "/api/v1/classification-trees",
                   R"({"code":"SECOND","name":"Second","isPrimary":true})")
                .body,
            Error(409, "CLASSIFICATION_CONFLICT"));
  // Without isPrimary the tree is not primary, so it can stand beside the first one.
  const std::string other(
      c.Data("POST", "/api/v1/classification-trees", R"({"code":"SIDE","name":"Side"})", 201)
          .Find("treeId")
          ->string_value());
  // A blank parentId makes a root node, and the missing code makes the store draw the first number
  // of its sequence.
  const std::string root(c.Data("POST", "/api/v1/classification-trees/" + tree + "/nodes",
                                R"({"name":"Metals","parentId":" "})", 201)
                             .Find("nodeId")
                             ->string_value());
  // The parent exists, but in the other tree, and that is answered like a parent that does not
  // exist.
  EXPECT_EQ(c.Send("POST", "/api/v1/classification-trees/" + other + "/nodes",
                   R"({"name":"Steel","parentId":")" + root + "\"}")
                .body,
            Error(404, "NOT_FOUND"));
  c.Data("POST", "/api/v1/classification-trees/" + tree + "/nodes",
         R"({"name":"Steel","code":"ST","parentId":")" + root + R"(","displayOrder":2})", 201);
  // isActive is sent along because leaving it out would switch the node off. The rename from
  // Metals to Metal shows up later in the child's path.
  EXPECT_EQ(c.Data("PATCH", "/api/v1/classification-nodes/" + root,
                   R"({"name":"Metal","displayOrder":1,"isActive":true})")
                .Find("nodeId")
                ->string_value(),
            root);
  base::json::Value trees = c.Data("GET", "/api/v1/classification-trees");
  ASSERT_EQ(trees.elements().size(), 2u);
  // The primary tree sorts first.
  const base::json::Value& main = trees.elements()[0];
  EXPECT_EQ(main.Find("code")->string_value(), "MAIN");
  ASSERT_EQ(main.Find("nodes")->elements().size(), 2u);
  // Steel comes second because a parent is listed before its children.
  const base::json::Value& steel = main.Find("nodes")->elements()[1];
  EXPECT_EQ(steel.Find("path")->string_value(), "Metal / Steel");
  EXPECT_EQ(steel.Find("parentId")->string_value(), root);
  EXPECT_EQ(steel.Find("code")->string_value(), "ST");
  // Steel brought its own code, and the refused node failed at its parent before any draw, so the
  // root holds number 1.
  EXPECT_EQ(main.Find("nodes")->elements()[0].Find("code")->string_value(), "CAT-000001");
  // The side tree has no nodes and is still listed, with an empty array.
  EXPECT_TRUE(trees.elements()[1].Find("nodes")->elements().empty());
  // The path is known, but only for GET and POST, so the answer is 405 and not 404.
  EXPECT_EQ(c.Send("DELETE", "/api/v1/classification-trees").status, 405);
}

}  // namespace
}  // namespace items
