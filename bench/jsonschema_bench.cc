// Validation of a quote-shaped document of about 5,000 lines (written indented) against a schema
// with a oneOf discriminator, patterns, formats, exact minimums and uniqueItems: a valid
// document, and one where every tenth line is wrong so that errors are built and sorted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/jsonschema/schema.h"

namespace {

namespace json = base::json;
namespace jsonschema = base::jsonschema;

// With one member or element to a line, a labor entry takes 10 lines and a material entry 7, so
// 300 of each come to about 5,100.
constexpr int kLines = 600;

// The const on kind tells the branches apart: an entry of one kind fails the other branch, so
// oneOf finds at most one match. common has to require kind, because a const under properties says
// nothing about a missing member. In this raw string the two backslashes reach the JSON parser,
// which makes the pattern's \d of them.
constexpr const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["id", "issued", "lines"],
  "additionalProperties": false,
  "properties": {
    "id": {"type": "string", "format": "uuid"},
    "issued": {"type": "string", "format": "date"},
    "lines": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/line"}}
  },
  "$defs": {
    "line": {"oneOf": [{"$ref": "#/$defs/labor"}, {"$ref": "#/$defs/material"}]},
    "common": {
      "required": ["id", "kind", "code"],
      "properties": {
        "id": {"type": "string", "format": "uuid"},
        "code": {"type": "string", "pattern": "^[A-Z]{2}-\\d{4}$"},
        "note": {"type": "string", "minLength": 1}
      }
    },
    "labor": {
      "allOf": [{"$ref": "#/$defs/common"}],
      "properties": {"kind": {"const": "labor"}, "hours": {"type": "number", "minimum": 0},
                     "crew": {"type": "array", "uniqueItems": true, "items": {"type": "string"}}},
      "required": ["hours"]
    },
    "material": {
      "allOf": [{"$ref": "#/$defs/common"}],
      "properties": {"kind": {"const": "material"}, "qty": {"type": "integer", "minimum": 1},
                     "unit_price": {"type": "number", "minimum": 0}},
      "required": ["qty", "unit_price"]
    }
  }
})";

// Pads i to the twelve digits of the last group, so Uuid(7) ends in 000000000007. The 36
// characters and the terminator fit the buffer.
std::string Uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2eb8aa08-aa98-11ea-b4aa-%012d", i);
  return buf;
}

json::Value Document(bool with_errors) {
  json::Value lines = json::Value::Array();
  for (int i = 0; i < kLines; ++i) {
    // Picks entries 0, 10, 20 up to 590, 60 of the 600.
    bool bad = with_errors && i % 10 == 0;
    json::Value line = json::Value::Object();
    line.Set("id", json::Value::String(Uuid(i)));
    char code[16];
    // "AB-0012" fits the pattern, while "x-0010" fails at its first letter. Numbers up to 599 stay
    // within the four digits it demands.
    std::snprintf(code, sizeof code, bad ? "x-%04d" : "AB-%04d", i);
    line.Set("code", json::Value::String(code));
    if (i % 2 == 0) {
      line.Set("kind", json::Value::String("labor"));
      // A wrong labor entry breaks three rules at once: the code's pattern, the minimum of hours,
      // and uniqueItems through a crew naming the same person twice.
      line.Set("hours", *json::Value::NumberText(bad ? "-1.5" : "7.5"));
      line.Set("crew", json::Value::Array()
                           .Push(json::Value::String("chen"))
                           .Push(json::Value::String(bad ? "chen" : "lin")));
    } else {
      line.Set("kind", json::Value::String("material"));
      line.Set("qty", *json::Value::NumberText(bad ? "2.5" : "12"));
      line.Set("unit_price", *json::Value::NumberText("1250.00"));
    }
    lines.Push(std::move(line));
  }
  return json::Value::Object()
      .Set("id", json::Value::String(Uuid(0)))
      .Set("issued", json::Value::String("2026-12-15"))
      .Set("lines", std::move(lines));
}

// The schema is compiled and the document built before the loop, so just Validate is timed.
void Run(benchmark::State& state, bool with_errors) {
  auto schema = jsonschema::Compile(*json::Parse(kSchema));
  if (!schema) {
    state.SkipWithError(schema.error().Message().c_str());
    return;
  }
  const json::Value doc = Document(with_errors);
  // The text serves only to count lines for the report; validation works on the value itself.
  std::string text = json::Write(doc, {.indent = true});
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  for (auto _ : state) {
    auto errors = schema->Validate(doc);
    // True in both wrong cases: no errors for the faulty document, or some for the valid one.
    if (errors.empty() == with_errors) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(errors);
  }
  state.counters["lines"] = static_cast<double>(lines);
  // kIsRate divides the iterations by the elapsed time.
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ValidateValid(benchmark::State& state) { Run(state, false); }
void BM_ValidateWithErrors(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_ValidateValid);
BENCHMARK(BM_ValidateWithErrors);

}  // namespace

BENCHMARK_MAIN();
