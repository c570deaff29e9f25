// Catalogue price snapshots. A line priced from the catalogue must carry the catalogue's current
// price exactly as the catalogue writes it, unless it is carried over unchanged from the document
// it came from; a client that took a snapshot afresh names the line among the refresh ids.
//
// The lines that need the catalogue are looked up in one statement, not one each: a draft of a
// thousand lines refreshes a hundred of them at once. The first failure in document order is
// still the one answered.
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/rfc3339.h"
#include "internal/varnestras/document/document.h"
#include "internal/varnestras/draft/checks.h"
#include "internal/varnestras/draft/draft.h"

namespace varnestras::draft {
namespace {

using base::json::Value;

constexpr std::string_view kItemPrice = "ITEM_PRICE";

std::string Text(const Value* v) {
  return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string();
}

std::optional<std::string> OptionalText(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->string_value());
}

catalogNode ReadLine(const Value& node) {
  catalogNode line{.id = Text(node.Find("id")), .unit = Text(node.Find("unit"))};
  if (const Value* item = node.Find("item"); item != nullptr && item->is_object()) {
    line.item = {.itemId = OptionalText(item->Find("itemId")),
                 .code = OptionalText(item->Find("code")),
                 .name = OptionalText(item->Find("name"))};
  }
  const Value* s = node.Find("basePriceSnapshot");
  if (s == nullptr || !s->is_object()) return line;
  catalogPriceSnapshot& p = line.basePriceSnapshot;
  p.priceSource = Text(s->Find("priceSource"));
  p.itemPriceEntryId = Text(s->Find("itemPriceEntryId"));
  if (const Value* r = s->Find("sourceRevision"); r != nullptr && r->is_object()) {
    p.priceUpdatedAt = Text(r->Find("priceUpdatedAt"));
  }
  p.unit = Text(s->Find("unit"));
  p.originalTaxBasis = Text(s->Find("originalTaxBasis"));
  p.originalUnitPrice = Text(s->Find("originalUnitPrice"));
  p.normalizedNetUnitPrice = Text(s->Find("normalizedNetUnitPrice"));
  return line;
}

base::Error Walk(const Value& nodes, CatalogLines& out) {
  if (nodes.is_null()) return {};
  if (!nodes.is_array()) return base::Error("varnestra document nodes are not a list");
  for (const Value& node : nodes.elements()) {
    if (!node.is_object()) return base::Error("varnestra document node is not an object");
    const Value* type = node.Find("nodeType");
    if (type != nullptr && type->is_string() && type->string_value() == "GROUP") {
      const Value* children = node.Find("children");
      if (children == nullptr) continue;
      if (base::Error err = Walk(*children, out)) return err;
      continue;
    }
    out.push_back(ReadLine(node));
  }
  return {};
}

base::Error Mismatch(std::string_view line_id) {
  return NewError(kValidationError,
                  {{.Path = "/nodes/" + std::string(line_id) + "/basePriceSnapshot",
                    .Code = "CATALOG_PRICE_SNAPSHOT_MISMATCH",
                    .Message = "The item price snapshot does not match the catalog."}});
}

struct CatalogRow {
  std::string item_id{};
  std::string code{};
  std::string unit{};
  std::string original_tax_basis{};
  std::string original_price;  // numeric(19, 4) as text: always four decimals
  std::string normalized_net_price{};
  base::Time price_updated_at{};
};

bool Matches(const catalogNode& line, const CatalogRow& row) {
  const catalogPriceSnapshot& s = line.basePriceSnapshot;
  base::Result<base::Time> updated = base::timeutil::ParseRfc3339(s.priceUpdatedAt);
  return updated && row.item_id == line.item.itemId && line.item.code == row.code &&
         row.unit == line.unit && row.unit == s.unit &&
         s.originalTaxBasis == row.original_tax_basis &&
         s.originalUnitPrice == row.original_price &&
         s.normalizedNetUnitPrice == row.normalized_net_price && *updated == row.price_updated_at;
}

// validateCatalogLine of each line, in order, with one read of the catalogue for all of them:
// the first line that does not match the live, quotable item and active price entry it names.
base::Error validateCatalogLines(const base::Context& ctx, base::pg::Tx& tx,
                                 const std::vector<const catalogNode*>& lines) {
  if (lines.empty()) return {};
  // Ids that are no uuids can match nothing; they stay out of the statement, which casts.
  std::vector<std::optional<std::string>> item_ids, entry_ids;
  std::vector<std::size_t> asked;  // the line of each statement element
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const catalogNode& line = *lines[i];
    if (!line.item.itemId) continue;
    base::Result<base::uuid::Uuid> item = base::uuid::Parse(*line.item.itemId);
    base::Result<base::uuid::Uuid> entry =
        base::uuid::Parse(line.basePriceSnapshot.itemPriceEntryId);
    if (!item || !entry) continue;
    item_ids.emplace_back(item->ToString());
    entry_ids.emplace_back(entry->ToString());
    asked.push_back(i);
  }
  std::map<std::size_t, CatalogRow> found;
  if (!asked.empty()) {
    base::Result<base::pg::Rows> rows = tx.Query(
        ctx,
        "SELECT x.n, i.id::text, i.code, e.unit, e.original_tax_basis, e.original_price::text, "
        "e.normalized_net_price::text, e.price_updated_at "
        "FROM unnest($1::uuid[], $2::uuid[]) WITH ORDINALITY AS x (item_id, entry_id, n) "
        "JOIN items i ON i.id = x.item_id AND i.can_quote AND i.is_active AND i.deleted_at IS NULL "
        "JOIN item_price_entries e ON e.id = x.entry_id AND e.item_id = i.id AND e.is_active "
        "AND e.deleted_at IS NULL",
        base::pg::Param::Array(item_ids), base::pg::Param::Array(entry_ids));
    if (!rows) return NewError(kInternalError, {}, base::Wrap(rows.error(), "read catalog prices"));
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner s(row);
      const auto n = s.Get<std::int64_t>();
      CatalogRow r{.item_id = s.Get<std::string>(),
                   .code = s.Get<std::string>(),
                   .unit = s.Get<std::string>(),
                   .original_tax_basis = s.Get<std::string>(),
                   .original_price = s.Get<std::string>(),
                   .normalized_net_price = s.Get<std::string>(),
                   .price_updated_at = s.Time()};
      if (base::Error err = s.Finish("catalog price")) return NewError(kInternalError, {}, err);
      found.emplace(asked[static_cast<std::size_t>(n - 1)], std::move(r));
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto row = found.find(i);
    if (row == found.end() || !Matches(*lines[i], row->second)) return Mismatch(lines[i]->id);
  }
  return {};
}

enum class Verdict { kPass, kCatalogue, kMismatch };

// One line of an autosave against the line of the same id before it (old, or none).
Verdict Judge(const catalogNode* old, const catalogNode& line,
              const std::set<std::string_view>& refresh) {
  const catalogPriceSnapshot& s = line.basePriceSnapshot;
  // A line never changes its price source; another source needs a new line id.
  if (old != nullptr && old->basePriceSnapshot.priceSource != s.priceSource) {
    return Verdict::kMismatch;
  }
  if (s.priceSource != kItemPrice) return Verdict::kPass;
  if (old == nullptr) return Verdict::kCatalogue;
  if (old->item != line.item || old->unit != line.unit) return Verdict::kMismatch;
  if (old->basePriceSnapshot == s) return Verdict::kPass;
  return refresh.contains(line.id) ? Verdict::kCatalogue : Verdict::kMismatch;
}

base::Error LinesError(const base::Error& err) { return NewError(kInternalError, {}, err); }

base::Result<Value> ParseAll(std::string_view text) {
  return base::json::Parse(text, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                  .max_depth = base::json::kMaxDepthLimit});
}

}  // namespace

base::Result<CatalogLines> catalogLines(std::string_view document) {
  base::Result<Value> root = ParseAll(document);
  if (!root)
    return base::Fail(LinesError(base::Wrap(root.error(), "decode varnestra document lines")));
  if (!root->is_object()) {
    return base::Fail(LinesError(base::Error("decode varnestra document lines: not an object")));
  }
  CatalogLines lines;
  // Read through a const view: the mutable Find would first copy the whole parsed tree out of
  // the parser's arena.
  const Value& doc = *root;
  if (const Value* nodes = doc.Find("nodes")) {
    if (base::Error err = Walk(*nodes, lines)) {
      return base::Fail(LinesError(base::Wrap(err, "decode varnestra document lines")));
    }
  }
  return lines;
}

base::Error validateNewCatalogReferences(const base::Context& ctx, base::pg::Tx& tx,
                                         std::string_view document) {
  base::Result<CatalogLines> lines = catalogLines(document);
  if (!lines) return lines.error();
  std::vector<const catalogNode*> priced;
  for (const catalogNode& line : *lines) {
    if (line.basePriceSnapshot.priceSource == kItemPrice) priced.push_back(&line);
  }
  return validateCatalogLines(ctx, tx, priced);
}

base::Error validateCreateCatalogReferences(const base::Context& ctx, base::pg::Tx& tx,
                                            std::string_view document,
                                            const std::optional<base::uuid::Uuid>& historical) {
  if (!historical) return validateNewCatalogReferences(ctx, tx, document);
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT v.document::text FROM quote_versions v "
      "JOIN quote_cases c ON c.id = v.quote_case_id "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
      "WHERE v.id = $1 AND c.deleted_at IS NULL AND s.deleted_at IS NULL AND s.voided_at IS NULL",
      base::pg::Param::Uuid(historical->ToString()));
  if (!row && base::Is(row.error(), base::pg::kNoRows)) return Mismatch("");
  if (!row) return NewError(kInternalError, {}, base::Wrap(row.error(), "read price source"));
  base::Result<std::string> text = row->Get<std::string>(0);
  if (!text) return NewError(kInternalError, {}, text.error());
  base::Result<CatalogLines> previous = catalogLines(*text);
  if (!previous) return previous.error();
  base::Result<CatalogLines> next = catalogLines(document);
  if (!next) return next.error();
  return validateCatalogUpdate(ctx, tx, *previous, *next, {});
}

base::Error validateCatalogUpdate(const base::Context& ctx, base::pg::Tx& tx,
                                  const CatalogLines& previous, const CatalogLines& next,
                                  const std::vector<std::string>& refresh_ids) {
  std::map<std::string_view, const catalogNode*> by_id;
  for (const catalogNode& line : previous) by_id[line.id] = &line;  // a later twin wins
  const std::set<std::string_view> refresh(refresh_ids.begin(), refresh_ids.end());

  // Lines for the catalogue wait in pending until a line fails on its own or the walk ends, so
  // that an earlier catalogue mismatch still comes first.
  std::vector<const catalogNode*> pending;
  for (const catalogNode& line : next) {
    auto found = by_id.find(line.id);
    switch (Judge(found == by_id.end() ? nullptr : found->second, line, refresh)) {
      case Verdict::kPass:
        continue;
      case Verdict::kCatalogue:
        pending.push_back(&line);
        continue;
      case Verdict::kMismatch:
        if (base::Error err = validateCatalogLines(ctx, tx, pending)) return err;
        return Mismatch(line.id);
    }
  }
  return validateCatalogLines(ctx, tx, pending);
}

}  // namespace varnestras::draft
