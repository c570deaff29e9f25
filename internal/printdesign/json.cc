/*
 * Converts a print spec between its JSON form and the structs, checking shape and types but not
 * whether ids, modes or styles are meaningful. Reading goes down from FromJson, one Decode
 * function per record: each names the members it knows on an ObjectDecoder and then calls Finish,
 * whose error is passed up. Writing mirrors this from ToJson, and the order of the Set calls is
 * the order of the members in the output. A new field therefore needs both sides: one that is
 * written but not named on the decoder would be refused when read back.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "internal/printdesign/design.h"

namespace printdesign {

namespace {

using base::Error;
using base::json::ObjectDecoder;
using base::json::Value;

// A null string reads as empty, as an absent one does.
Error DecodeText(const Value& v, const std::string& path, std::string& out) {
  // Leaves out untouched, so it has to be empty beforehand; callers here pass members of freshly
  // made records.
  if (v.is_null()) return {};
  return base::json::DecodeInto(v, path, out);
}

void OptionalText(ObjectDecoder& d, std::string_view name, std::string& out) {
  d.OptionalWith(
      name, [&out](const Value& v, const std::string& path) { return DecodeText(v, path, out); });
}

// Property names are checked by validation, not here; only string values are readable.
Error DecodeStyle(const Value& v, const std::string& path, SpecStyle& out) {
  if (!v.is_object()) {
    return Error("json: expected object at " + (path.empty() ? std::string("/") : path) + ", got " +
                 std::string(base::json::TypeName(v.type())));
  }
  // Filled aside and moved at the end, so an error part way leaves out as it was.
  SpecStyle style;
  for (const base::json::Member& member : v.members()) {
    std::string value;
    if (Error err = DecodeText(member.value, base::json::PointerAppend(path, member.key), value)) {
      return err;
    }
    // A null value still makes an entry, with empty text, so validation gets to see the property.
    // Should a key occur twice, the later value wins.
    style.insert_or_assign(std::string(member.key), std::move(value));
  }
  out = std::move(style);
  return {};
}

void OptionalStyle(ObjectDecoder& d, SpecStyle& out) {
  d.OptionalWith("style", [&out](const Value& v, const std::string& path) {
    return DecodeStyle(v, path, out);
  });
}

// An array whose null elements read as empty records.
template <typename T>
void OptionalList(ObjectDecoder& d, std::string_view name, std::vector<T>& out,
                  Error (*decode)(const Value&, const std::string&, T&)) {
  // A null element counts as an element: [null, {}] gives two records, so the positions of the
  // others do not shift.
  d.Optional<T>(name, out, [decode](const Value& v, const std::string& path, T& element) {
    return v.is_null() ? Error() : decode(v, path, element);
  });
}

// An object member whose absence or null leaves the record empty.
template <typename T>
void OptionalRecord(ObjectDecoder& d, std::string_view name, T& out,
                    Error (*decode)(const Value&, const std::string&, T&)) {
  d.OptionalWith(name, [&out, decode](const Value& v, const std::string& path) {
    return decode(v, path, out);
  });
}

// SpecElement and SpecLineColumn: an element id and its style.
template <typename T>
Error DecodeStyledElement(const Value& v, const std::string& path, T& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "elementId", out.element_id);
  OptionalStyle(d, out.style);
  return d.Finish();
}

// Block id and render mode are taken as any text. With {"blockId":"totals","colour":"red"} the
// first member is read and Finish returns an error for colour, which no call here names.
Error DecodePlacement(const Value& v, const std::string& path, SpecBlockPlacement& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "blockId", out.block_id);
  OptionalText(d, "render", out.render);
  OptionalList(d, "elements", out.elements, &DecodeStyledElement<SpecElement>);
  OptionalStyle(d, out.style);
  return d.Finish();
}

Error DecodeColumn(const Value& v, const std::string& path, SpecColumn& out) {
  ObjectDecoder d(v, path);
  OptionalList(d, "blocks", out.blocks, &DecodePlacement);
  OptionalStyle(d, out.style);
  return d.Finish();
}

Error DecodeSection(const Value& v, const std::string& path, SpecSection& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "title", out.title);
  OptionalList(d, "columns", out.columns, &DecodeColumn);
  return d.Finish();
}

Error DecodeLineTable(const Value& v, const std::string& path, SpecLineTable& out) {
  ObjectDecoder d(v, path);
  OptionalList(d, "columns", out.columns, &DecodeStyledElement<SpecLineColumn>);
  OptionalStyle(d, out.style);
  return d.Finish();
}

Error DecodePage(const Value& v, const std::string& path, SpecPage& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "marginMm", out.margin_mm);
  return d.Finish();
}

Error DecodeTypography(const Value& v, const std::string& path, SpecTypography& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "fontSize", out.font_size);
  OptionalText(d, "lineHeight", out.line_height);
  return d.Finish();
}

Error DecodeLayout(const Value& v, const std::string& path, SpecLayout& out) {
  ObjectDecoder d(v, path);
  OptionalText(d, "arrangement", out.arrangement);
  OptionalList(d, "sidebarBlocks", out.sidebar_blocks, &DecodeText);
  // OptionalStyle is tied to the member name style, so this one is named by hand. The inner v and
  // path are those of the member and hide the outer ones.
  d.OptionalWith("sidebarStyle", [&out](const Value& v, const std::string& path) {
    return DecodeStyle(v, path, out.sidebar_style);
  });
  return d.Finish();
}

Value StyleJson(const SpecStyle& style) {
  Value v = Value::Object();
  // The map iterates in ascending order of property, so border is written before border-top
  // however they were put in.
  for (const auto& [property, value] : style) v.Set(property, Value::String(value));
  return v;
}

// omit_empty is true for optional members. The others are written even when empty, so an unset
// arrangement appears as an empty string. Both forms read back as empty text.
void SetText(Value& object, std::string key, const std::string& text, bool omit_empty) {
  if (omit_empty && text.empty()) return;
  object.Set(std::move(key), Value::String(text));
}

void SetStyle(Value& object, std::string key, const SpecStyle& style) {
  if (!style.empty()) object.Set(std::move(key), StyleJson(style));
}

template <typename T, typename Fn>
Value ListJson(const std::vector<T>& items, Fn fn) {
  // An empty list is written as [], so callers that want the member left out test for that first.
  Value list = Value::Array();
  for (const T& item : items) list.Push(fn(item));
  return list;
}

template <typename T>
Value StyledElementJson(const T& element) {
  Value v = Value::Object();
  SetText(v, "elementId", element.element_id, false);
  SetStyle(v, "style", element.style);
  return v;
}

Value PlacementJson(const SpecBlockPlacement& placement) {
  Value v = Value::Object();
  SetText(v, "blockId", placement.block_id, false);
  SetText(v, "render", placement.render, false);
  // Left out when empty because an empty list stands for the block's default elements, and absence
  // reads back as the same empty list.
  if (!placement.elements.empty())
    v.Set("elements", ListJson(placement.elements, StyledElementJson<SpecElement>));
  SetStyle(v, "style", placement.style);
  return v;
}

Value ColumnJson(const SpecColumn& column) {
  Value v = Value::Object();
  v.Set("blocks", ListJson(column.blocks, PlacementJson));
  SetStyle(v, "style", column.style);
  return v;
}

Value SectionJson(const SpecSection& section) {
  Value v = Value::Object();
  SetText(v, "title", section.title, true);
  v.Set("columns", ListJson(section.columns, ColumnJson));
  return v;
}

}  // namespace

Error FromJson(const Value& v, const std::string& path, PrintSpec& out) {
  // A null document succeeds and gives an empty spec. out is assigned only after Finish reports no
  // error, so a failed read leaves the caller's spec unchanged.
  PrintSpec spec;
  if (!v.is_null()) {
    ObjectDecoder d(v, path);
    OptionalText(d, "specVersion", spec.spec_version);
    OptionalRecord(d, "page", spec.page, &DecodePage);
    OptionalRecord(d, "typography", spec.typography, &DecodeTypography);
    OptionalRecord(d, "layout", spec.layout, &DecodeLayout);
    OptionalList(d, "sections", spec.sections, &DecodeSection);
    OptionalRecord(d, "lineTable", spec.line_table, &DecodeLineTable);
    if (Error err = d.Finish()) return err;
  }
  out = std::move(spec);
  return {};
}

Value ToJson(const PrintSpec& spec) {
  Value v = Value::Object();
  SetText(v, "specVersion", spec.spec_version, false);
  Value page = Value::Object();
  SetText(page, "marginMm", spec.page.margin_mm, false);
  v.Set("page", std::move(page));
  // typography is set even with both texts empty, so MinimalSpec yields "typography":{}; only its
  // members are optional.
  Value typography = Value::Object();
  SetText(typography, "fontSize", spec.typography.font_size, true);
  SetText(typography, "lineHeight", spec.typography.line_height, true);
  v.Set("typography", std::move(typography));
  Value layout = Value::Object();
  SetText(layout, "arrangement", spec.layout.arrangement, false);
  if (!spec.layout.sidebar_blocks.empty()) {
    layout.Set("sidebarBlocks", ListJson(spec.layout.sidebar_blocks, Value::String));
  }
  SetStyle(layout, "sidebarStyle", spec.layout.sidebar_style);
  v.Set("layout", std::move(layout));
  v.Set("sections", ListJson(spec.sections, SectionJson));
  Value table = Value::Object();
  table.Set("columns", ListJson(spec.line_table.columns, StyledElementJson<SpecLineColumn>));
  SetStyle(table, "style", spec.line_table.style);
  v.Set("lineTable", std::move(table));
  return v;
}

}  // namespace printdesign
