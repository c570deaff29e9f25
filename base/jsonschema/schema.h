// JSON Schema (draft 2020-12) validation of documents such as quotes. A schema document is
// compiled once into an immutable Schema, which may then validate any number of instances from
// many threads at once.
//
// Supported: $schema, $id, $defs, $anchor, $ref within the document ("#", "#/json/pointer",
// "#anchor", or a URI that resolves against "$id"s to a schema of the document; recursion
// included), type, const, enum, the number bounds and multipleOf (exact on the number
// text), minLength/maxLength (code points), pattern (ECMA-262, see ecma_pattern.h), format
// "uuid", "date", "date-time" as assertions, properties, patternProperties,
// additionalProperties, required, dependentRequired, dependentSchemas, propertyNames,
// min/maxProperties, prefixItems, items, contains, min/maxContains, min/maxItems, uniqueItems,
// unevaluatedProperties, unevaluatedItems, allOf, anyOf, oneOf, not, if/then/else and boolean
// schemas. $dynamicRef and references outside the document make Compile fail rather than be
// ignored; any other keyword is an annotation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/json/value.h"

namespace base::jsonschema {

// Compile errors: a malformed schema, or one that uses what this validator does not do.
inline const Error kInvalidSchema = Sentinel("invalid json schema");
inline const Error kUnsupportedSchema = Sentinel("unsupported json schema");

struct CompileOptions {
  // Keywords to refuse (kUnsupportedSchema) where they would otherwise be ignored.
  std::vector<std::string> refused_keywords;
  // False: "format" is an annotation only, as draft 2020-12 has it by default; documents whose
  // formats are part of their contract keep the assertions.
  bool assert_formats = true;
};

// One failed assertion: the deepest keyword that failed, not the applicators above it. A false
// subschema (additionalProperties: false, say) fails at the member or item it refuses, with the
// keyword that led there; a false root schema has keyword "false".
struct ValidationError {
  std::string instance_location;  // JSON pointer of the failing value, "" for the root
  std::string keyword_location;   // the evaluation path, e.g. "/properties/nodes/items/required"
  std::string keyword;            // "required", "type", "additionalProperties", ...
  std::string message;            // short English text
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

namespace internal {
struct Compiled;
}

class Schema {
 public:
  // The errors of instance, sorted by instance location and then keyword location (byte-wise);
  // empty when it is valid. A failing oneOf reports the errors of the alternative whose
  // discriminator (a property with const) matches the instance, or itself when none does.
  std::vector<ValidationError> Validate(const json::Value& instance) const;
  // Validate(instance).empty(), faster: stops at the first failure.
  bool IsValid(const json::Value& instance) const;

 private:
  friend Result<Schema> Compile(const json::Value& schema_document, CompileOptions options);
  explicit Schema(std::shared_ptr<const internal::Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  std::shared_ptr<const internal::Compiled> compiled_;
};

// Compiles a schema document; errors wrap kInvalidSchema or kUnsupportedSchema and name the
// schema location.
Result<Schema> Compile(const json::Value& schema_document, CompileOptions options = {});

}  // namespace base::jsonschema
