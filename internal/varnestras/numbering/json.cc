/*
 * Converts numbering rules, levels, trees and numbers to and from JSON values. ToJson sets members
 * one after another and recurses through a list helper for levels and child nodes; FromJson
 * mirrors it, passing an element decoder for each list. Both list templates choose at compile time
 * between plain strings and types with their own overload. What a text means, such as whether a
 * mode is known, is not checked here.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "internal/varnestras/numbering/numbering.h"

namespace varnestras::numbering {

namespace {

using base::json::ObjectDecoder;
using base::json::Value;

// Leaving out an empty text loses nothing, because OptionalText reads a missing member back as
// empty.
void SetIfNotEmpty(Value& object, std::string key, const std::string& text) {
  if (!text.empty()) object.Set(std::move(key), Value::String(text));
}

// For nodes this recurses: ToJson of a node comes back here with its children, and a leaf's empty
// list ends it.
template <typename T>
void SetListIfNotEmpty(Value& object, std::string key, const std::vector<T>& items) {
  if (items.empty()) return;
  Value list = Value::Array();
  for (const T& item : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      list.Push(Value::String(item));
    } else {
      list.Push(ToJson(item));
    }
  }
  object.Set(std::move(key), std::move(list));
}

// An optional string member: missing or null leaves out empty.
void OptionalText(ObjectDecoder& d, std::string_view name, std::string& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& path) {
    return base::json::DecodeInto(v, path, out);
  });
}

// The path is handed on to the element's decoder, so an error deep inside can name its place, such
// as /levels/0/tokens/0.
template <typename T>
base::json::ElementFn<T> Element() {
  return [](const Value& v, const std::string& path, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      return base::json::DecodeInto(v, path, out);
    } else {
      return FromJson(v, path, out);
    }
  };
}

}  // namespace

Value ToJson(const Level& level) {
  Value v = Value::Object();
  v.Set("style", Value::String(level.Style));
  SetIfNotEmpty(v, "prefix", level.Prefix);
  SetIfNotEmpty(v, "suffix", level.Suffix);
  // Written even when empty, because FromJson requires it; leaving it out would make the level
  // unreadable.
  v.Set("separator", Value::String(level.Separator));
  SetListIfNotEmpty(v, "tokens", level.Tokens);
  return v;
}

Value ToJson(const Rule& rule) {
  Value v = Value::Object();
  v.Set("mode", Value::String(rule.Mode));
  SetListIfNotEmpty(v, "levels", rule.Levels);
  SetIfNotEmpty(v, "separator", rule.Separator);
  return v;
}

Value ToJson(const Node& node) {
  Value v = Value::Object();
  v.Set("id", Value::String(node.ID));
  SetIfNotEmpty(v, "sourceFragment", node.SourceFragment);
  SetListIfNotEmpty(v, "children", node.Children);
  return v;
}

Value ToJson(const Number& number) {
  Value v = Value::Object();
  v.Set("id", Value::String(number.ID));
  v.Set("depth", Value::Number(number.Depth));
  v.Set("fragment", Value::String(number.Fragment));
  v.Set("full", Value::String(number.Full));
  return v;
}

base::Error FromJson(const Value& v, const std::string& path, Level& out) {
  // Decoding fills a local, so a failure leaves the caller's object as it was. The other overloads
  // do the same.
  Level level;
  ObjectDecoder d(v, path);
  d.Required("style", level.Style);
  OptionalText(d, "prefix", level.Prefix);
  OptionalText(d, "suffix", level.Suffix);
  d.Required("separator", level.Separator);
  d.Optional("tokens", level.Tokens, Element<std::string>());
  // Errors from the member calls above surface here, so this check has to come after them and
  // before the result is handed over.
  if (base::Error err = d.Finish()) return err;
  out = std::move(level);
  return {};
}

base::Error FromJson(const Value& v, const std::string& path, Rule& out) {
  Rule rule;
  ObjectDecoder d(v, path);
  d.Required("mode", rule.Mode);
  // A rule without levels decodes to an empty list, and Derive then refuses it in generated mode
  // as soon as the tree has a node.
  d.Optional("levels", rule.Levels, Element<Level>());
  OptionalText(d, "separator", rule.Separator);
  if (base::Error err = d.Finish()) return err;
  out = std::move(rule);
  return {};
}

base::Error FromJson(const Value& v, const std::string& path, Node& out) {
  Node node;
  ObjectDecoder d(v, path);
  d.Required("id", node.ID);
  OptionalText(d, "sourceFragment", node.SourceFragment);
  d.Optional("children", node.Children, Element<Node>());
  if (base::Error err = d.Finish()) return err;
  out = std::move(node);
  return {};
}

base::Error FromJson(const Value& v, const std::string& path, Number& out) {
  Number number;
  // Depth is read as a fixed-width integer and copied to the int field once decoding has
  // succeeded.
  std::int32_t depth = 0;
  ObjectDecoder d(v, path);
  d.Required("id", number.ID);
  d.Required("depth", depth);
  d.Required("fragment", number.Fragment);
  d.Required("full", number.Full);
  if (base::Error err = d.Finish()) return err;
  number.Depth = depth;
  out = std::move(number);
  return {};
}

}  // namespace varnestras::numbering
