/*
 * Feeds JSON texts through DecodeStrict into small structs and compares the filled fields or the
 * exact error text. The helpers declare fields on an ObjectDecoder and return its Finish, the step
 * that writes the struct. Table-driven cases reduce success and failure to one string, so a single
 * comparison covers both. Some errors come from the parser before any field is matched, others
 * from matching or converting members, and the expected wording tells which layer refused. Integer
 * limits are checked on DecodeInto directly, without an object around the number.
 */
#include "base/json/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.h"

namespace base::json {
namespace {

struct Line {
  std::string code;
  std::optional<std::string> note;
  int64_t qty = 0;
};

// The signature fits ElementFn<Line>, so DecodeQuote can pass this function as it stands for each
// array element. Handing path on to the decoder is what makes a bad code in the first line report
// "/lines/0/code" rather than "/code".
Error DecodeLine(const Value& v, const std::string& path, Line& out) {
  ObjectDecoder d(v, path);
  d.Required("code", out.code);
  d.Optional("note", out.note);
  d.Required("qty", out.qty);
  return d.Finish();
}

struct Quote {
  std::string title;
  bool draft = false;
  std::vector<Line> lines;
  std::vector<std::string> tags;
  Value extra;
  std::string customer_name;
  std::optional<double> rate;
};

// The document root has the empty pointer, so a member's path starts with its own slash
// ("/draft"), while errors about the root object itself print "/".
Error DecodeQuote(const Value& v, Quote& out) {
  ObjectDecoder d(v, "");
  d.Required("title", out.title);
  d.Required("draft", out.draft);
  d.Required("lines", out.lines, DecodeLine);
  // This overload takes a plain vector, not std::optional, so a missing member and a null both
  // leave tags as it was, here empty.
  d.Optional("tags", out.tags, [](const Value& e, const std::string& p, std::string& o) {
    return DecodeInto(e, p, o);
  });
  d.Required("extra", out.extra);
  // Runs inside d.Finish, while out is still alive. The inner decoder needs its own Finish, or
  // customer_name would stay unset and a bad customer would pass unnoticed.
  d.RequiredWith("customer", [&](const Value& c, const std::string& p) {
    ObjectDecoder cd(c, p);
    cd.Required("name", out.customer_name);
    return cd.Finish();
  });
  d.Optional("rate", out.rate);
  return d.Finish();
}

// Reduces a decode to "ok" or its message; the quote is dropped, so only the verdict is tested.
std::string DecodeError(std::string_view text) {
  Quote q;
  Error err = DecodeStrict(text, 1 << 16, [&](const Value& v) { return DecodeQuote(v, q); });
  return err ? err.Message() : "ok";
}

TEST(Decode, WholeStruct) {
  Quote q;
  Error err = DecodeStrict(
      R"({"title":"Roof","draft":true,"lines":[{"code":"A1","qty":3},)"
      R"({"code":"B2","note":"n","qty":-4}],"extra":{"x":[1,2]},"customer":{"name":"Lin"},)"
      R"("rate":0.05})",
      1 << 16, [&](const Value& v) { return DecodeQuote(v, q); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(q.title, "Roof");
  EXPECT_TRUE(q.draft);
  ASSERT_EQ(q.lines.size(), 2u);
  EXPECT_EQ(q.lines[0].code, "A1");
  EXPECT_FALSE(q.lines[0].note.has_value());
  EXPECT_EQ(q.lines[1].note.value_or(""), "n");
  EXPECT_EQ(q.lines[1].qty, -4);
  EXPECT_TRUE(q.tags.empty());
  // The Value is written back after the callback is over, so it has to remain usable beyond the
  // decoding that filled it.
  EXPECT_EQ(Write(q.extra), R"({"x":[1,2]})");
  EXPECT_EQ(q.customer_name, "Lin");
  EXPECT_DOUBLE_EQ(q.rate.value_or(0), 0.05);
}

TEST(Decode, ErrorsNameThePath) {
  // Closes the customer object but not the outer one, so each case using it adds "}". Cases about
  // customer spell out their own ending.
  const std::string ok_rest = R"("extra":1,"customer":{"name":"c"})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Two repeats fail in different layers: "title" twice is refused by the parser, while "title"
  // with "TITLE" differs in bytes, passes the parser and is refused by Finish. Both texts also
  // lack draft and lines, so the repeat has to be reported ahead of missing fields. 1e999 is valid
  // number text and fails only on conversion to double.
  const Case kCases[] = {
      {R"({"title":"t","draft":true,"lines":[],)" + ok_rest + "}", "ok"},
      {R"({"title":"t","draft":true,"lines":[],"tags":null,"rate":null,)" + ok_rest + "}", "ok"},
      {R"({"title":"t","draft":true,"lines":[{"code":"a","qty":1,"x":2}],)" + ok_rest + "}",
       "json: unknown field \"x\" at /lines/0"},
      {R"({"title":"t","draft":true,"lines":[],"bogus":1,)" + ok_rest + "}",
       "json: unknown field \"bogus\" at /"},
      {R"({"title":"t","draft":true,"lines":[{"code":7,"qty":1}],)" + ok_rest + "}",
       "json: expected string at /lines/0/code, got number"},
      {R"({"title":"t","draft":"yes","lines":[],)" + ok_rest + "}",
       "json: expected bool at /draft, got string"},
      {R"({"title":"t","draft":true,"lines":{},)" + ok_rest + "}",
       "json: expected array at /lines, got object"},
      {R"({"title":"t","draft":true,"lines":[{"qty":1}],)" + ok_rest + "}",
       "json: missing field \"code\" at /lines/0"},
      {R"({"title":null,"draft":true,"lines":[],)" + ok_rest + "}",
       "json: field \"title\" must not be null at /title"},
      {R"({"title":"t","draft":true,"lines":[],"tags":["a",1],)" + ok_rest + "}",
       "json: expected string at /tags/1, got number"},
      {R"({"title":"t","draft":true,"lines":[],"extra":1,"customer":{"name":"c","n/~":1}})",
       "json: unknown field \"n/~\" at /customer"},
      {R"({"title":"t","draft":true,"lines":[],"extra":1,"customer":[]})",
       "json: expected object at /customer, got array"},
      {"[]", "json: expected object at /, got array"},
      {R"({"title":"t","title":"u"})", "json: duplicate key \"title\" at /"},
      {R"({"title":"t","TITLE":"u"})", "json: field \"title\" given twice at /"},
      {R"({"title":"t","draft":true,"lines":[],"rate":"x",)" + ok_rest + "}",
       "json: expected number at /rate, got string"},
      {R"({"title":"t","draft":true,"lines":[],"rate":1e999,)" + ok_rest + "}",
       "json: number 1e999 out of range at /rate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeError(c.text), c.error);
  }
}

// id and ID differ only in case, so they fold to the same name and show whether an exact match
// wins over a folded one.
struct Names {
  std::optional<int64_t> id;
  std::optional<int64_t> ID;
  std::optional<int64_t> status;
  std::optional<int64_t> kind;
  std::optional<int64_t> sigma;
  std::optional<int64_t> cafe;
};

Error DecodeNames(const Value& v, Names& out, Repeats repeats = Repeats::kRefused) {
  ObjectDecoder d(v, "", repeats);
  d.Optional("id", out.id);
  d.Optional("ID", out.ID);
  d.Optional("status", out.status);
  d.Optional("kind", out.kind);
  // Lower then upper mapping takes σ, ς and Σ all to Σ, so a key mixing the forms still finds this
  // field.
  d.Optional("\xcf\x83\xcf\x83", out.sigma);  // σσ
  d.Optional("caf\xc3\xa9", out.cafe);        // café
  return d.Finish();
}

TEST(Decode, NamesMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string text;
    std::string result;  // which fields were set, or the error
  };
  const Case kCases[] = {
      {R"({"id":1})", "id"},
      {R"({"ID":1})", "ID"},            // exact beats the earlier folded match
      {R"({"Id":1})", "id"},            // folded: the first declared field
      {R"({"iD":1,"ID":2})", "id ID"},  // each member finds its own field
      {R"({"STATUS":1})", "status"},
      {R"({"\u017ftatus":1})", "status"},  // ſ folds to S
      {R"({"\u212aind":1})", "kind"},      // Kelvin sign folds to K
      {R"({"\u03a3\u03c2":1})", "sigma"},  // Σς folds to σσ
      {R"({"CAF\u00c9":1})", "cafe"},
      {R"({"cafe":1})", "json: unknown field \"cafe\" at /"},
      {R"({"stat":1})", "json: unknown field \"stat\" at /"},
      {R"({"status ":1})", "json: unknown field \"status \" at /"},
      {R"({"Status":1,"status":2})", "json: field \"status\" given twice at /"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Names n;
    Error err = DecodeStrict(c.text, 1024, [&](const Value& v) { return DecodeNames(v, n); });
    std::string set;
    // Lists names in the order of the calls below, not of the members in the text, and leaves
    // values out: {"iD":1,"ID":2} gives "id ID".
    auto note = [&](const std::optional<int64_t>& f, const char* name) {
      if (f) set += set.empty() ? name : std::string(" ") + name;
    };
    note(n.id, "id");
    note(n.ID, "ID");
    note(n.status, "status");
    note(n.kind, "kind");
    note(n.sigma, "sigma");
    note(n.cafe, "cafe");
    EXPECT_EQ(err ? err.Message() : set, c.result);
  }
}

// A record read member by member: the last member naming a field is its value, however it
// is spelled; members of no field are still refused.
TEST(Decode, LastRepeatCountsWhenAsked) {
  struct Case {
    std::string text;
    std::string result;  // the fields set with their values, or the error
  };
  // Repeats are counted per field, so in the id, ID, id case the exact match for ID keeps its 2
  // while id ends at 3. A string in an earlier repeat does no harm because it is never decoded;
  // the same string in the last one is an error.
  const Case kCases[] = {
      {R"({"id":1,"id":2})", "id=2"},
      {R"({"status":1,"Status":2})", "status=2"},
      {R"({"Status":1,"status":2,"STATUS":3})", "status=3"},
      {R"({"status":"x","status":1})", "status=1"},
      {R"({"status":1,"status":"x"})", "json: expected integer at /status, got string"},
      {R"({"id":1,"ID":2,"id":3})", "id=3 ID=2"},
      {R"({"id":1,"stat":1,"id":2})", "json: unknown field \"stat\" at /"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Names n;
    // Both settings are needed: without keep_repeated_keys the parser refuses {"id":1,"id":2} as a
    // duplicate key, and without kLastCounts Finish refuses the second member for the field.
    Error err =
        DecodeStrict(c.text, {.max_bytes = 1024, .keep_repeated_keys = true},
                     [&](const Value& v) { return DecodeNames(v, n, Repeats::kLastCounts); });
    std::string set;
    // Values are printed too, since the names alone would not show which repeat won.
    auto note = [&](const std::optional<int64_t>& f, const char* name) {
      if (!f) return;
      if (!set.empty()) set += " ";
      set += std::string(name) + "=" + std::to_string(*f);
    };
    note(n.id, "id");
    note(n.ID, "ID");
    note(n.status, "status");
    EXPECT_EQ(err ? err.Message() : set, c.result);
  }
}

TEST(Decode, IntegerRanges) {
  struct Case {
    std::string text;
    std::string int32;
    std::string uint32;
    std::string uint64;
  };
  const std::string kOut = "out of range";
  const std::string kNotInt = "not integer";
  // The rows sit on the edges of each width: 2147483648 is one past int32_t but fits uint32_t, and
  // 18446744073709551616 is one past uint64_t. A negative number for an unsigned type is out of
  // range, not a non-integer. 1.0 and 1e2 have whole values but are refused for their spelling.
  const Case kCases[] = {
      {"2147483647", "2147483647", "2147483647", "2147483647"},
      {"-2147483648", "-2147483648", kOut, kOut},
      {"2147483648", kOut, "2147483648", "2147483648"},
      {"4294967296", kOut, kOut, "4294967296"},
      {"18446744073709551615", kOut, kOut, "18446744073709551615"},
      {"18446744073709551616", kOut, kOut, kOut},
      {"-1", "-1", kOut, kOut},
      {"1.0", kNotInt, kNotInt, kNotInt},
      {"1e2", kNotInt, kNotInt, kNotInt},
  };
  // The type of out selects the DecodeInto overload, so one body serves the three widths. The
  // dereference relies on every text in the table being valid JSON.
  auto run = [&](const std::string& text, auto& out) -> std::string {
    auto v = Parse(text);
    Error err = DecodeInto(*v, "/n", out);
    if (!err) return std::to_string(out);
    if (err.Message() == "json: expected integer at /n, got " + text) return kNotInt;
    // A message of neither expected form fails here, showing its full text, before being counted
    // as out of range.
    EXPECT_EQ(err.Message(), "json: number " + text + " out of range at /n");
    return kOut;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    EXPECT_EQ(run(c.text, i32), c.int32);
    EXPECT_EQ(run(c.text, u32), c.uint32);
    EXPECT_EQ(run(c.text, u64), c.uint64);
  }
  int64_t i64 = 0;
  // The parsed temporary lives until the end of the full expression, so the reference given to
  // DecodeInto stays valid during the call.
  EXPECT_FALSE(DecodeInto(*Parse("-9223372036854775808"), "", i64));
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_TRUE(DecodeInto(*Parse("9223372036854775808"), "", i64));
}

TEST(Decode, ArraysOfScalarsNeedNoCallback) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case kCases[] = {
      {R"({"ids":[1,2,3]})", "1,2,3"},
      {R"({"ids":[]})", ""},
      {R"({"ids":[1,2.5]})", "json: expected integer at /ids/1, got 2.5"},
      {R"({"ids":[1,2147483648]})", "json: number 2147483648 out of range at /ids/1"},
      {R"({"ids":"1"})", "json: expected array at /ids, got string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> ids;
    Error err = DecodeStrict(c.text, 1024, [&](const Value& v) {
      ObjectDecoder d(v, "");
      // With no callback, T is the whole vector, and DecodeInto for vectors applies the int32_t
      // conversion to each element, adding its index to the path.
      d.Required("ids", ids);
      return d.Finish();
    });
    std::string got;
    for (int32_t id : ids) got += (got.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(err ? err.Message() : got, c.result);
  }
}

TEST(Decode, StrictPassesReaderErrorsThrough) {
  // If the callback ran, its message would replace the reader's and the comparison would fail.
  auto never = [](const Value&) { return Error("must not be called"); };
  // The text is 7 bytes, one over the limit.
  EXPECT_EQ(DecodeStrict(R"({"a":1})", 6, never).Message(), "json: document larger than 6 bytes");
  EXPECT_EQ(DecodeStrict(R"({"a":1,"a":2})", 100, never).Message(),
            "json: duplicate key \"a\" at /");
  ReadOptions no_nulls;
  no_nulls.refuse_nulls = true;
  EXPECT_EQ(DecodeStrict(R"({"a":null})", no_nulls, never).Message(),
            "json: null not allowed at /a");
}

}  // namespace
}  // namespace base::json
