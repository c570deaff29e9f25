/*
 * Pins down what the validator accepts, refuses and reports, by compiling schemas written as JSON
 * text and running them against small instances. Most tests are tables: a row goes through
 * ParseOrDie and CompileOrDie, then Validate, and Where reduces the errors to location pairs that
 * are compared in order. The refusal and format tests call Compile directly, because they need its
 * error or its options. Each test builds its own schemas, so the tests share no state and may run
 * in any order. The concurrency test is the only one that uses a Schema from several threads.
 */
#include "base/jsonschema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"

namespace base::jsonschema {
namespace {

// A parse failure is recorded but does not stop the test: the caller gets a default-constructed
// Value and carries on. Look for this message first when a row fails in an odd way, since the
// later mismatches may only follow from bad JSON in the table.
json::Value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().Message() << "\n" << text;
  return v ? std::move(*v) : json::Value();
}

// Aborts the whole test program on failure, unlike ParseOrDie, because Schema has no public
// default constructor and so there is nothing to return in its place. Use it only for schemas that
// must compile.
Schema CompileOrDie(std::string_view text) {
  auto s = Compile(ParseOrDie(text));
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) std::abort();
  return std::move(*s);
}

// "instance_location keyword_location" per error, in output order.
std::vector<std::string> Where(const std::vector<ValidationError>& errors) {
  // The root has an empty instance location, so its errors begin with the space: a wrong type at
  // the root reads " /type", and a false root schema gives a lone " ". Keyword and message are
  // dropped here, so a test that cares about them has to check them itself.
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.instance_location + " " + e.keyword_location);
  return out;
}

// Several number rows would come out wrong in double arithmetic. 9e399 and 1e400 both overflow to
// infinity and would compare equal, so the minimum would seem to hold; and 19.99 must count as
// exactly 1999 times 0.01. The length rows separate bytes from code points: "報價單" is 9 bytes in
// UTF-8 but 3 code points, so minLength 3 holds and minLength 4 fails.
TEST(Schema, ValidatesKeywords) {
  struct Case {
    const char* name;
    const char* schema;
    const char* instance;
    // Expected Where output, in the order Validate returns it. An empty list also means that
    // IsValid must return true.
    std::vector<std::string> errors;
  } const kCases[] = {
      {"integer decided on text", R"({"type": "integer"})", "1.0", {}},
      {"integer with exponent", R"({"type": "integer"})", "1e2", {}},
      {"fraction is not integer", R"({"type": "integer"})", "1.5", {" /type"}},
      {"negative exponent is not integer", R"({"type": "integer"})", "1e-1", {" /type"}},
      {"type list", R"({"type": ["string", "null"]})", "null", {}},
      {"type list refuses", R"({"type": ["string", "null"]})", "3", {" /type"}},
      {"huge minimum holds",
       R"({"minimum": 123456789012345678901234567890})",
       "123456789012345678901234567890.0000000000001",
       {}},
      {"huge minimum fails by a tiny fraction",
       R"({"minimum": 123456789012345678901234567890})",
       "123456789012345678901234567889.9999999999999",
       {" /minimum"}},
      {"minimum beyond double range", R"({"minimum": 1e400})", "9e399", {" /minimum"}},
      {"exclusive maximum",
       R"({"exclusiveMaximum": 0.3})",
       "0.30000000000000000001",
       {" /exclusiveMaximum"}},
      {"unique items 1 and 1.0", R"({"uniqueItems": true})", "[1, 1.0]", {" /uniqueItems"}},
      {"unique objects ignore member order",
       R"({"uniqueItems": true})",
       R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])",
       {" /uniqueItems"}},
      {"unique items among many",
       R"({"uniqueItems": true})",
       R"([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
           24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 4.1e1])",
       {" /uniqueItems"}},
      {"unique items distinct", R"({"uniqueItems": true})", R"([1, "1", true, [1], {"1": 1}])", {}},
      {"enum by value", R"({"enum": [10, "x"]})", "1e1", {}},
      {"const object", R"({"const": {"a": [1]}})", R"({"a": [1.0]})", {}},
      {"minLength counts code points", R"({"minLength": 3})", R"("報價單")", {}},
      {"minLength too short", R"({"minLength": 4})", R"("報價單")", {" /minLength"}},
      // Byte lengths near the bounds: a code point of four bytes, and both bounds in one place.
      {"minLength of a four-byte code point", R"({"minLength": 2})", R"("😀")", {" /minLength"}},
      {"maxLength of a four-byte code point", R"({"maxLength": 1})", R"("😀")", {}},
      {"maxLength past by one", R"({"maxLength": 3})", R"("報價單x")", {" /maxLength"}},
      {"between both bounds", R"({"minLength": 2, "maxLength": 3})", R"("報價單")", {}},
      {"both bounds, too long",
       R"({"minLength": 2, "maxLength": 3})",
       R"("報價單報")",
       {" /maxLength"}},
      {"bounds that contradict",
       R"({"minLength": 5, "maxLength": 1})",
       R"("abcdefg")",
       {" /maxLength"}},
      {"pattern unanchored", R"({"pattern": "\\d"})", R"("ab1")", {}},
      {"pattern trailing newline", R"({"pattern": "^[0-9]+$"})", R"("15\n")", {" /pattern"}},
      {"uuid", R"({"format": "uuid"})", R"("2EB8AA08-aa98-11ea-b4aa-73b441d16380")", {}},
      {"not a uuid",
       R"({"format": "uuid"})",
       R"("2eb8aa08aa9811eab4aa73b441d16380")",
       {" /format"}},
      // One wrong byte in each stretch of the text, next to the edges of the digit ranges.
      {"uuid ending past f",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11ea-b4aa-73b441d1638g")",
       {" /format"}},
      {"uuid with a byte after 9",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11ea-b:aa-73b441d16380")",
       {" /format"}},
      {"uuid with a byte before a",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11`a-b4aa-73b441d16380")",
       {" /format"}},
      {"uuid with a byte before A",
       R"({"format": "uuid"})",
       R"("@EB8AA08-aa98-11ea-b4aa-73b441d16380")",
       {" /format"}},
      {"uuid with a byte before 0",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11ea-b4aa-73b441d16/80")",
       {" /format"}},
      {"uuid ending in non-ASCII",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11ea-b4aa-73b441d163é")",
       {" /format"}},
      {"uuid with a dash for a digit",
       R"({"format": "uuid"})",
       R"("2eb8aa08-aa98-11ea-b4aa-73b441d1-380")",
       {" /format"}},
      {"real date", R"({"format": "date"})", R"("2028-02-29")", {}},
      {"no such date", R"({"format": "date"})", R"("2026-02-29")", {" /format"}},
      {"date-time", R"({"format": "date-time"})", R"("2026-12-15T10:20:30.5+08:00")", {}},
      {"date-time without offset",
       R"({"format": "date-time"})",
       R"("2026-12-15T10:20:30")",
       {" /format"}},
      {"unknown format is an annotation", R"({"format": "email"})", R"("not an email")", {}},
      {"formats ignore other types", R"({"format": "uuid"})", "12", {}},
      {"additional properties refused at the member",
       R"({
         "properties": {"a": {}}, "additionalProperties": false})",
       R"({"a": 1, "b~/": 2})",
       {"/b~0~1 /additionalProperties"}},
      {"required at the object",
       R"({
         "properties": {"nodes": {"items": {"required": ["id"]}}}})",
       R"({"nodes": [{"id": 1}, {}]})",
       {"/nodes/1 /properties/nodes/items/required"}},
      {"pattern properties before additional",
       R"({
         "patternProperties": {"^x-": {"type": "string"}}, "additionalProperties": false})",
       R"({"x-a": 1, "x-b": "ok", "y": 2})",
       {"/x-a /patternProperties/^x-/type", "/y /additionalProperties"}},
      {"prefix items then items",
       R"({"prefixItems": [{"type": "string"}], "items": false})",
       R"(["a", "b", "c"])",
       {"/1 /items", "/2 /items"}},
      {"prefix items checked by position",
       R"({"prefixItems": [{"type": "string"}, {"type": "number"}]})",
       R"([1, "b"])",
       {"/0 /prefixItems/0/type", "/1 /prefixItems/1/type"}},
      {"if then",
       R"({"if": {"required": ["vat"]}, "then": {"required": ["rate"]},
         "else": {"maxProperties": 0}})",
       R"({"vat": true})",
       {" /then/required"}},
      {"if else",
       R"({"if": {"required": ["vat"]}, "then": {"required": ["rate"]},
         "else": {"maxProperties": 0}})",
       R"({"x": 1})",
       {" /else/maxProperties"}},
      {"contains with bounds",
       R"({"contains": {"const": 1}, "minContains": 2, "maxContains": 2})",
       "[1, 2, 1, 1]",
       {" /maxContains"}},
      {"dependent required",
       R"({"dependentRequired": {"discount": ["reason"]}})",
       R"({"discount": 5})",
       {" /dependentRequired"}},
      {"property names",
       R"({"propertyNames": {"pattern": "^[a-z]+$"}})",
       R"({"ok": 1, "Bad": 2})",
       {" /propertyNames/pattern"}},
      {"anchor reference",
       R"({"$defs": {"p": {"$anchor": "price", "minimum": 0}},
         "items": {"$ref": "#price"}})",
       "[1, -1]",
       {"/1 /items/$ref/minimum"}},
      {"unevaluated properties see through allOf and ref",
       R"({
         "$defs": {"base": {"properties": {"id": {}}}},
         "allOf": [{"$ref": "#/$defs/base"}], "properties": {"name": {}},
         "unevaluatedProperties": false})",
       R"({"id": 1, "name": "a", "extra": 2})",
       {"/extra /unevaluatedProperties"}},
      {"unevaluated properties ignore a failed anyOf branch",
       R"({
         "anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {}}}],
         "unevaluatedProperties": false})",
       R"({"a": 1, "b": 2})",
       {"/a /unevaluatedProperties"}},
      {"unevaluated items after prefix and contains",
       R"({
         "prefixItems": [{}], "contains": {"const": "x"}, "unevaluatedItems": {"type": "number"}})",
       R"([true, "x", 3, "y"])",
       {"/3 /unevaluatedItems/type"}},
      {"multipleOf exact", R"({"multipleOf": 0.01})", "19.99", {}},
      {"multipleOf refuses", R"({"multipleOf": 0.01})", "19.999", {" /multipleOf"}},
      {"not", R"({"not": {"type": "string"}})", R"("x")", {" /not"}},
      {"false schema", "false", "1", {" "}},
      {"anyOf", R"({"anyOf": [{"type": "string"}, {"minimum": 3}]})", "1", {" /anyOf"}},
      {"allOf reports each failing branch",
       R"({"allOf": [{"type": "string"}, {"minLength": 9}, {"maxLength": 1}]})",
       R"("abc")",
       {" /allOf/1/minLength", " /allOf/2/maxLength"}},
      {"ref into defs",
       R"({"$defs": {"n": {"type": "number"}}, "$ref": "#/$defs/n"})",
       R"("x")",
       {" /$ref/type"}},
      {"ref with escaped pointer",
       R"({"$defs": {"a/b%": {"type": "number"}},
         "properties": {"x": {"$ref": "#/$defs/a~1b%25"}}})",
       R"({"x": "y"})",
       {"/x /properties/x/$ref/type"}},
  };
  for (const auto& c : kCases) {
    // All rows share the assertions below, so without the trace a failure would not say which row
    // it came from.
    SCOPED_TRACE(c.name);
    Schema schema = CompileOrDie(c.schema);
    json::Value instance = ParseOrDie(c.instance);
    auto errors = schema.Validate(instance);
    // Compares whole vectors, so an extra error, a missing one or a changed order fails the row.
    // For [true, "x", 3, "y"] in the unevaluatedItems row, index 0 is covered by prefixItems,
    // index 1 by contains, and 3 is a number, which leaves only "/3".
    EXPECT_EQ(Where(errors), c.errors);
    // IsValid may stop early where Validate goes on to collect, so the two verdicts are checked
    // against each other on every row. A new keyword row covers both this way.
    EXPECT_EQ(schema.IsValid(instance), c.errors.empty());
    // Only asks that some text is present, so messages can be reworded without touching the table.
    for (const auto& e : errors) EXPECT_FALSE(e.message.empty());
  }
}

TEST(Schema, FalseSubschemaNamesTheKeywordThatLedThere) {
  struct Case {
    const char* schema;
    const char* instance;
    // The message is left empty in the rows and is not compared; the other three fields are.
    ValidationError want;
  } const kCases[] = {
      {R"({"additionalProperties": false})",
       R"({"x": 1})",
       {"/x", "/additionalProperties", "additionalProperties", ""}},
      {R"({"prefixItems": [true], "items": false})", "[1, 2]", {"/1", "/items", "items", ""}},
      {R"({"properties": {"gone": false}})",
       R"({"gone": 0})",
       {"/gone", "/properties/gone", "properties", ""}},
      {R"({"$defs": {"no": false}, "$ref": "#/$defs/no"})", "1", {"", "/$ref", "$ref", ""}},
      {"false", "{}", {"", "", "false", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.schema);
    // The Schema is a temporary that is gone after this statement. The errors stay usable because
    // they hold their own strings.
    auto errors = CompileOrDie(c.schema).Validate(ParseOrDie(c.instance));
    // Has to be fatal, since the lines below index errors[0].
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].instance_location, c.want.instance_location);
    EXPECT_EQ(errors[0].keyword_location, c.want.keyword_location);
    // The keyword is not always the last part of the location. For {"properties": {"gone": false}}
    // the location ends in the member name, "/properties/gone", while the keyword is "properties".
    EXPECT_EQ(errors[0].keyword, c.want.keyword);
  }
}

// The keyword location is the path taken during evaluation, not the place in the schema text. Each
// level of children adds another "/properties/children/items/$ref", so the path grows with the
// depth of the instance although the schema is finite.
TEST(Schema, RecursiveRefFollowsTheInstance) {
  Schema tree = CompileOrDie(R"({
    "$defs": {"node": {
      "type": "object", "required": ["name"],
      "properties": {"name": {"type": "string"},
                     "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}}},
    "$ref": "#/$defs/node"})");
  // The innermost node has no "children", which is what ends the recursion.
  json::Value good =
      ParseOrDie(R"({"name": "a", "children": [{"name": "b", "children": [{"name": "c"}]}]})");
  EXPECT_TRUE(tree.Validate(good).empty());
  // Breaks two siblings at the same depth in different ways: a name that is a number, and an
  // object with no name. Both must be reported, so the first failure may not hide the second.
  json::Value bad =
      ParseOrDie(R"({"name": "a", "children": [{"name": "b", "children": [{"name": 3}, {}]}]})");
  EXPECT_EQ(Where(tree.Validate(bad)),
            (std::vector<std::string>{
                "/children/0/children/0/name /$ref/properties/children/items/$ref/properties/"
                "children/items/$ref/properties/name/type",
                "/children/0/children/1 /$ref/properties/children/items/$ref/properties/children/"
                "items/$ref/required",
            }));

  // A "$ref" to "#" is fine here because it sits under "next", so each round moves one level down
  // the instance. The bare {"$ref": "#"} makes no such progress and is refused at compile time.
  // The innermost {} lacks "v", two references deep.
  Schema self = CompileOrDie(R"({"properties": {"next": {"$ref": "#"}}, "required": ["v"]})");
  EXPECT_EQ(Where(self.Validate(ParseOrDie(R"({"v": 1, "next": {"v": 2, "next": {}}})"))),
            (std::vector<std::string>{"/next/next /properties/next/$ref/properties/next/$ref/"
                                      "required"}));
}

// Without a chosen branch, a bad line would yield either a bare oneOf error or the errors of both
// branches. With {"kind": "material", "qty": 0}, the const in branch 1 matches, so the only error
// is the minimum on qty, reported through "oneOf/1/$ref".
TEST(Schema, OneOfReportsTheBranchTheDiscriminatorPicks) {
  // The discriminating const lies behind a "$ref" in both branches, so picking a branch has to
  // follow references.
  Schema schema = CompileOrDie(R"({
    "$defs": {
      "labor": {"properties": {"kind": {"const": "labor"}, "hours": {"type": "number"}},
                "required": ["kind", "hours"]},
      "material": {"properties": {"kind": {"const": "material"}, "qty": {"minimum": 1}},
                   "required": ["kind", "qty"]}},
    "properties": {"lines": {"items": {"oneOf": [
      {"$ref": "#/$defs/labor"}, {"$ref": "#/$defs/material"}]}}}})");
  struct Case {
    const char* instance;
    // A kind of "rental" matches neither const, so oneOf itself is reported. The bare string
    // "labor" gets the same error for another reason: properties and required ignore values that
    // are not objects, so both branches accept it, and two matches are one too many.
    std::vector<std::string> errors;
  } const kCases[] = {
      {R"({"lines": [{"kind": "labor", "hours": 2}, {"kind": "material", "qty": 3}]})", {}},
      {R"({"lines": [{"kind": "material", "qty": 0}]})",
       {"/lines/0/qty /properties/lines/items/oneOf/1/$ref/properties/qty/minimum"}},
      {R"({"lines": [{"kind": "labor"}]})",
       {"/lines/0 /properties/lines/items/oneOf/0/$ref/required"}},
      {R"({"lines": [{"kind": "rental", "days": 2}]})", {"/lines/0 /properties/lines/items/oneOf"}},
      {R"({"lines": ["labor"]})", {"/lines/0 /properties/lines/items/oneOf"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(Where(schema.Validate(ParseOrDie(c.instance))), c.errors);
  }
  // Here 5 satisfies both branches, so there are no branch errors to pass on and the failure must
  // be reported at oneOf itself.
  Schema both = CompileOrDie(R"({"oneOf": [{"type": "number"}, {"minimum": 0}]})");
  auto errors = both.Validate(ParseOrDie("5"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "oneOf");
  EXPECT_EQ(errors[0].keyword_location, "/oneOf");
}

// The schema declares "b" before "a" and the instance lists b, c, a, so neither order gives the
// expected result by accident. The value "yy" breaks both minLength and pattern, which exercises
// the second sort key. The order is by bytes, not by number: "/a/10" would come before "/a/2".
TEST(Schema, SortsErrorsByInstanceThenKeywordLocation) {
  Schema schema = CompileOrDie(R"({
    "required": ["z"],
    "properties": {"b": {"type": "string", "minLength": 5, "pattern": "^x"},
                   "a": {"items": {"type": "integer"}}},
    "additionalProperties": {"type": "boolean"}})");
  auto errors = schema.Validate(ParseOrDie(R"({"b": "yy", "c": 1, "a": [1, "2", 3, 4.5]})"));
  EXPECT_EQ(Where(errors), (std::vector<std::string>{
                               " /required",
                               "/a/1 /properties/a/items/type",
                               "/a/3 /properties/a/items/type",
                               "/b /properties/b/minLength",
                               "/b /properties/b/pattern",
                               "/c /additionalProperties/type",
                           }));
  EXPECT_EQ(errors[0].keyword, "required");
  // The one place where the wording of a message is fixed, including the quoted property name.
  EXPECT_EQ(errors[0].message, "missing required property \"z\"");
  // The subschema under additionalProperties is not false, so the error names the keyword that
  // failed inside it.
  EXPECT_EQ(errors[5].keyword, "type");
}

// Separates the two kinds of refusal. A reference to another document is unsupported, while
// "#anchor" or "#/$defs/missing", which should resolve in this document and do not, is invalid.
// The pair a and b refer to each other through allOf without descending into the instance, so
// validation could not end; that is invalid even though nothing at the root uses them.
TEST(Schema, RefusesSchemasItCannotHonour) {
  struct Case {
    const char* schema;
    Error want;
  } const kCases[] = {
      {R"({"$dynamicRef": "#meta"})", kUnsupportedSchema},
      {R"({"properties": {"a": {"$ref": "https://example.com/other.json"}}})", kUnsupportedSchema},
      {R"({"$ref": "#anchor"})", kInvalidSchema},
      {R"({"$dynamicAnchor": "node"})", kUnsupportedSchema},
      {R"({"multipleOf": 0})", kInvalidSchema},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", kUnsupportedSchema},
      {R"js({"pattern": "(?=a)"})js", kUnsupportedSchema},
      {R"({"$ref": "#/$defs/missing"})", kInvalidSchema},
      {R"({"type": "decimal"})", kInvalidSchema},
      {R"({"minItems": -1})", kInvalidSchema},
      {R"({"items": [{}]})", kInvalidSchema},
      {R"({"properties": 3})", kInvalidSchema},
      {"12", kInvalidSchema},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}})",
       kInvalidSchema},
      {R"({"$ref": "#"})", kInvalidSchema},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.schema);
    auto s = Compile(ParseOrDie(c.schema));
    ASSERT_FALSE(s);
    // Is matches the sentinel inside a wrapped error, so the message around it may carry the
    // location and other detail.
    EXPECT_TRUE(Is(s.error(), c.want)) << s.error().Message();
  }
  // The refused keyword is nested, which shows that the option applies to subschemas and not just
  // to the root.
  auto refused = Compile(ParseOrDie(R"({"properties": {"a": {"deprecated": true}}})"),
                         CompileOptions{.refused_keywords = {"deprecated"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kUnsupportedSchema));
  EXPECT_NE(refused.error().Message().find("/properties/a/deprecated"), std::string::npos)
      << refused.error().Message();
  // Under default options the same keyword compiles as an annotation, as does the unknown
  // "x-note".
  EXPECT_TRUE(Compile(ParseOrDie(R"({"deprecated": true, "x-note": 1})")));
}

// Uses a document large enough for the threads to overlap, with failures of several kinds spread
// through it, so that state shared between calls would be likely to show up as differing results.
TEST(Schema, ConcurrentValidationGivesIdenticalResults) {
  Schema schema = CompileOrDie(R"({
    "type": "object",
    "properties": {"rows": {"type": "array", "uniqueItems": true, "items": {
      "type": "object", "required": ["code", "qty"],
      "properties": {"code": {"type": "string", "pattern": "^[A-Z]{2}-\\d{3}$"},
                     "qty": {"type": "integer", "minimum": 1}},
      "additionalProperties": false}}}})");
  json::Value doc = json::Value::Object();
  json::Value rows = json::Value::Array();
  // The moduli 7, 11 and 13 make the faults fall in varying combinations. Row 0 has all three:
  // code "x100" fails the pattern, qty 0 fails the minimum, and "note" is an additional property.
  // Row 1, with "AB-101" and 1.0, passes.
  for (int i = 0; i < 2000; ++i) {
    json::Value row = json::Value::Object();
    // The number stays between 100 and 999, so it has the three digits the pattern wants and only
    // the "x" prefix makes a code fail.
    std::string code = (i % 7 == 0 ? "x" : "AB-") + std::to_string(100 + i % 900);
    row.Set("code", json::Value::String(code));
    // Kept as text such as "1.0" so that the integer check has to accept a fraction of zero.
    row.Set("qty", *json::Value::NumberText(i % 11 == 0 ? "0" : std::to_string(i) + ".0"));
    if (i % 13 == 0) row.Set("note", json::Value::String("extra"));
    rows.Push(std::move(row));
  }
  doc.Set("rows", std::move(rows));
  // Taken on this thread before the others start, as the result they must reproduce.
  const auto want = schema.Validate(doc);
  // Guards the comparison below: if the document were valid, empty lists would match and show
  // little.
  ASSERT_FALSE(want.empty());
  // Sized before any thread starts. Each thread writes only its own element and the vector does
  // not grow, so no lock is needed.
  std::vector<std::vector<ValidationError>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The references to got, schema
    // and doc hold because the threads are joined before those go out of scope.
    threads.emplace_back([&, t] { got[t] = schema.Validate(doc); });
  }
  // Must come before got is read; the joins make the threads' writes visible here.
  for (auto& th : threads) th.join();
  // Equality covers all four fields of ValidationError, so messages must match as well as
  // locations.
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Schema, FormatsAreAnnotationsWhenAsked) {
  // Parsed once and compiled twice below, so that assert_formats is the only thing that differs
  // between the two schemas.
  const json::Value doc = ParseOrDie(R"({"properties": {"d": {"format": "date"},
      "u": {"format": "uuid"}, "t": {"format": "date-time"}}})");
  // Each value breaks its format and nothing else, since the schema has no type or length rules.
  // With formats off there is nothing left to fail.
  const json::Value bad = ParseOrDie(R"({"d": "tomorrow", "u": "x", "t": "noon"})");
  auto asserted = Compile(doc);
  ASSERT_TRUE(asserted);
  EXPECT_EQ(asserted->Validate(bad).size(), 3u);
  auto annotated = Compile(doc, {.refused_keywords = {}, .assert_formats = false});
  ASSERT_TRUE(annotated);
  EXPECT_TRUE(annotated->Validate(bad).empty());
}

}  // namespace
}  // namespace base::jsonschema
