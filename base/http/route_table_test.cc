/*
 * Checks that a route table picks the same route whether a ServeMux matched the request first or
 * the table has to match the path itself, and that it refuses the rows it should. The tables are
 * built at compile time from handlers that write their own name and path values, so a response
 * body shows which row won. Most tests run a list of cases through ExpectAnswers, which sends each
 * one to a handler and compares status, body and one header. The tests of refusal and of split
 * paths call the pattern functions directly instead.
 */
#include "base/http/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/http/httptest.h"

namespace base::http {
namespace {

// Each route answers with its name and the path values it saw, so a test can tell which won.
using RouteFn = void (*)(ResponseWriter& w, Request& req);

template <const char* kName>
void Answer(ResponseWriter& w, Request& req) {
  std::string body = kName;
  for (const auto& [k, v] : req.path_values) body += " " + k + "=" + v;
  (void)w.Write(body);
}
// Named arrays, because a string literal cannot be a template argument, while an array with static
// storage can.
constexpr char kList[] = "list", kCreate[] = "create", kShow[] = "show", kRename[] = "rename",
               kFile[] = "file", kPage[] = "page", kExact[] = "exact";

// Answers with a status and a header that the mux does not use for a wrong method, so a test can
// tell the table's refusal (418, X-Allow) from the mux's own 405. The header is set first, since
// changes after WriteHeader have no effect.
void Teapot(ResponseWriter& w, std::string_view allow) {
  w.header().Set("X-Allow", allow);
  w.WriteHeader(418);
}
// Stands apart from the default 404 in the same way.
void Gone(ResponseWriter& w) { w.WriteHeader(410); }

// The rows cover each kind of segment: literal, {id}, {path...}, a trailing "/" and {$}. Only two
// rows have a cap, so BodyLimits has two entries and not seven.
constexpr auto kWidgets = MakeRouteTable<RouteFn>(
    {
        {"GET /widgets", &Answer<kList>},
        {"POST /widgets", &Answer<kCreate>, 1024},
        {"GET /widgets/{id}", &Answer<kShow>},
        {"PATCH /widgets/{id}", &Answer<kRename>, 64},
        {"GET /files/{path...}", &Answer<kFile>},
        {"/pages/", &Answer<kPage>},
        {"GET /exact/{$}", &Answer<kExact>},
    },
    {.method_not_allowed = &Teapot, .not_found = &Gone});
constexpr auto kHeadAsGet =
    MakeRouteTable<RouteFn>({{"GET /widgets", &Answer<kList>}}, {.head_as_get = true});

// A table whose routes a side mounts only in part.
void ListSides(ResponseWriter&, Request&) {}
void AddSide(ResponseWriter&, Request&) {}
void ShowSide(ResponseWriter&, Request&) {}
// Each row needs a function of its own here, since PatternsServedBy finds rows by comparing
// function pointers. The functions are never called, so their bodies are empty.
constexpr auto kSides = MakeRouteTable<RouteFn>({
    {"GET /sides", &ListSides},
    {"POST /sides", &AddSide},
    {"GET /sides/{id}", &ShowSide},
});

// A null result means that Find has already written the table's answer, so nothing may be added to
// the response.
template <typename Table>
void ServeFrom(const Table& table, ResponseWriter& w, Request& req) {
  if (const RouteFn* serve = table.Find(w, req)) (*serve)(w, req);
}

// One request and the answer expected for it. An empty allow expects the header to be missing or
// empty, which also shows that a served request got no refusal header.
struct Case {
  std::string name, method, target;
  int status;
  std::string body, allow;
};

// Sends each case to serve; allow_header is where the case's allow is looked for.
void ExpectAnswers(std::span<const Case> cases, const Handler& serve,
                   std::string_view allow_header) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and recorder are new for each case, because Find stores the pattern and path values
    // in the request and these would otherwise leak into the next case.
    TestRequest req = NewRequest(c.method, c.target);
    ResponseRecorder rec;
    serve(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get(allow_header), c.allow);
  }
}

TEST(RouteTable, ListsItsPatternsAndBodyCapsInOrder) {
  const std::vector<std::string_view> patterns(kWidgets.Patterns().begin(),
                                               kWidgets.Patterns().end());
  EXPECT_EQ(patterns,
            (std::vector<std::string_view>{"GET /widgets", "POST /widgets", "GET /widgets/{id}",
                                           "PATCH /widgets/{id}", "GET /files/{path...}", "/pages/",
                                           "GET /exact/{$}"}));
  // The functions are given in reverse on purpose: the result follows the table's order, so "GET
  // /sides" still comes first. Being constexpr, the call would fail to compile if a function
  // served no row or several.
  constexpr auto kReads = kSides.PatternsServedBy({&ShowSide, &ListSides});
  EXPECT_EQ(std::vector<std::string_view>(kReads.begin(), kReads.end()),
            (std::vector<std::string_view>{"GET /sides", "GET /sides/{id}"}));
  // Fatal on a mismatch, so that the indexing below never runs past the end of the span.
  ASSERT_EQ(kWidgets.BodyLimits().size(), 2u);
  EXPECT_EQ(kWidgets.BodyLimits()[0].pattern, "POST /widgets");
  EXPECT_EQ(kWidgets.BodyLimits()[0].max_bytes, 1024u);
  EXPECT_EQ(kWidgets.BodyLimits()[1].pattern, "PATCH /widgets/{id}");
  EXPECT_EQ(kWidgets.BodyLimits()[1].max_bytes, 64u);
}

// Through the mux the table takes the pattern the mux matched; HEAD reaches the GET patterns and
// is the family's to answer.
TEST(RouteTable, ServesThePatternTheMuxMatched) {
  ServeMux mux;
  for (std::string_view p : kWidgets.Patterns()) {
    // Handle returns an Error, which is false on success, so this also checks that the mux accepts
    // all the rows of the table together.
    ASSERT_FALSE(
        mux.Handle(p, [](ResponseWriter& w, Request& req) { ServeFrom(kWidgets, w, req); }));
  }
  // HEAD /widgets arrives with the pattern "GET /widgets". The table does not serve HEAD by GET,
  // so it collects the methods of the rows with that same path and answers 418 with "GET, POST".
  // DELETE /widgets matches no pattern in the mux, so the table is never called and X-Allow stays
  // empty.
  const Case kCases[] = {
      {"list", "GET", "/widgets", 200, "list", ""},
      {"path value", "PATCH", "/widgets/7", 200, "rename id=7", ""},
      {"subtree", "DELETE", "/pages/a/b", 200, "page", ""},
      {"head", "HEAD", "/widgets", 418, "", "GET, POST"},
      {"head on a value", "HEAD", "/widgets/7", 418, "", "GET, PATCH"},
      {"the mux's own 405", "DELETE", "/widgets", 405, "Method Not Allowed\n", ""},
  };
  ExpectAnswers(kCases, mux.AsHandler(), "X-Allow");
}

// A handler called without the mux, or behind another router, matches the request itself.
TEST(RouteTable, MatchesMethodAndPathWithoutTheMux) {
  // The refusals come from different steps of the match. "/widgets/" offers {id} an empty segment,
  // "/files" runs out before {path...}, and "/widgets/7/x" has "/x" left after the last segment. A
  // method is only reported as wrong when some row fits the path, so "/gadgets" gets 410 and not
  // 418.
  const Case kCases[] = {
      {"list", "GET", "/widgets", 200, "list", ""},
      {"create", "POST", "/widgets", 200, "create", ""},
      {"value", "GET", "/widgets/7", 200, "show id=7", ""},
      {"decoded value", "GET", "/widgets/a%20b", 200, "show id=a b", ""},
      {"empty value", "GET", "/widgets/", 410, "", ""},
      {"rest", "GET", "/files/a/b/c", 200, "file path=a/b/c", ""},
      {"empty rest", "GET", "/files/", 200, "file path=", ""},
      {"no rest", "GET", "/files", 410, "", ""},
      {"subtree root", "PUT", "/pages/", 200, "page", ""},
      {"subtree", "PUT", "/pages/x/y", 200, "page", ""},
      {"not the subtree", "PUT", "/pages", 410, "", ""},
      {"exact end", "GET", "/exact/", 200, "exact", ""},
      {"past the exact end", "GET", "/exact/x", 410, "", ""},
      {"too long", "GET", "/widgets/7/x", 410, "", ""},
      {"trailing slash", "GET", "/widgets/7/", 410, "", ""},
      {"other method", "DELETE", "/widgets", 418, "", "GET, POST"},
      {"head", "HEAD", "/widgets/7", 418, "", "GET, PATCH"},
      {"unknown path", "GET", "/gadgets", 410, "", ""},
  };
  ExpectAnswers(
      kCases,
      [](ResponseWriter& w, Request& req) {
        ServeFrom(kWidgets, w, req);
        // A route found this way carries its pattern, as the mux would have set it.
        EXPECT_EQ(req.pattern.empty(), w.status() != 200);
      },
      "X-Allow");
  // A pattern another mux matched, here a subtree in front of the family, is not the table's.
  TestRequest req = NewRequest("GET", "/widgets/9");
  // "/" is not a row of the table, so the lookup by pattern finds nothing and the path decides.
  // The pattern of the row found then replaces it.
  req.pattern = "/";
  ResponseRecorder rec;
  ServeFrom(kWidgets, rec, req);
  EXPECT_EQ(rec.body(), "show id=9");
  EXPECT_EQ(req.pattern, "GET /widgets/{id}");
}

// Rows from the least specific to the most: each request goes to the most specific route that
// fits it, as the mux sends it, never to the first row that fits.
constexpr char kShelves[] = "shelves", kShelf[] = "shelf", kTop[] = "top", kTopOnly[] = "top only",
               kShelfRest[] = "shelf rest";
constexpr auto kGeneralFirst = MakeRouteTable<RouteFn>(
    {
        {"/shelves/", &Answer<kShelves>},
        {"GET /shelves/{id}/{rest...}", &Answer<kShelfRest>},
        {"GET /shelves/{id}", &Answer<kShelf>},
        {"GET /shelves/top", &Answer<kTop>},
        {"GET /shelves/top/{$}", &Answer<kTopOnly>},
    },
    {.head_as_get = true});

TEST(RouteTable, TheMostSpecificRouteWinsWhateverItsRow) {
  ServeMux mux;
  for (std::string_view p : kGeneralFirst.Patterns()) {
    ASSERT_FALSE(
        mux.Handle(p, [](ResponseWriter& w, Request& req) { ServeFrom(kGeneralFirst, w, req); }));
  }
  // Several rows fit most of these paths. For "/shelves/top/" the subtree, the {rest...} row with
  // id=top and an empty rest, and the {$} row all fit, and {$} is the narrowest. For POST
  // /shelves/top the GET rows fit but do not serve, and the methods they add to the allow list go
  // unused because the subtree row serves the request.
  const Case kCases[] = {
      {"literal over wildcard and subtree", "GET", "/shelves/top", 200, "top", ""},
      {"wildcard over subtree", "GET", "/shelves/7", 200, "shelf id=7", ""},
      {"rest over subtree", "GET", "/shelves/7/a/b", 200, "shelf rest id=7 rest=a/b", ""},
      {"exact end over rest", "GET", "/shelves/top/", 200, "top only", ""},
      {"GET serving HEAD over a route of any method", "HEAD", "/shelves/top", 200, "top", ""},
      {"the subtree for the other methods", "POST", "/shelves/top", 200, "shelves", ""},
      {"the subtree's own root", "GET", "/shelves/", 200, "shelves", ""},
  };
  ExpectAnswers(
      kCases, [](ResponseWriter& w, Request& req) { ServeFrom(kGeneralFirst, w, req); }, "Allow");
  // The same cases again, now with the mux choosing the pattern and the table only looking it up.
  // Both ways must agree on each answer.
  ExpectAnswers(kCases, mux.AsHandler(), "Allow");
}

// What makes a table refuse two rows at compile time is what makes the mux refuse them.
static_assert(Conflicting(ComparePatterns("GET", "/a/{x}/c", "GET", "/a/b/{y}")));
// GET /a/b fits both. The first has the narrower method and the second the narrower path, so
// neither wins.
static_assert(Conflicting(ComparePatterns("GET", "/a/{x}", "", "/a/b")));
// "/a/" is wider in both method and path, so the other simply wins and there is no conflict.
static_assert(!Conflicting(ComparePatterns("", "/a/", "GET", "/a/{x}")));

TEST(RouteTable, RefusesRowsAsTheMuxWould) {
  // Hides the file's own Case within this test.
  struct Case {
    std::string name;
    std::vector<std::string_view> patterns;
    RouteTableFault want;
  };
  // In "escaped letter", %62 is "b", so both rows start with the segment "ab", and the names of
  // wildcards do not tell rows apart. In "rows between of other lengths" the first and last rows
  // both fit /p/q/q. The rows between them have one and four segments, so a wrong offset into the
  // shared list of segments would miss the conflict.
  const Case kCases[] = {
      {"methods apart", {"GET /a", "POST /a", "DELETE /a/{x}"}, RouteTableFault::kNone},
      {"subtree under wildcard", {"/a/", "GET /a/{x}"}, RouteTableFault::kNone},
      {"end under subtree", {"GET /items/", "GET /items/{$}"}, RouteTableFault::kNone},
      {"the same, written apart", {"GET /a", "GET /b/c", "GET /a"}, RouteTableFault::kWrittenTwice},
      {"wildcards of other names", {"GET /a/{x}", "GET /a/{y}"}, RouteTableFault::kConflict},
      {"crossed wildcards", {"GET /a/{x}/c", "GET /a/b/{y}"}, RouteTableFault::kConflict},
      {"any method, narrower path", {"GET /a/{x}", "/a/b"}, RouteTableFault::kConflict},
      {"escaped letter", {"GET /a%62/{x}", "GET /ab/{y}"}, RouteTableFault::kConflict},
      {"rows between of other lengths",
       {"GET /p/{id}/q", "GET /r", "GET /s/t/u/v", "GET /p/q/{id}"},
       RouteTableFault::kConflict},
      {"no path", {"GET /a", "widgets"}, RouteTableFault::kNoPath},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This is the check that the table's constructor runs, called here at run time, where a bad
    // row gives a value to compare instead of a failed build.
    EXPECT_EQ(CheckRoutePatterns(c.patterns), c.want);
  }
}

// The table compares paths split once; the mux compares their text. Both must say the same of
// every pair.
TEST(RouteTable, SplitPathsRelateAsTheirText) {
  // The list mixes methods, wildcards, subtrees, an escaped letter and a malformed escape (%zz),
  // so that both ways of reading a path meet the odd forms too.
  const std::string_view kPatterns[] = {
      "GET /a",      "/a",           "HEAD /a/{x}",    "GET /a/{x}", "GET /a/b",
      "/a/",         "GET /a/{$}",   "POST /a/{x...}", "/a/b/c",     "GET /a%62/{x}",
      "GET /ab/{y}", "GET /a/{x}/c", "GET /a/b/{y}",   "PUT /a/%zz", "GET /"};
  std::vector<std::vector<PatternSegment>> split;
  for (std::string_view p : kPatterns) {
    PatternSegments segments(PatternPath(p));
    split.emplace_back();
    for (PatternSegment seg; segments.Next(seg);) split.back().push_back(seg);
  }
  std::vector<PatternRelation> seen;
  for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
    // Starts from 0 and not from i, so each pair is compared in both orders and each pattern with
    // itself: 15 patterns give 225 comparisons.
    for (std::size_t j = 0; j < std::size(kPatterns); ++j) {
      SCOPED_TRACE(std::string(kPatterns[i]) + " against " + std::string(kPatterns[j]));
      const PatternRelation text =
          ComparePatterns(PatternMethod(kPatterns[i]), PatternPath(kPatterns[i]),
                          PatternMethod(kPatterns[j]), PatternPath(kPatterns[j]));
      EXPECT_EQ(ComparePatterns(
                    PatternMethod(kPatterns[i]), SplitSegments(split[i].data(), split[i].size()),
                    PatternMethod(kPatterns[j]), SplitSegments(split[j].data(), split[j].size())),
                text);
      seen.push_back(text);
    }
  }
  // Agreement proves little if some relation never came up, so each of these five must have been
  // seen at least once.
  for (PatternRelation r :
       {PatternRelation::kEquivalent, PatternRelation::kMoreGeneral, PatternRelation::kMoreSpecific,
        PatternRelation::kDisjoint, PatternRelation::kOverlaps}) {
    EXPECT_NE(std::ranges::find(seen, r), seen.end()) << static_cast<int>(r);
  }
}

TEST(RouteTable, ServesHeadByGetWhenAskedAndOtherwiseAnswersAsTheMux) {
  // With no answers of its own, this table falls back on the plain-text ones. The expected bodies
  // end in a newline that FindRoute does not pass, so it comes from WriteError.
  const Case kCases[] = {
      {"head", "HEAD", "/widgets", 200, "list", ""},
      {"other method", "POST", "/widgets", 405, "Method Not Allowed\n", "GET"},
      {"unknown path", "GET", "/gadgets", 404, "404 page not found\n", ""},
  };
  ExpectAnswers(
      kCases, [](ResponseWriter& w, Request& req) { ServeFrom(kHeadAsGet, w, req); }, "Allow");
  TestRequest req = NewRequest("HEAD", "/widgets");
  // The cases above match by path. With the pattern set by hand, the lookup by pattern is tested
  // with HEAD as well.
  req.pattern = "GET /widgets";
  ResponseRecorder rec;
  ServeFrom(kHeadAsGet, rec, req);
  EXPECT_EQ(rec.body(), "list");
}

TEST(RouteTable, AnswersEveryUnroutedRequestOneWayWhenAsked) {
  // The argument true turns on head_as_get, which is why HEAD gets 200 here. UnroutedAnswer drops
  // the list of methods, so the wrong method gives 410 with no Allow header, just as an unknown
  // path does.
  constexpr auto kOneAnswer =
      MakeRouteTable<RouteFn>({{"GET /widgets/{id}", &Answer<kShow>}}, UnroutedAnswer<&Gone>(true));
  const Case kCases[] = {
      {"head", "HEAD", "/widgets/7", 200, "show id=7", ""},
      {"other method", "POST", "/widgets/7", 410, "", ""},
      {"unknown path", "GET", "/gadgets", 410, "", ""},
  };
  ExpectAnswers(
      kCases, [&](ResponseWriter& w, Request& req) { ServeFrom(kOneAnswer, w, req); }, "Allow");
}

// A family behind a subtree of its own that read the decoded path itself: its table matches that
// path on every side, the mux's pattern notwithstanding, and may leave out a trailing slash.
TEST(RouteTable, MatchesTheDecodedPathAndLeavesOutATrailingSlashWhenAsked) {
  constexpr auto kDecoded = MakeRouteTable<RouteFn>(
      {
          {"GET /widgets/{id}", &Answer<kShow>},
          {"GET /widgets/{id}/{part}", &Answer<kFile>},
      },
      {.match_decoded_path = true, .ignore_trailing_slash = true});
  struct DecodedCase {
    std::string name, method, target, mux_pattern;
    int status;
    std::string body;
  };
  // mux_pattern is what the request claims to have matched. "/widgets/7%2Fa" decodes to
  // "/widgets/7/a", so it goes to the row with two wildcards although it carries the pattern with
  // one. "/widgets/" loses its slash and becomes "/widgets", which has no segment left for {id},
  // hence 404.
  const DecodedCase kCases[] = {
      {"value", "GET", "/widgets/7", "", 200, "show id=7"},
      {"trailing slash", "GET", "/widgets/7/", "", 200, "show id=7"},
      {"trailing slash after two", "GET", "/widgets/7/a/", "", 200, "file id=7 part=a"},
      {"only the slash", "GET", "/widgets/", "", 404, "404 page not found\n"},
      {"escaped slash splits", "GET", "/widgets/7%2Fa", "GET /widgets/{id}", 200,
       "file id=7 part=a"},
      {"the mux's pattern is not trusted", "GET", "/widgets/9", "GET /widgets/{id}/{part}", 200,
       "show id=9"},
  };
  for (const DecodedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRequest req = NewRequest(c.method, c.target);
    req.pattern = c.mux_pattern;
    ResponseRecorder rec;
    ServeFrom(kDecoded, rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
  // Without the option a trailing slash is a path of its own.
  TestRequest slashed = NewRequest("GET", "/widgets/7/");
  EXPECT_EQ(kWidgets.Match(slashed), nullptr);
}

TEST(RouteTable, MatchLeavesTheAnswerToTheFamily) {
  // Match has no response to write to, so a wrong method and an unknown path look alike to the
  // caller: both give nullptr.
  TestRequest head = NewRequest("HEAD", "/widgets/7");
  EXPECT_EQ(kWidgets.Match(head), nullptr);
  TestRequest unknown = NewRequest("GET", "/gadgets");
  EXPECT_EQ(kWidgets.Match(unknown), nullptr);
  TestRequest show = NewRequest("GET", "/widgets/7");
  // The pointer refers to an entry inside kWidgets, which lasts as long as the program. Match has
  // also stored id=7 in the request, as the body below shows.
  const RouteFn* serve = kWidgets.Match(show);
  ASSERT_NE(serve, nullptr);
  ResponseRecorder rec;
  (*serve)(rec, show);
  EXPECT_EQ(rec.body(), "show id=7");
}

}  // namespace
}  // namespace base::http
