/*
 * Turns a JSON Schema document into a flat vector of nodes that refer to each other by index, then
 * walks JSON values against them. Compiling gathers base URIs and anchors, builds nodes
 * recursively with each $ref resolved to an index, collects oneOf discriminators, and last rejects
 * reference cycles, so the walk needs no cycle check. The walk has two modes over the same code:
 * without an error list it stops at the first failure, with one it carries on and records paths.
 * Schema::Validate passes valid values with the first mode and explains invalid ones with the
 * second.
 */
#include "base/jsonschema/schema.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/encoding/percent.h"
#include "base/json/pointer.h"
#include "base/jsonschema/compare.h"
#include "base/jsonschema/ecma_pattern.h"
#include "base/jsonschema/formats.h"
#include "base/jsonschema/uri.h"
#include "base/unicode/unicode.h"

namespace base::jsonschema {
namespace internal {

// Each type has its own bit, so a node holds its set of allowed types in one byte and a single AND
// tests an instance against it.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kIntegerBit = 4,
  kNumberBit = 8,
  kStringBit = 16,
  kArrayBit = 32,
  kObjectBit = 64,
};

enum class Format { kNone, kUuid, kDate, kDateTime };

struct Property {
  std::string name;
  std::string escaped;  // as a JSON pointer token
  int node;
};

struct PatternProperty {
  std::string escaped;  // the pattern as a JSON pointer token
  EcmaPattern pattern;
  int node;
};

// A oneOf alternative is picked for error reporting by a property it pins with const. value
// points into Compiled::nodes, whose storage is complete before any discriminator is taken and
// never moves afterwards (moving the vector keeps its elements in place).
struct Discriminator {
  std::string name;
  const json::Value* value;
};

// One compiled schema. Absence of a keyword has to be told from a value: -1 for node indexes, an
// empty optional for limits and values, 0 for types. Fields for different instance types may be
// set together, since the walk picks them by the type of the value; minLength is not looked at for
// an array.
struct Node {
  std::string location;  // in the schema document, for compile errors
  std::optional<bool> boolean;
  uint8_t types = 0;
  std::string type_names;
  std::vector<Property> properties;  // sorted by name
  std::vector<PatternProperty> pattern_properties;
  std::vector<int> prefix_items;
  std::optional<uint64_t> min_properties, max_properties, min_contains, max_contains;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<Property> dependent_schemas;
  int property_names = -1;
  int contains = -1;
  int if_node = -1, then_node = -1, else_node = -1;
  int unevaluated_properties = -1, unevaluated_items = -1;
  std::vector<std::string> required;
  int additional = -1;
  int items = -1;
  std::optional<uint64_t> min_items, max_items, min_length, max_length;
  bool unique_items = false;
  std::optional<json::Value> const_value;
  // An empty enum array gives an engaged optional with no elements, which no value matches,
  // whereas an absent enum sets no limit.
  std::optional<std::vector<json::Value>> enum_values;
  // Numeric limits stay as the schema's own text and go to CompareNumbers in that form, so this
  // code does no rounding of its own.
  std::optional<std::string> minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<std::string> multiple_of;
  std::optional<EcmaPattern> pattern;
  std::vector<int> all_of, any_of, one_of;
  // Parallel to one_of: entry i holds the const-pinned properties of alternative i, and is empty
  // for an alternative that pins none.
  std::vector<std::vector<Discriminator>> one_of_discriminators;
  int not_node = -1;
  int ref = -1;
  Format format = Format::kNone;
};

struct Compiled {
  std::vector<Node> nodes;
  int root = 0;
};

}  // namespace internal

namespace {

using internal::Compiled;
using internal::Node;

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Keywords that change the outcome and that this validator does not evaluate (dynamic scopes,
// and draft-07's "dependencies", which authors still write): ignoring them would accept
// documents the schema's author meant to refuse.
constexpr std::string_view kUnsupportedKeywords[] = {
    "$dynamicRef", "$dynamicAnchor", "$recursiveRef", "$recursiveAnchor", "dependencies",
};

// Keywords whose value is one schema, an object of schemas or an array of schemas: where
// $anchor can define a name.
constexpr std::string_view kSchemaKeywords[] = {
    "items",
    "additionalProperties",
    "not",
    "if",
    "then",
    "else",
    "contains",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
};
constexpr std::string_view kSchemaMapKeywords[] = {"$defs", "properties", "patternProperties",
                                                   "dependentSchemas"};
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};

bool IsIn(std::string_view key, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// For schemas that break the rules of a keyword. Unsupported below is for requests this validator
// declines, so callers can tell the two apart by the wrapped error.
Error Invalid(const std::string& location, std::string_view what) {
  return WithMessage(kInvalidSchema,
                     "invalid json schema at \"" + location + "\": " + std::string(what));
}
Error Unsupported(const std::string& location, std::string_view what) {
  return WithMessage(kUnsupportedSchema,
                     "unsupported json schema at \"" + location + "\": " + std::string(what));
}

std::optional<uint8_t> TypeBitOf(std::string_view name) {
  if (name == "null") return internal::kNullBit;
  if (name == "boolean") return internal::kBooleanBit;
  if (name == "integer") return internal::kIntegerBit;
  if (name == "number") return internal::kNumberBit;
  if (name == "string") return internal::kStringBit;
  if (name == "array") return internal::kArrayBit;
  if (name == "object") return internal::kObjectBit;
  return std::nullopt;
}

// Builds Compiled from one document and is good for one Run, which moves the result out.
// Subschemas are identified by their address in the document, so it must stay alive and unchanged
// until Run returns.
class Compiler {
 public:
  Compiler(const json::Value& document, const CompileOptions& options)
      : document_(document), options_(options) {}

  Result<Compiled> Run() {
    CollectAnchors(document_, "", &document_, "");
    // emplace does nothing when the root has its own $id, whose base the walk above has already
    // stored; otherwise the root gets the empty base. Either way Ref finds an entry for it.
    bases_.emplace(&document_, "");
    auto root = Compile(document_, "", &document_, "");
    if (!root) return Fail(root.error());
    compiled_.root = *root;
    // An alternative may reach its properties through a $ref to a node that was still blank while
    // the oneOf was being compiled, so this waits until all nodes are filled in.
    for (auto& node : compiled_.nodes) {
      for (int branch : node.one_of) {
        auto& found = node.one_of_discriminators.emplace_back();
        CollectDiscriminators(branch, 0, found);
      }
    }
    if (Error err = CheckCycles()) return Fail(err);
    return std::move(compiled_);
  }

 private:
  // Returns the index of the node for v, building it on first sight. resource is the schema whose
  // base URI references in v resolve against, and resource_location is its place in the document,
  // from which the locations of $ref targets are built.
  Result<int> Compile(const json::Value& v, const std::string& location,
                      const json::Value* resource, std::string resource_location) {
    if (auto it = memo_.find(&v); it != memo_.end()) return it->second;
    if (!v.is_bool() && !v.is_object()) {
      return Fail(Invalid(location, "a schema must be an object or a boolean"));
    }
    int index = static_cast<int>(compiled_.nodes.size());
    compiled_.nodes.emplace_back();
    // The index is entered before any keyword is compiled. With {"properties": {"next": {"$ref":
    // "#"}}} the inner reference finds index 0 in memo_ and returns; otherwise compiling would
    // recurse forever.
    memo_.emplace(&v, index);
    // Built aside and moved in at the end: compiling subschemas appends to the vector and may
    // reallocate it, so a reference to nodes[index] held across Keyword would dangle. Until then
    // the slot is a blank node, of which just the index may be used.
    Node n;
    n.location = location;
    if (v.is_bool()) {
      n.boolean = v.bool_value();
      compiled_.nodes[index] = std::move(n);
      return index;
    }
    // A schema with $id begins a new resource, and the switch must happen before its keywords are
    // compiled: a $ref beside the $id already resolves against the new base.
    if (const json::Value* id = v.Find("$id"); id != nullptr && id->is_string()) {
      // Reached through a pointer into a place the anchor walk did not visit.
      if (!bases_.contains(&v)) {
        bases_.emplace(&v, WithoutFragment(ResolveUri(bases_[resource], id->string_value())));
      }
      resource = &v;
      resource_location = location;
    }
    for (const auto& member : v.members()) {
      if (Error err = Keyword(n, member.key, member.value, location, resource, resource_location)) {
        return Fail(err);
      }
    }
    std::sort(n.properties.begin(), n.properties.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    compiled_.nodes[index] = std::move(n);
    return index;
  }

  Result<int> Sub(const json::Value& v, const std::string& location, const json::Value* resource,
                  const std::string& resource_location) {
    return Compile(v, location, resource, resource_location);
  }

  // Compiles the elements in order, so position i of the result is element i of the array;
  // prefixItems matches by that position and error paths quote it. An empty array is rejected,
  // which lets the walk read an empty vector as an absent keyword.
  Result<std::vector<int>> SchemaArray(const json::Value& v, const std::string& location,
                                       const json::Value* resource,
                                       const std::string& resource_location) {
    if (!v.is_array() || v.elements().empty()) {
      return Fail(Invalid(location, "expected a non-empty array of schemas"));
    }
    std::vector<int> out;
    for (size_t i = 0; i < v.elements().size(); ++i) {
      auto sub =
          Sub(v.elements()[i], json::PointerAppend(location, i), resource, resource_location);
      if (!sub) return Fail(sub.error());
      out.push_back(*sub);
    }
    return out;
  }

  static Result<uint64_t> Count(const json::Value& v, const std::string& location) {
    if (!v.is_number() || !IsIntegerNumber(v.number_text()) ||
        CompareNumbers(v.number_text(), "0") < 0) {
      return Fail(Invalid(location, "expected a non-negative integer"));
    }
    // A limit at or above the largest uint64_t is clamped to it instead of refused: 1e30 becomes
    // 18446744073709551615, a size no real array or string reaches.
    if (CompareNumbers(v.number_text(), "18446744073709551615") >= 0) {
      return std::numeric_limits<uint64_t>::max();
    }
    if (auto exact = v.Uint64()) return *exact;
    // Integer text written with a fraction or an exponent ("2.0", "1e2").
    auto approx = v.ToDouble();
    if (!approx) return Fail(Invalid(location, "count out of range"));
    return static_cast<uint64_t>(*approx);
  }

  // Compiles one member of a schema object into n. Each keyword writes just its own fields, so
  // members may come in any order; rules that join two keywords, such as if with then, are left to
  // the walk. A key that matches no branch is ignored without error, which is where title, $anchor
  // and a misspelled keyword all end.
  Error Keyword(Node& n, std::string_view key, const json::Value& x, const std::string& location,
                const json::Value* resource, const std::string& resource_location) {
    const std::string at = json::PointerAppend(location, key);
    // Refusals are tested before support, so a key on both lists is reported as refused. Both
    // lists apply to each schema that gets compiled, however deep, but not to data inside const or
    // enum.
    for (const auto& refused : options_.refused_keywords) {
      if (key == refused) return Unsupported(at, "keyword \"" + std::string(key) + "\" is refused");
    }
    for (std::string_view unsupported : kUnsupportedKeywords) {
      if (key == unsupported)
        return Unsupported(at, "keyword \"" + std::string(key) + "\" is not supported");
    }
    auto sub = [&](const json::Value& v, const std::string& loc) {
      return Sub(v, loc, resource, resource_location);
    };
    if (key == "$schema") {
      if (!x.is_string()) return Invalid(at, "expected a string");
      std::string_view uri = x.string_value();
      if (uri.ends_with('#')) uri.remove_suffix(1);
      if (uri != kDraft202012) return Unsupported(at, "only draft 2020-12 schemas are supported");
    } else if (key == "$id") {
      if (!x.is_string()) return Invalid(at, "expected a string");
    } else if (key == "$defs") {
      if (!x.is_object()) return Invalid(at, "expected an object of schemas");
      // The indexes are dropped, since a definition acts only through a $ref, which finds the node
      // again in memo_. Compiling here still matters: an error in a definition that nothing refers
      // to fails the whole schema.
      for (const auto& def : x.members()) {
        auto r = sub(def.value, json::PointerAppend(at, def.key));
        if (!r) return r.error();
      }
    } else if (key == "$ref") {
      if (!x.is_string()) return Invalid(at, "expected a string");
      auto r = Ref(std::string(x.string_value()), at, resource, resource_location);
      if (!r) return r.error();
      n.ref = *r;
    } else if (key == "type") {
      std::vector<const json::Value*> names;
      if (x.is_string()) {
        names.push_back(&x);
      } else if (x.is_array() && !x.elements().empty()) {
        for (const auto& e : x.elements()) names.push_back(&e);
      } else {
        return Invalid(at, "expected a type name or an array of them");
      }
      // The names are joined for the error message while the bits are merged: ["string", "null"]
      // gives 16 | 1 = 17 and "string or null".
      for (const json::Value* name : names) {
        auto bit = name->is_string() ? TypeBitOf(name->string_value()) : std::nullopt;
        if (!bit) return Invalid(at, "unknown type name");
        n.types |= *bit;
        if (!n.type_names.empty()) n.type_names += " or ";
        n.type_names += name->string_value();
      }
    } else if (key == "properties") {
      if (!x.is_object()) return Invalid(at, "expected an object of schemas");
      for (const auto& prop : x.members()) {
        auto r = sub(prop.value, json::PointerAppend(at, prop.key));
        if (!r) return r.error();
        n.properties.push_back({std::string(prop.key), json::PointerEscape(prop.key), *r});
      }
    } else if (key == "patternProperties") {
      if (!x.is_object()) return Invalid(at, "expected an object of schemas");
      for (const auto& prop : x.members()) {
        const std::string loc = json::PointerAppend(at, prop.key);
        // Patterns are compiled here once, so the walk has no failure case for them. The error is
        // wrapped again as kUnsupportedSchema, which gives callers one kind of error for schemas
        // and adds the location.
        auto p = EcmaPattern::Compile(prop.key);
        if (!p) {
          return WithMessage(kUnsupportedSchema,
                             "unsupported json schema at \"" + loc + "\": " + p.error().Message());
        }
        auto r = sub(prop.value, loc);
        if (!r) return r.error();
        n.pattern_properties.push_back({json::PointerEscape(prop.key), std::move(*p), *r});
      }
    } else if (key == "prefixItems") {
      auto r = SchemaArray(x, at, resource, resource_location);
      if (!r) return r.error();
      n.prefix_items = std::move(*r);
    } else if (key == "minProperties" || key == "maxProperties" || key == "minContains" ||
               key == "maxContains") {
      auto c = Count(x, at);
      if (!c) return c.error();
      (key == "minProperties"   ? n.min_properties
       : key == "maxProperties" ? n.max_properties
       : key == "minContains"   ? n.min_contains
                                : n.max_contains) = *c;
    } else if (key == "dependentRequired") {
      if (!x.is_object()) return Invalid(at, "expected an object of string arrays");
      for (const auto& dep : x.members()) {
        auto& [name, needs] =
            n.dependent_required.emplace_back(dep.key, std::vector<std::string>{});
        if (!dep.value.is_array()) return Invalid(at, "expected an object of string arrays");
        for (const auto& e : dep.value.elements()) {
          if (!e.is_string()) return Invalid(at, "expected an object of string arrays");
          needs.emplace_back(e.string_value());
        }
      }
    } else if (key == "dependentSchemas") {
      if (!x.is_object()) return Invalid(at, "expected an object of schemas");
      for (const auto& dep : x.members()) {
        auto r = sub(dep.value, json::PointerAppend(at, dep.key));
        if (!r) return r.error();
        n.dependent_schemas.push_back({std::string(dep.key), json::PointerEscape(dep.key), *r});
      }
    } else if (key == "propertyNames" || key == "contains" || key == "if" || key == "then" ||
               key == "else" || key == "unevaluatedProperties" || key == "unevaluatedItems") {
      auto r = sub(x, at);
      if (!r) return r.error();
      (key == "propertyNames"           ? n.property_names
       : key == "contains"              ? n.contains
       : key == "if"                    ? n.if_node
       : key == "then"                  ? n.then_node
       : key == "else"                  ? n.else_node
       : key == "unevaluatedProperties" ? n.unevaluated_properties
                                        : n.unevaluated_items) = *r;
    } else if (key == "required") {
      if (!x.is_array()) return Invalid(at, "expected an array of strings");
      for (const auto& e : x.elements()) {
        if (!e.is_string()) return Invalid(at, "expected an array of strings");
        n.required.emplace_back(e.string_value());
      }
    } else if (key == "additionalProperties") {
      auto r = sub(x, at);
      if (!r) return r.error();
      n.additional = *r;
    } else if (key == "items") {
      if (x.is_array()) return Invalid(at, "an array of item schemas is prefixItems in 2020-12");
      auto r = sub(x, at);
      if (!r) return r.error();
      n.items = *r;
    } else if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength") {
      auto c = Count(x, at);
      if (!c) return c.error();
      (key == "minItems"    ? n.min_items
       : key == "maxItems"  ? n.max_items
       : key == "minLength" ? n.min_length
                            : n.max_length) = *c;
    } else if (key == "uniqueItems") {
      if (!x.is_bool()) return Invalid(at, "expected a boolean");
      n.unique_items = x.bool_value();
    } else if (key == "const") {
      n.const_value = x;
    } else if (key == "enum") {
      if (!x.is_array()) return Invalid(at, "expected an array");
      n.enum_values.emplace(x.elements().begin(), x.elements().end());
    } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
               key == "exclusiveMaximum") {
      if (!x.is_number()) return Invalid(at, "expected a number");
      (key == "minimum"            ? n.minimum
       : key == "maximum"          ? n.maximum
       : key == "exclusiveMinimum" ? n.exclusive_minimum
                                   : n.exclusive_maximum) = std::string(x.number_text());
    } else if (key == "multipleOf") {
      // Zero and negative divisors stop here, so IsMultipleOf can count on a positive one.
      if (!x.is_number() || CompareNumbers(x.number_text(), "0") <= 0) {
        return Invalid(at, "expected a number greater than zero");
      }
      n.multiple_of = std::string(x.number_text());
    } else if (key == "pattern") {
      if (!x.is_string()) return Invalid(at, "expected a string");
      auto p = EcmaPattern::Compile(x.string_value());
      if (!p)
        return WithMessage(kUnsupportedSchema,
                           "unsupported json schema at \"" + at + "\": " + p.error().Message());
      n.pattern = std::move(*p);
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      auto r = SchemaArray(x, at, resource, resource_location);
      if (!r) return r.error();
      (key == "allOf" ? n.all_of : key == "anyOf" ? n.any_of : n.one_of) = std::move(*r);
    } else if (key == "not") {
      auto r = sub(x, at);
      if (!r) return r.error();
      n.not_node = *r;
    } else if (key == "format") {
      if (!x.is_string()) return Invalid(at, "expected a string");
      const std::string_view f = x.string_value();
      if (!options_.assert_formats) return {};
      n.format = f == "uuid"        ? internal::Format::kUuid
                 : f == "date"      ? internal::Format::kDate
                 : f == "date-time" ? internal::Format::kDateTime
                                    : internal::Format::kNone;
    }
    return {};
  }

  // Resolves ref to a schema and returns its node, compiling it if needed. The base of the URI
  // picks the resource; the fragment then means the resource itself when empty, a JSON pointer
  // when it starts with '/', and otherwise an anchor name. Nothing is loaded, so a base that this
  // document does not define is refused.
  Result<int> Ref(const std::string& ref, const std::string& at, const json::Value* resource,
                  std::string resource_location) {
    const std::string target_uri = ResolveUri(bases_[resource], ref);
    const std::string_view target_base = WithoutFragment(target_uri);
    // An equal base means the current resource. This also covers a root without $id, whose base is
    // empty and which is not in resources_.
    if (target_base != bases_[resource]) {
      auto it = resources_.find(target_base);
      if (it == resources_.end()) {
        return Fail(Unsupported(at, "references to other documents are not supported: " + ref));
      }
      resource = it->second.schema;
      resource_location = it->second.location;
    }
    // target_base is a view into target_uri and a prefix of it, so what follows is empty or starts
    // with '#'. For "#/$defs/a~1b" the pointer loop gets "/$defs/a~1b".
    std::string_view fragment_text = std::string_view(target_uri).substr(target_base.size());
    if (!fragment_text.empty()) fragment_text.remove_prefix(1);
    // Decoding waits until the fragment is cut out, so an encoded %23 is not taken for the
    // separator, and it precedes the pointer split, so %2F separates tokens just like '/'.
    auto fragment = encoding::PercentDecode(fragment_text);
    if (!fragment) return Fail(Invalid(at, "malformed reference: " + ref));
    if (!fragment->empty() && (*fragment)[0] != '/') {
      auto it = anchors_.find({resource, *fragment});
      if (it == anchors_.end()) return Fail(Invalid(at, "unresolvable reference: " + ref));
      return Compile(*it->second.schema, it->second.location, resource, resource_location);
    }
    const json::Value* target = resource;
    std::string location = resource_location;
    std::string_view rest = *fragment;
    while (!rest.empty()) {
      // rest starts with '/' at the top of each turn, which this drops. A pointer that ends in a
      // slash thus yields a last empty token: "/a/" looks up "a" and then the key "".
      rest.remove_prefix(1);
      size_t slash = rest.find('/');
      std::string_view raw = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      std::string token;
      // One pass from left to right keeps escapes from being decoded twice: "~01" becomes "~1",
      // not "/". A '~' followed by anything but 0 or 1 is malformed.
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
          token.push_back(raw[i]);
        } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token.push_back(raw[++i] == '0' ? '~' : '/');
        } else {
          return Fail(Invalid(at, "malformed reference: " + ref));
        }
      }
      const json::Value* next = nullptr;
      if (target->is_object()) {
        next = target->Find(token);
      } else if (target->is_array()) {
        size_t index = 0;
        // The whole token must be digits with no leading zero, so "1x", "-" and "01" find nothing
        // and the reference is reported as unresolvable.
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
        bool canonical = !token.empty() && (token == "0" || token[0] != '0');
        if (ec == std::errc() && p == token.data() + token.size() && canonical &&
            index < target->elements().size()) {
          next = &target->elements()[index];
        }
      }
      if (next == nullptr) return Fail(Invalid(at, "unresolvable reference: " + ref));
      target = next;
      location = json::PointerAppend(location, token);
    }
    return Compile(*target, location, resource, resource_location);
  }

  // Gathers the properties that an alternative fixes with const, following $ref and allOf since
  // both apply to the same object. {"properties": {"kind": {"const": "a"}}} yields kind with "a".
  // A const that sits behind a $ref of the property itself is not followed.
  void CollectDiscriminators(int node, int depth, std::vector<internal::Discriminator>& out) {
    // Cycles have not been rejected yet when this runs, so a $ref that leads back to itself is
    // ended by this limit.
    if (depth > 16) return;
    const Node& n = compiled_.nodes[node];
    for (const auto& p : n.properties) {
      const Node& prop = compiled_.nodes[p.node];
      if (prop.const_value) out.push_back({p.name, &*prop.const_value});
    }
    if (n.ref >= 0) CollectDiscriminators(n.ref, depth + 1, out);
    for (int branch : n.all_of) CollectDiscriminators(branch, depth + 1, out);
  }

  // A cycle through $ref and the in-place applicators never moves into the instance, so
  // validating with it would never end.
  Error CheckCycles() {
    // Starting from each node covers subschemas below properties or items, which Visit does not
    // follow. Done nodes keep state 2 between starts, so each node is expanded once.
    std::vector<uint8_t> state(compiled_.nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    for (size_t i = 0; i < compiled_.nodes.size(); ++i) {
      if (Error err = Visit(static_cast<int>(i), state)) return err;
    }
    return {};
  }

  // Depth-first walk over the edges that apply a schema to the same value. {"$ref": "#"} meets
  // itself in state 1 and fails, while {"properties": {"next": {"$ref": "#"}}} passes, as
  // properties moves to a child value and is no such edge. A new keyword that applies in place
  // must be added here, or the validator could recurse without end.
  Error Visit(int node, std::vector<uint8_t>& state) {
    if (state[node] == 2) return {};
    if (state[node] == 1) {
      return Invalid(compiled_.nodes[node].location,
                     "reference cycle that never descends into the instance");
    }
    state[node] = 1;
    const Node& n = compiled_.nodes[node];
    auto visit_all = [&](const std::vector<int>& list) -> Error {
      for (int b : list) {
        if (Error err = Visit(b, state)) return err;
      }
      return {};
    };
    if (n.ref >= 0) {
      if (Error err = Visit(n.ref, state)) return err;
    }
    if (n.not_node >= 0) {
      if (Error err = Visit(n.not_node, state)) return err;
    }
    for (int next : {n.if_node, n.then_node, n.else_node}) {
      if (next < 0) continue;
      if (Error err = Visit(next, state)) return err;
    }
    for (const auto& dep : n.dependent_schemas) {
      if (Error err = Visit(dep.node, state)) return err;
    }
    if (Error err = visit_all(n.all_of)) return err;
    if (Error err = visit_all(n.any_of)) return err;
    if (Error err = visit_all(n.one_of)) return err;
    state[node] = 2;
    return {};
  }

  struct Anchor {
    const json::Value* schema;
    std::string location;
  };

  // Anchors are looked up by their resource (the nearest schema with $id) and name; they are
  // gathered before compiling since a reference may come before the anchor it names.
  void CollectAnchors(const json::Value& v, const std::string& location,
                      const json::Value* resource, std::string base) {
    if (!v.is_object()) return;
    if (const json::Value* id = v.Find("$id"); id != nullptr && id->is_string()) {
      resource = &v;
      base = std::string(WithoutFragment(ResolveUri(base, id->string_value())));
      bases_.emplace(&v, base);
      // emplace keeps the first entry, here and for anchors below, so when two schemas claim one
      // base URI, or one anchor name within a resource, the one walked first wins.
      resources_.emplace(base, Anchor{&v, location});
    }
    if (const json::Value* a = v.Find("$anchor"); a != nullptr && a->is_string()) {
      anchors_.emplace(std::make_pair(resource, a->string_value()), Anchor{&v, location});
    }
    // Only places where a schema may stand are searched, so an "$id" or "$anchor" inside const,
    // enum or an unknown keyword is plain data.
    for (const auto& m : v.members()) {
      std::string at = json::PointerAppend(location, m.key);
      if (IsIn(m.key, kSchemaKeywords)) {
        CollectAnchors(m.value, at, resource, base);
      } else if (IsIn(m.key, kSchemaMapKeywords) && m.value.is_object()) {
        // The keys here are names chosen by the author, not keywords: a property called "items" is
        // walked as a schema of that name.
        for (const auto& e : m.value.members()) {
          CollectAnchors(e.value, json::PointerAppend(at, e.key), resource, base);
        }
      } else if (IsIn(m.key, kSchemaListKeywords) && m.value.is_array()) {
        for (size_t i = 0; i < m.value.elements().size(); ++i) {
          CollectAnchors(m.value.elements()[i], json::PointerAppend(at, i), resource, base);
        }
      }
    }
  }

  std::map<std::pair<const json::Value*, std::string>, Anchor> anchors_;
  // Schemas with an "$id", by their base URI (without fragment), and the base of each.
  std::map<std::string, Anchor, std::less<>> resources_;
  // Has an entry for each schema used as resource in Compile and Ref: the root and those with $id.
  // Both read it with operator[], which would quietly add an empty base for one left out.
  std::unordered_map<const json::Value*, std::string> bases_;
  const json::Value& document_;
  const CompileOptions& options_;
  Compiled compiled_;
  std::unordered_map<const json::Value*, int> memo_;
};

void AppendPointerToken(std::string& path, std::string_view key) {
  path.push_back('/');
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path.push_back(c);
    }
  }
}

void AppendPointerIndex(std::string& path, size_t index) {
  // A 64-bit index has at most 20 digits, so the conversion fits and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, index);
  path.push_back('/');
  path.append(buf, end);
}

// Walks an instance against compiled nodes. With no error list it only answers valid or not and
// stops at the first failure, which is how alternatives are tried.
class Validator {
 public:
  Validator(const Compiled& compiled, std::vector<ValidationError>* out)
      : compiled_(compiled), out_(out) {}

  // Which members of an object (or items of an array) some keyword evaluated, by index, as
  // unevaluatedProperties and unevaluatedItems need; only kept below a schema that has them.
  using Marks = std::vector<bool>;

  // Validates v against node; when into is given and v is valid, adds what node evaluated.
  bool Run(int node, const json::Value& v, std::string_view via_keyword, Marks* into = nullptr);

 private:
  // Restores both paths when a step into a subschema or a child value ends.
  class Step {
   public:
    // Without an error list no path is kept and a step does nothing. With one, the lengths are
    // noted before anything is appended, and the destructor cuts both paths back, on early returns
    // too. Steps must therefore end in the reverse of the order they began, as scopes ensure.
    Step(Validator& v, std::string_view keyword_segment) : v_(v) {
      if (!v_.out_) return;
      ilen_ = v_.ipath_.size();
      klen_ = v_.kpath_.size();
      v_.kpath_ += keyword_segment;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() {
      if (!v_.out_) return;
      v_.ipath_.resize(ilen_);
      v_.kpath_.resize(klen_);
    }
    void Key(std::string_view key) {
      if (v_.out_) AppendPointerToken(v_.ipath_, key);
    }
    void Index(size_t i) {
      if (v_.out_) AppendPointerIndex(v_.ipath_, i);
    }
    void KeywordToken(std::string_view key) {
      if (v_.out_) AppendPointerToken(v_.kpath_, key);
    }
    void KeywordIndex(size_t i) {
      if (v_.out_) AppendPointerIndex(v_.kpath_, i);
    }

   private:
    Validator& v_;
    size_t ilen_ = 0;
    size_t klen_ = 0;
  };

  // Records a failure of keyword here; true when the caller should stop (no error list).
  template <typename Message>
  bool Failed(bool& ok, std::string_view keyword, Message&& message) {
    // ok is a running verdict that is cleared and not set again, so later keywords can still run
    // and report. message is a callable, so its text is not built in quiet mode.
    ok = false;
    if (!out_) return true;
    ValidationError& e = out_->emplace_back();
    e.instance_location = ipath_;
    e.keyword_location = kpath_;
    AppendPointerToken(e.keyword_location, keyword);
    e.keyword = std::string(keyword);
    e.message = message();
    return false;
  }

  // Tries a schema without recording anything, whatever the mode of this validator. The trial gets
  // its own Validator, so its failures leave the error list and both paths here untouched.
  bool Quietly(int node, const json::Value& v, Marks* into = nullptr) const {
    Validator quiet(compiled_, nullptr);
    return quiet.Run(node, v, "", into);
  }

  static void Merge(Marks& into, const Marks& from) {
    // Callers pass Marks that start out empty, and a boolean schema leaves them empty, so the
    // sizes can differ. Growing into first keeps the indexing in range.
    if (into.size() < from.size()) into.resize(from.size(), false);
    for (size_t i = 0; i < from.size(); ++i) {
      if (from[i]) into[i] = true;
    }
  }
  static void Mark(Marks* track, size_t i) {
    if (track) (*track)[i] = true;
  }

  // The results of these helpers mean "go on", not "valid": false comes back only in quiet mode,
  // to stop at the first failure. With an error list they return true and the verdict travels in
  // ok.
  bool Numbers(const Node& n, const json::Value& v, bool& ok);
  bool Strings(const Node& n, const json::Value& v, bool& ok);
  bool Arrays(const Node& n, const json::Value& v, bool& ok, Marks* track);
  bool Objects(const Node& n, const json::Value& v, bool& ok, Marks* track);
  bool Applicators(const Node& n, const json::Value& v, bool& ok, Marks* track);
  bool OneOf(const Node& n, const json::Value& v, bool& ok, Marks* track);
  bool Unevaluated(const Node& n, const json::Value& v, bool& ok, Marks& marks);

  const Compiled& compiled_;
  std::vector<ValidationError>* out_;
  std::string ipath_;
  std::string kpath_;
};

uint8_t InstanceBits(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return internal::kNullBit;
    case json::Type::kBool:
      return internal::kBooleanBit;
    case json::Type::kNumber:
      return internal::kNumberBit |
             (IsIntegerNumber(v.number_text()) ? uint8_t{internal::kIntegerBit} : uint8_t{0});
    case json::Type::kString:
      return internal::kStringBit;
    case json::Type::kArray:
      return internal::kArrayBit;
    case json::Type::kObject:
      return internal::kObjectBit;
  }
  return 0;
}

bool Validator::Run(int node, const json::Value& v, std::string_view via_keyword, Marks* into) {
  const Node& n = compiled_.nodes[node];
  if (n.boolean) {
    if (*n.boolean) return true;
    if (out_) {
      ValidationError& e = out_->emplace_back();
      e.instance_location = ipath_;
      // kpath_ already leads to this false schema, so unlike in Failed no keyword is added. At the
      // root via_keyword is empty and "false" stands in for it.
      e.keyword_location = kpath_;
      e.keyword = via_keyword.empty() ? "false" : std::string(via_keyword);
      e.message = "no value is allowed here";
    }
    return false;
  }
  bool ok = true;
  Marks local;
  Marks* track = nullptr;
  // Marks are kept only when a parent asks for them or this node has an unevaluated keyword, which
  // spares the allocation otherwise. They start all false even if the parent has marked some: a
  // nested unevaluatedProperties must not see what its siblings evaluated.
  if ((into || n.unevaluated_properties >= 0 || n.unevaluated_items >= 0) &&
      (v.is_object() || v.is_array())) {
    local.assign(v.is_object() ? v.members().size() : v.elements().size(), false);
    track = &local;
  }
  if (n.ref >= 0) {
    Step step(*this, "/$ref");
    if (!Run(n.ref, v, "$ref", track)) {
      ok = false;
      if (!out_) return false;
    }
  }
  // types is 0 when there is no type keyword. One shared bit is enough: for 3 the instance bits
  // are 4 | 8 = 12, which meets both "integer" and "number", while 3.5 gives just 8.
  if (n.types != 0 && (n.types & InstanceBits(v)) == 0) {
    if (Failed(ok, "type", [&] {
          return "expected " + n.type_names + ", got " + std::string(json::TypeName(v.type()));
        })) {
      return false;
    }
  }
  if (n.const_value && !JsonEqual(*n.const_value, v)) {
    if (Failed(ok, "const", [] { return std::string("must equal the const value"); })) {
      return false;
    }
  }
  if (n.enum_values) {
    bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                             [&](const json::Value& e) { return JsonEqual(e, v); });
    if (!found &&
        Failed(ok, "enum", [] { return std::string("must be one of the enum values"); })) {
      return false;
    }
  }
  if (v.is_number() && !Numbers(n, v, ok)) return false;
  if (v.is_string() && !Strings(n, v, ok)) return false;
  if (v.is_array() && !Arrays(n, v, ok, track)) return false;
  if (v.is_object() && !Objects(n, v, ok, track)) return false;
  if (!Applicators(n, v, ok, track)) return false;
  // This has to come after the reference, the array or object keywords and the applicators,
  // because it treats whatever they left unmarked as unevaluated.
  if (track && !Unevaluated(n, v, ok, local)) return false;
  // A failed schema hands nothing up, even when the walk continues to gather errors, so members it
  // looked at can still count as unevaluated in the parent.
  if (ok && into && track) Merge(*into, local);
  return ok;
}

bool Validator::Numbers(const Node& n, const json::Value& v, bool& ok) {
  std::string_view text = v.number_text();
  struct Bound {
    const std::optional<std::string>& limit;
    std::string_view keyword;
    bool (*holds)(int cmp);
    std::string_view words;
  };
  const Bound bounds[] = {
      {n.minimum, "minimum", [](int c) { return c >= 0; }, "at least"},
      {n.maximum, "maximum", [](int c) { return c <= 0; }, "at most"},
      {n.exclusive_minimum, "exclusiveMinimum", [](int c) { return c > 0; }, "greater than"},
      {n.exclusive_maximum, "exclusiveMaximum", [](int c) { return c < 0; }, "less than"},
  };
  if (n.multiple_of && !IsMultipleOf(text, *n.multiple_of) &&
      Failed(ok, "multipleOf", [&] { return "must be a multiple of " + *n.multiple_of; })) {
    return false;
  }
  for (const auto& b : bounds) {
    // The sign is that of the value against the limit: for value 5 and exclusiveMaximum 5 the
    // comparison gives 0, 0 < 0 is false, and the bound fails. An absent limit is skipped before
    // it is dereferenced.
    if (!b.limit || b.holds(CompareNumbers(text, *b.limit))) continue;
    if (Failed(ok, b.keyword, [&] { return "must be " + std::string(b.words) + " " + *b.limit; })) {
      return false;
    }
  }
  return true;
}

bool Validator::Strings(const Node& n, const json::Value& v, bool& ok) {
  const std::string_view s = v.string_value();
  // A code point takes one to four bytes, so the byte length settles most bounds without
  // counting (strings may be attachments of megabytes), and counting stops once past them.
  const bool count_min = n.min_length && (s.size() + 3) / 4 < *n.min_length;
  // A string of 40 bytes has at least (40 + 3) / 4 = 10 code points, so minLength 10 needs no
  // count; one of 12 bytes has at most 12, so maxLength 12 needs none either.
  const bool count_max = n.max_length && s.size() > *n.max_length;
  if (count_min || count_max) {
    // With 12 bytes, minLength 5 and maxLength 8 both need a count, and max(5, 9) = 9 is enough to
    // decide either. The + 1 cannot overflow, since count_max means that max_length is below the
    // byte length.
    const size_t stop =
        std::max<size_t>(count_min ? *n.min_length : 0, count_max ? *n.max_length + 1 : 0);
    size_t count = 0;
    for (std::string_view rest = s; !rest.empty() && count < stop; ++count) {
      rest.remove_prefix(unicode::DecodeRune(rest).length);
    }
    if (count_min && count < *n.min_length && Failed(ok, "minLength", [&] {
          return "must be at least " + std::to_string(*n.min_length) + " characters long";
        })) {
      return false;
    }
    if (count_max && count > *n.max_length && Failed(ok, "maxLength", [&] {
          return "must be at most " + std::to_string(*n.max_length) + " characters long";
        })) {
      return false;
    }
  }
  if (n.pattern && !n.pattern->Search(s) && Failed(ok, "pattern", [&] {
        return "does not match the pattern \"" + n.pattern->source() + "\"";
      })) {
    return false;
  }
  bool format_ok = true;
  std::string_view format_name;
  switch (n.format) {
    case internal::Format::kNone:
      break;
    case internal::Format::kUuid:
      format_ok = IsUuid(s);
      format_name = "uuid";
      break;
    case internal::Format::kDate:
      format_ok = IsDate(s);
      format_name = "date";
      break;
    case internal::Format::kDateTime:
      format_ok = IsDateTime(s);
      format_name = "date-time";
      break;
  }
  if (!format_ok &&
      Failed(ok, "format", [&] { return "is not a valid " + std::string(format_name); })) {
    return false;
  }
  return true;
}

// True when no two hashes are alike, so that no two elements are equal: one pass over an
// open-addressed table, where the common list of unique ids needs no sort.
bool HashesDistinct(const std::vector<size_t>& hashes) {
  // A power of two lets a mask replace the modulo, and twice the element count keeps at least half
  // the slots free, so each probe ends at an empty slot or an equal hash. Nine hashes need 18
  // slots and get 32.
  size_t capacity = 16;
  while (capacity < 2 * hashes.size()) capacity *= 2;
  // 0 marks an empty slot, so a hash of 0 is stored as 1: at worst a unique list then takes the
  // exact search below.
  std::vector<size_t> table(capacity, 0);
  for (size_t h : hashes) {
    if (h == 0) h = 1;
    // The shift mixes high bits into the low ones that the mask keeps.
    for (size_t slot = (h ^ (h >> 29)) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
      if (table[slot] == 0) {
        table[slot] = h;
        break;
      }
      if (table[slot] == h) return false;
    }
  }
  return true;
}

// The equal pair (j, i), j < i, with the smallest i (then j), found through hashes.
std::optional<std::pair<size_t, size_t>> FirstDuplicate(std::span<const json::Value> elements) {
  std::vector<size_t> hashes;
  hashes.reserve(elements.size());
  for (const auto& e : elements) hashes.push_back(JsonHash(e));
  // This shortcut rests on JsonHash giving equal hashes to values that JsonEqual calls equal. The
  // reverse is not needed, as JsonEqual confirms each candidate below.
  if (HashesDistinct(hashes)) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> hashed;  // (hash, index)
  hashed.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) hashed.emplace_back(hashes[i], i);
  // Sorting by hash and then index puts candidates side by side with j < i in each pair. For [5,
  // 7, 7, 5] the equal pairs are (1, 2) and (0, 3), and (1, 2) wins because its later index is
  // smaller.
  std::sort(hashed.begin(), hashed.end());
  std::optional<std::pair<size_t, size_t>> best;
  for (size_t a = 0; a < hashed.size(); ++a) {
    for (size_t b = a + 1; b < hashed.size() && hashed[b].first == hashed[a].first; ++b) {
      size_t j = hashed[a].second;
      size_t i = hashed[b].second;
      if (!JsonEqual(elements[j], elements[i])) continue;
      if (!best || i < best->second || (i == best->second && j < best->first)) best = {{j, i}};
    }
  }
  return best;
}

bool Validator::Arrays(const Node& n, const json::Value& v, bool& ok, Marks* track) {
  const auto& elements = v.elements();
  if (n.min_items && elements.size() < *n.min_items && Failed(ok, "minItems", [&] {
        return "must have at least " + std::to_string(*n.min_items) + " items";
      })) {
    return false;
  }
  if (n.max_items && elements.size() > *n.max_items && Failed(ok, "maxItems", [&] {
        return "must have at most " + std::to_string(*n.max_items) + " items";
      })) {
    return false;
  }
  if (n.unique_items && elements.size() > 1) {
    if (auto dup = FirstDuplicate(elements)) {
      if (Failed(ok, "uniqueItems", [&] {
            return "items " + std::to_string(dup->first) + " and " + std::to_string(dup->second) +
                   " are equal";
          })) {
        return false;
      }
    }
  }
  // Elements before prefix belong to prefixItems and those from prefix on to items, with no
  // overlap. An array shorter than prefixItems is no failure; the surplus schemas go unused.
  size_t prefix = std::min(n.prefix_items.size(), elements.size());
  for (size_t i = 0; i < prefix; ++i) {
    Step step(*this, "/prefixItems");
    step.KeywordIndex(i);
    step.Index(i);
    Mark(track, i);
    // No marks are passed down: the child is another value, and marks are indexes into this array.
    if (!Run(n.prefix_items[i], elements[i], "prefixItems")) {
      ok = false;
      if (!out_) return false;
    }
  }
  if (n.items >= 0) {
    Step step(*this, "/items");
    // One Step serves the whole loop, so the path is cut back by hand each turn: "/a/0" returns to
    // "/a" before "/1" is added.
    size_t ilen = ipath_.size();
    for (size_t i = prefix; i < elements.size(); ++i) {
      if (out_) ipath_.resize(ilen);
      step.Index(i);
      Mark(track, i);
      if (!Run(n.items, elements[i], "items")) {
        ok = false;
        if (!out_) return false;
      }
    }
  }
  if (n.contains >= 0) {
    // Items are tested quietly because a mismatch is no error here, only the total can be. The
    // loop goes on once the minimum is met, since maxContains and the marks need the rest.
    uint64_t count = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!Quietly(n.contains, elements[i])) continue;
      ++count;
      Mark(track, i);
    }
    // With minContains 0 the lower bound cannot fail, even for an empty array. Without minContains
    // one match is needed, and the error then names contains itself.
    uint64_t least = n.min_contains.value_or(1);
    if (count < least && Failed(ok, n.min_contains ? "minContains" : "contains", [&] {
          return "must contain at least " + std::to_string(least) + " matching items, has " +
                 std::to_string(count);
        })) {
      return false;
    }
    if (n.max_contains && count > *n.max_contains && Failed(ok, "maxContains", [&] {
          return "must contain at most " + std::to_string(*n.max_contains) +
                 " matching items, has " + std::to_string(count);
        })) {
      return false;
    }
  }
  return true;
}

bool Validator::Objects(const Node& n, const json::Value& v, bool& ok, Marks* track) {
  for (const auto& name : n.required) {
    if (v.Find(name) != nullptr) continue;
    if (Failed(ok, "required", [&] { return "missing required property \"" + name + "\""; })) {
      return false;
    }
  }
  size_t size = v.members().size();
  if (n.min_properties && size < *n.min_properties && Failed(ok, "minProperties", [&] {
        return "must have at least " + std::to_string(*n.min_properties) + " properties";
      })) {
    return false;
  }
  if (n.max_properties && size > *n.max_properties && Failed(ok, "maxProperties", [&] {
        return "must have at most " + std::to_string(*n.max_properties) + " properties";
      })) {
    return false;
  }
  for (const auto& [name, needs] : n.dependent_required) {
    if (v.Find(name) == nullptr) continue;
    for (const auto& need : needs) {
      if (v.Find(need) != nullptr) continue;
      if (Failed(ok, "dependentRequired",
                 [&] { return "property \"" + name + "\" requires property \"" + need + "\""; })) {
        return false;
      }
    }
  }
  for (const auto& dep : n.dependent_schemas) {
    if (v.Find(dep.name) == nullptr) continue;
    Step step(*this, "/dependentSchemas");
    step.KeywordToken(dep.name);
    // The dependent schema applies to v itself, not to a child, so it shares track and may mark
    // members of this object.
    if (!Run(dep.node, v, "dependentSchemas", track)) {
      ok = false;
      if (!out_) return false;
    }
  }
  if (n.property_names >= 0) {
    Step step(*this, "/propertyNames");
    for (const auto& member : v.members()) {
      // A name has no place of its own in the instance, so errors about it carry the location of
      // the object.
      if (!Run(n.property_names, json::Value::String(member.key), "propertyNames")) {
        ok = false;
        if (!out_) return false;
      }
    }
  }
  if (n.properties.empty() && n.pattern_properties.empty() && n.additional < 0) return true;
  for (size_t index = 0; index < v.members().size(); ++index) {
    const json::Member& member = v.members()[index];
    auto it = std::lower_bound(
        n.properties.begin(), n.properties.end(), member.key,
        [](const internal::Property& p, std::string_view key) { return p.name < key; });
    bool declared = it != n.properties.end() && it->name == member.key;
    bool patterned = false;
    for (const auto& pp : n.pattern_properties) {
      if (!pp.pattern.Search(member.key)) continue;
      patterned = true;
      Mark(track, index);
      Step step(*this, "/patternProperties");
      step.KeywordToken(pp.escaped);
      step.Key(member.key);
      if (!Run(pp.node, member.value, "patternProperties")) {
        ok = false;
        if (!out_) return false;
      }
    }
    // additionalProperties applies only to members neither declared nor matched by a pattern. A
    // declared one goes on even if a pattern matched, as both schemas must hold.
    if (!declared && (patterned || n.additional < 0)) continue;
    Mark(track, index);
    Step step(*this, declared ? "/properties" : "/additionalProperties");
    if (declared) step.KeywordToken(it->name);
    step.Key(member.key);
    if (!Run(declared ? it->node : n.additional, member.value,
             declared ? "properties" : "additionalProperties")) {
      ok = false;
      if (!out_) return false;
    }
  }
  return true;
}

bool Validator::Applicators(const Node& n, const json::Value& v, bool& ok, Marks* track) {
  if (n.if_node >= 0) {
    Marks seen;
    // The condition is tried quietly since its failure selects else and is not an error. What it
    // evaluated counts only when it holds.
    bool holds = Quietly(n.if_node, v, track ? &seen : nullptr);
    if (holds && track) Merge(*track, seen);
    int next = holds ? n.then_node : n.else_node;
    if (next >= 0) {
      Step step(*this, holds ? "/then" : "/else");
      if (!Run(next, v, holds ? "then" : "else", track)) {
        ok = false;
        if (!out_) return false;
      }
    }
  }
  for (size_t i = 0; i < n.all_of.size(); ++i) {
    Step step(*this, "/allOf");
    step.KeywordIndex(i);
    if (!Run(n.all_of[i], v, "allOf", track)) {
      ok = false;
      if (!out_) return false;
    }
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (int b : n.any_of) {
      // Every alternative that holds contributes what it evaluated, so none may be skipped then.
      Marks seen;
      if (!Quietly(b, v, track ? &seen : nullptr)) continue;
      any = true;
      if (!track) break;
      Merge(*track, seen);
    }
    if (!any &&
        Failed(ok, "anyOf", [] { return std::string("matches none of the alternatives"); })) {
      return false;
    }
  }
  if (!n.one_of.empty() && !OneOf(n, v, ok, track)) return false;
  // No marks are requested: not passes only when its schema fails, and a failed schema has
  // evaluated nothing.
  if (n.not_node >= 0 && Quietly(n.not_node, v) &&
      Failed(ok, "not", [] { return std::string("must not match the schema under not"); })) {
    return false;
  }
  return true;
}

bool Validator::OneOf(const Node& n, const json::Value& v, bool& ok, Marks* track) {
  size_t valid = 0;
  Marks chosen;
  for (int b : n.one_of) {
    Marks seen;
    if (!Quietly(b, v, track ? &seen : nullptr)) continue;
    // A second match already decides failure, so the rest are not tried. chosen then belongs to
    // the first match, but it is read only when valid is exactly 1.
    if (++valid > 1) break;
    chosen = std::move(seen);
  }
  if (valid == 1) {
    if (track) Merge(*track, chosen);
    return true;
  }
  if (valid > 1) {
    return !Failed(ok, "oneOf",
                   [] { return std::string("matches more than one of the alternatives"); });
  }
  if (!out_) {
    ok = false;
    return false;
  }
  bool reported = false;
  if (v.is_object()) {
    // Reports the errors of the alternative the instance seems to mean. With alternatives that pin
    // kind to "a" and "b", an object with kind "b" is run again against the second, and its own
    // errors are listed in place of a bare "matches none". Several may be picked, and then each
    // reports.
    for (size_t i = 0; i < n.one_of.size(); ++i) {
      bool picked =
          std::any_of(n.one_of_discriminators[i].begin(), n.one_of_discriminators[i].end(),
                      [&](const internal::Discriminator& d) {
                        const json::Value* member = v.Find(d.name);
                        return member != nullptr && JsonEqual(*member, *d.value);
                      });
      if (!picked) continue;
      Step step(*this, "/oneOf");
      step.KeywordIndex(i);
      // The result is ignored because this alternative already failed quietly; the rerun is for
      // its errors.
      Run(n.one_of[i], v, "oneOf");
      reported = true;
    }
  }
  if (!reported) {
    Failed(ok, "oneOf", [] { return std::string("matches none of the alternatives"); });
  }
  // Needed when an alternative was rerun, as that path does not go through Failed with this ok.
  ok = false;
  return true;
}

bool Validator::Unevaluated(const Node& n, const json::Value& v, bool& ok, Marks& marks) {
  if (v.is_object() && n.unevaluated_properties >= 0) {
    for (size_t i = 0; i < v.members().size(); ++i) {
      if (marks[i]) continue;
      // Marked so that, if this schema holds, an enclosing one with its own unevaluated keyword
      // takes the member as handled.
      marks[i] = true;
      Step step(*this, "/unevaluatedProperties");
      step.Key(v.members()[i].key);
      if (!Run(n.unevaluated_properties, v.members()[i].value, "unevaluatedProperties")) {
        ok = false;
        if (!out_) return false;
      }
    }
  }
  if (v.is_array() && n.unevaluated_items >= 0) {
    for (size_t i = 0; i < v.elements().size(); ++i) {
      if (marks[i]) continue;
      marks[i] = true;
      Step step(*this, "/unevaluatedItems");
      step.Index(i);
      if (!Run(n.unevaluated_items, v.elements()[i], "unevaluatedItems")) {
        ok = false;
        if (!out_) return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<Schema> Compile(const json::Value& schema_document, CompileOptions options) {
  auto compiled = Compiler(schema_document, options).Run();
  if (!compiled) return Fail(compiled.error());
  return Schema(std::make_shared<const Compiled>(std::move(*compiled)));
}

std::vector<ValidationError> Schema::Validate(const json::Value& instance) const {
  // Most instances are valid: the walk that stops at the first failure and keeps no paths
  // answers them, and only an invalid one is walked again to say where and why.
  if (IsValid(instance)) return {};
  std::vector<ValidationError> errors;
  // Both walks go through the same Run, so this one meets the failure the first found and then
  // carries on.
  Validator(*compiled_, &errors).Run(compiled_->root, instance, "");
  // The walk records errors in the order it checks keywords; sorting groups them by place in the
  // instance. Paths compare as text, so "/10" comes before "/2".
  std::sort(errors.begin(), errors.end(), [](const ValidationError& a, const ValidationError& b) {
    if (a.instance_location != b.instance_location) {
      return a.instance_location < b.instance_location;
    }
    return a.keyword_location < b.keyword_location;
  });
  return errors;
}

bool Schema::IsValid(const json::Value& instance) const {
  return Validator(*compiled_, nullptr).Run(compiled_->root, instance, "");
}

}  // namespace base::jsonschema
