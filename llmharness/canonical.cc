/*
 * Builds JSON values from the module's records and writes them as compact bytes, which
 * canonicalJSONHash turns into "sha256:" plus a hex digest. The functions for known records set
 * their members in a fixed order and pass free-form constraints through sortedCopy. Writing itself
 * keeps whatever member order it finds, so sorting has to come first where the order of keys must
 * not matter. A change to member order, to when a member is left out, or to the form of numbers
 * and escapes changes the hashes.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "base/crypto/sha2.h"
#include "base/json/writer.h"
#include "llmharness/internal.h"

namespace llmharness {

namespace {

using base::json::Type;
using base::json::Value;

// The escapes are part of the stored hashes: \b and \f have their short forms, the HTML
// characters and the two line separators are escaped, and every invalid byte is written as
// \ufffd.
void AppendString(std::string& out, std::string_view s) {
  base::json::AppendQuotedShortEscapes(out, s);
}

// Shortest text that reads back as d: plain inside [1e-6, 1e21), else exponent form with a
// signed exponent without leading zeros ("1e-7", "1e+21"), as the hashes were first made.
base::Error AppendDouble(std::string& out, double d) {
  // JSON has no form for NaN or infinity, so they are an error and not text.
  if (!std::isfinite(d)) return base::Error("llmharness: number cannot be encoded");
  // Room for either form: -0.0000012345678901234567, fixed with 17 significant digits, takes 25
  // characters, and the largest whole numbers below 1e21 take 21 digits and a sign.
  char buf[64];
  const double a = std::fabs(d);
  // Zero is excluded because it is also below 1e-6: in exponent form it would come out as "0e+0"
  // and not "0".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return base::Error("llmharness: number cannot be encoded");
  std::string_view text(buf, end - buf);
  if (!exponent) {
    out.append(text);
    return {};
  }
  // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07": "1e-" is copied as
  // it is and "07" is cut to "7" below. The loop stops at the last digit, so the exponent is never
  // empty.
  const std::size_t e = text.find('e');
  out.append(text.substr(0, e + 2));  // mantissa, "e" and the sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
  return {};
}

// Appends v depth first, without spaces and without sorting. After an error out still holds the
// part written so far, so a caller must drop it, as canonicalJSON does.
base::Error Append(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return {};
    case Type::kBool:
      out += v.bool_value() ? "true" : "false";
      return {};
    case Type::kNumber: {
      // Free-form numbers are doubles in the hashes: integers beyond 2^53 lose digits, and
      // the stored hashes depend on exactly that.
      base::Result<double> d = v.ToDouble();
      if (!d) return base::Error("llmharness: number cannot be encoded");
      return AppendDouble(out, *d);
    }
    case Type::kString:
      AppendString(out, v.string_value());
      return {};
    case Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.elements()) {
        if (!first) out.push_back(',');
        first = false;
        if (base::Error err = Append(out, e)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const base::json::Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.key.view());
        out.push_back(':');
        if (base::Error err = Append(out, m.value)) return err;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// The encoded size without escapes, numbers counted long: reserved up front, a 64 KiB input is
// written without the copies of a growing string.
std::size_t CanonicalSizeHint(const Value& v) {
  // Only a guess for reserve: text that needs escapes may grow past it and costs a reallocation,
  // not a wrong result. 5 is the length of "false".
  switch (v.type()) {
    case Type::kNull:
    case Type::kBool:
      return 5;
    case Type::kNumber:
      // The length of a long exponent form such as -1.7976931348623157e+308.
      return 24;
    case Type::kString:
      return v.string_value().size() + 2;
    case Type::kArray: {
      // Two brackets and one comma per element, which is one more than is written when the array
      // is not empty.
      std::size_t n = 2 + v.elements().size();
      for (const Value& e : v.elements()) n += CanonicalSizeHint(e);
      return n;
    }
    case Type::kObject: {
      std::size_t n = 2;
      for (const base::json::Member& m : v.members()) {
        // The 4 is two quotes around the key, a colon and a comma.
        n += m.key.view().size() + 4 + CanonicalSizeHint(m.value);
      }
      return n;
    }
  }
  return 0;
}

// An absent list becomes null and an empty one [], so the two hash differently wherever this is
// written unconditionally, as in intentValue.
Value Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Value::Null();
  Value out = Value::Array();
  for (const std::string& s : *list) out.Push(Value::String(s));
  return out;
}

Value Messages(const std::vector<NormalizedMessage>& messages) {
  Value out = Value::Array();
  for (const NormalizedMessage& m : messages) {
    out.Push(Value::Object()
                 .Set("role", Value::String(m.role))
                 .Set("content", Value::String(m.content)));
  }
  return out;
}

// Sorts at every depth, so that the order in which the keys of a free-form value arrived does not
// reach the hash.
Value Free(const Value& v) { return v.is_null() ? Value::Null() : sortedCopy(v); }

}  // namespace

base::Result<std::string> canonicalJSON(const Value& v) {
  std::string out;
  out.reserve(CanonicalSizeHint(v));
  if (base::Error err = Append(out, v)) return base::Fail(err);
  return out;
}

base::Result<std::string> CanonicalJSON(const Value& v) { return canonicalJSON(sortedCopy(v)); }

// Hashes v in the member order it has; free-form parts must already have gone through sortedCopy.
base::Result<std::string> canonicalJSONHash(const Value& v) {
  base::Result<std::string> bytes = canonicalJSON(v);
  if (!bytes) return base::Fail(bytes.error());
  return "sha256:" + base::crypto::Sha256Hex(*bytes);
}

// Objects are rebuilt with their keys in byte order, so "B" (0x42) comes before "a" (0x61); arrays
// keep their order, since it carries meaning, but their elements are sorted inside.
Value sortedCopy(const Value& v) {
  if (v.is_array()) {
    Value out = Value::Array();
    out.elements().reserve(v.elements().size());
    for (const Value& e : v.elements()) out.elements().push_back(sortedCopy(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const base::json::Member*> members;
  for (const base::json::Member& m : v.members()) members.push_back(&m);
  // Sorting pointers avoids moving whole subtrees, and the stable sort keeps members with equal
  // keys in their first order, so the result is the same each time.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->key.view() < b->key.view(); });
  Value out = Value::Object();
  out.members().reserve(members.size());
  for (const base::json::Member* m : members) {
    out.members().push_back(base::json::Member{m->key, sortedCopy(m->value)});
  }
  return out;
}

Value conversationValue(const NormalizedConversation& c) {
  return Value::Object()
      .Set("contractVersion", Value::String(c.contract_version))
      .Set("messages", Messages(c.messages));
}

// Every member is written here, with null for absent terms; candidateValue leaves empty ones out,
// so the two are not interchangeable for hashing.
Value intentValue(const QueryIntent& i) {
  return Value::Object()
      .Set("contractVersion", Value::String(i.contract_version))
      .Set("taskType", Value::String(i.task_type))
      .Set("locale", Value::String(i.locale))
      .Set("conversationHash", Value::String(i.conversation_hash))
      .Set("need", Value::String(i.need))
      .Set("explicitTerms", Strings(i.explicit_terms))
      .Set("constraints", Free(i.constraints));
}

Value candidateValue(const QueryIntentCandidate& c) {
  Value out = Value::Object()
                  .Set("contractVersion", Value::String(c.contract_version))
                  .Set("taskType", Value::String(c.task_type))
                  .Set("locale", Value::String(c.locale))
                  .Set("conversationHash", Value::String(c.conversation_hash))
                  .Set("need", Value::String(c.need));
  // Absent and empty terms give the same bytes here, as do constraints that are null, {} or not an
  // object.
  if (c.explicit_terms && !c.explicit_terms->empty()) {
    out.Set("explicitTerms", Strings(c.explicit_terms));
  }
  if (c.constraints.is_object() && !c.constraints.members().empty()) {
    out.Set("constraints", Free(c.constraints));
  }
  return out;
}

Value continuityValue(const ContinuityInput& in) {
  Value out = Value::Object()
                  .Set("contractVersion", Value::String(in.contract_version))
                  .Set("localInquiryId", Value::String(in.local_inquiry_id))
                  .Set("taskType", Value::String(in.task_type))
                  .Set("locale", Value::String(in.locale))
                  .Set("sourceConversationHash", Value::String(in.source_conversation_hash));
  // Without a previous intent the member is missing, not null. When present it stands before
  // newMessages, and that place is part of the hashed bytes.
  if (in.previous_query_intent) {
    out.Set("previousQueryIntent", intentValue(*in.previous_query_intent));
  }
  out.Set("newMessages", Messages(in.new_messages));
  return out;
}

base::json::Value QueryIntentJSON(const QueryIntent& intent) { return intentValue(intent); }
base::json::Value ContinuityInputJSON(const ContinuityInput& input) {
  return continuityValue(input);
}

}  // namespace llmharness
