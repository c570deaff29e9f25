/*
 * Keeps one company's print settings in PostgreSQL: the default template, the letterhead profile
 * with its logo and stamp, a library of PNG assets, and templates rendered from a spec. Writes
 * check their input before they store it, and a profile is also held against company_binding,
 * whose name and tax id win over saved ones. Image checks go through shared decode slots, so they
 * may wait and may end with the request's context. The asset list is read on its own connection
 * lane by a second thread, which feeds the caller through a small bounded queue. Template creation
 * runs inside an idempotency wrapper, so a repeated request gets its first answer again.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/image/image.h"
#include "base/image/inspect.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/idempotency/idempotency.h"
#include "internal/printdesign/render.h"
#include "internal/printlayout/printlayout.h"

namespace printlayout {
namespace {

using base::pg::Param;
using base::uuid::Uuid;

// 2 MiB (2 × 1,048,576), applied to the logo and the stamp separately. The bound is inclusive:
// 2,097,152 bytes pass and 2,097,153 are refused.
constexpr std::size_t kMaxCompanyImageBytes = 2'097'152;
// The length of the PNG signature. PutImageAsset relies on it: its signature comparison reads
// eight bytes and may do so only once this minimum has been tested.
constexpr std::size_t kMinImageBytes = 8;
constexpr std::size_t kMaxAssetBytes = 10'485'760;
// Counted in UTF-8 bytes after trimming, not in characters: 33 CJK characters of three bytes make
// 99 and fit, 34 make 102 and do not.
constexpr std::size_t kMaxAssetNameBytes = 100;
// Both limits hold at once. An image of 7,000 × 7,000 stays within the side limit, but its
// 49,000,000 pixels are over the second one.
constexpr base::image::Limits kImageLimits{.max_side = 10'000, .max_pixels = 40'000'000};
// Both ends are allowed, in millimetres. A width of 0 lies outside the range, which lets 0 stand
// for "no stamp" in a profile.
constexpr double kMinStampWidthMM = 1;
constexpr double kMaxStampWidthMM = 500;

// Has to stay one of kPalettes: PutCompanyProfile fills it in for an empty palette before it tests
// the name against that list.
constexpr std::string_view kDefaultPalette = "INDIGO";
// Matched exactly, letter case included. Dropping a name leaves saved profiles readable, since
// ScanProfile does not test it, but saving such a profile again would be refused.
constexpr std::string_view kPalettes[] = {
    "CORAL", "RED",    "ORANGE", "AMBER",   "OLIVE", "GREEN", "EMERALD",  "TEAL",  "CYAN",
    "BLUE",  "INDIGO", "PURPLE", "MAGENTA", "ROSE",  "BROWN", "CHARCOAL", "SLATE", "WARM_GRAY",
};

constexpr std::string_view kPngMime = "image/png";
constexpr std::string_view kJpegMime = "image/jpeg";

constexpr std::string_view kTemplateEndpoint = "/api/v1/print-spec-templates";
constexpr std::string_view kVersionResource = "WEB_PRINT_TEMPLATE_VERSION";

// The asset list walks a cursor: a 2 MiB image is about 4 MiB as bytea text, so a few rows at a
// time keep the list's memory small however long it is.
constexpr int kAssetBatchRows = 2;
// Bounds the decoded images alive at once: two queued, one held by a Push that waits for room and
// one with the caller make four, beside the batch just fetched.
constexpr std::size_t kAssetsAhead = 2;

// A key that returns with a different request hash answers ErrIdempotencyReuse. A repeat of the
// same request gets the stored answer, which CreateSpecTemplate turns back into a result through
// ReplayedResult.
const idempotency::Policy kTemplatePolicy{
    .key_reused = ErrIdempotencyReuse,
    .pending = ErrConflict,
    .replays_answer = true,
};

// Passes whole microseconds, the resolution of timestamptz, so a time read back from a row can be
// coarser than the clock reading that was written.
Param At(base::Time t) { return Param::Timestamptz(t.UnixMicros()); }
// An empty text is stored as NULL, and the COALESCE calls in kProfileColumns turn it back into an
// empty one. Callers therefore cannot tell "absent" from "empty".
Param TextOrNull(const std::string& text) { return text.empty() ? Param() : Param(text); }
Param BytesOrNull(const Bytes& bytes) { return bytes.empty() ? Param() : Param::Bytea(bytes); }

// Trims Unicode white space, so a name made of an ideographic space counts as blank. The result is
// a copy, which allows assigning it back to the string it was cut from.
std::string Trimmed(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

// The bound company's name and tax id (empty for no binding or no tax id).
struct CompanyConnection {
  std::string name;
  std::string tax_id;
};

// No binding and a binding without a tax id both show up as empty fields rather than errors, so
// callers test each field for emptiness and need no separate "bound" flag.
base::Result<CompanyConnection> companyConnection(const base::Context& ctx, base::pg::Pool& pool) {
  base::Result<base::pg::Rows> rows = pool.Query(
      ctx, "SELECT organization_name, COALESCE(tax_id, '') FROM company_binding WHERE singleton");
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return CompanyConnection{};
  base::pg::RowScanner r((*rows)[0]);
  // Members in a braced initializer are evaluated from left to right, so the two Get calls take
  // the columns in the order of the SELECT. Reordering either side alone would swap name and tax
  // id.
  CompanyConnection c{.name = r.Get<std::string>(), .tax_id = r.Get<std::string>()};
  // The Get calls hand back plain values. This is the point where the code learns that a column
  // could not be read, so nothing may use the struct before it.
  if (base::Error err = r.Finish("company binding")) return base::Fail(err);
  return c;
}

// Each field is replaced on its own, and an empty one leaves both value and flag as they were. The
// flags are never cleared here, so callers pass a profile whose flags still have their defaults.
void ApplyCompanyConnection(const CompanyConnection& c, CompanyProfile& p) {
  if (!c.name.empty()) {
    p.LegalName = c.name;
    p.LegalNameFromCompanyConnection = true;
  }
  if (!c.tax_id.empty()) {
    p.TaxID = c.tax_id;
    p.TaxIDFromCompanyConnection = true;
  }
}

// Takes exactly eight ASCII digits. Full-width digits fail already on the length, because eight of
// them are 24 bytes in UTF-8.
bool IsTaxID(std::string_view text) {
  return text.size() == 8 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool IsPalette(std::string_view name) {
  return std::ranges::find(kPalettes, name) != std::end(kPalettes);
}

// The profile's columns in the order ScanProfile reads them.
constexpr std::string_view kProfileColumns =
    "legal_name, tax_id, COALESCE(address, ''), COALESCE(phone, ''), COALESCE(email, ''), "
    "ui_palette, COALESCE(logo_mime_type, ''), COALESCE(logo_data, ''::bytea), "
    "COALESCE(invoice_stamp_data, ''::bytea), COALESCE(invoice_stamp_width_mm, 0), updated_at";

// Leaves the pixel sizes and the two binding flags at their defaults. They are not columns: the
// sizes come from inspecting the images and the flags from ApplyCompanyConnection.
base::Result<CompanyProfile> ScanProfile(const base::pg::Row& row) {
  base::pg::RowScanner r(row);
  CompanyProfile p;
  p.LegalName = r.Get<std::string>();
  p.TaxID = r.Get<std::string>();
  p.Address = r.Get<std::string>();
  p.Phone = r.Get<std::string>();
  p.Email = r.Get<std::string>();
  p.UIPalette = r.Get<std::string>();
  p.LogoMimeType = r.Get<std::string>();
  p.LogoData = r.Get<Bytes>();
  p.InvoiceStampData = r.Get<Bytes>();
  // NULL arrives as 0, which means no stamp. It cannot be confused with a saved width, since those
  // start at 1.
  p.InvoiceStampWidthMM = r.Get<double>();
  p.UpdatedAt = r.Time();
  if (base::Error err = r.Finish("company print profile")) return base::Fail(err);
  return p;
}

// Shared by the cursor in ReadAssets and the read-back in PutImageAsset. The order has to match
// the reads in ScanAsset, which go by position and not by column name.
constexpr std::string_view kAssetColumns =
    "id::text, name, mime_type, image_data, pixel_width, pixel_height, created_at";

base::Result<ImageAsset> ScanAsset(const base::pg::Row& row) {
  base::pg::RowScanner r(row);
  ImageAsset a;
  a.ID = r.Id();
  a.Name = r.Get<std::string>();
  a.MIMEType = r.Get<std::string>();
  a.Data = r.Get<Bytes>();
  a.PixelWidth = r.Get<std::int32_t>();
  a.PixelHeight = r.Get<std::int32_t>();
  a.CreatedAt = r.Time();
  if (base::Error err = r.Finish("print image asset")) return base::Fail(err);
  return a;
}

// This document is stored with the idempotency record and read back by ReplayedResult. Renaming a
// field here without accepting the old name there would make earlier answers unreadable.
base::json::Value MutationDocument(const MutationResult& m) {
  base::json::Value data = base::json::Value::Object();
  data.Set("templateId", base::json::Value::String(m.TemplateID.ToString()));
  data.Set("versionId", base::json::Value::String(m.VersionID.ToString()));
  data.Set("versionNo", base::json::Value::Number(m.VersionNo));
  base::json::Value doc = base::json::Value::Object();
  doc.Set("data", std::move(data));
  return doc;
}

// Writes out only after the text has parsed, and adds the field's path to a parse error so that
// the message tells which id was bad.
base::Error DecodeUuidText(const base::json::Value& v, const std::string& path, Uuid& out) {
  std::string text;
  if (base::Error err = base::json::DecodeInto(v, path, text)) return err;
  base::Result<Uuid> id = base::uuid::Parse(text);
  if (!id) return base::Wrap(id.error(), path);
  out = *id;
  return {};
}

// The stored answer of a completed creation: {"data": {"templateId", "versionId", "versionNo"}}.
base::Result<MutationResult> ReplayedResult(const base::json::Value& document) {
  MutationResult m;
  base::json::ObjectDecoder outer(document, "");
  outer.RequiredWith("data", [&m](const base::json::Value& v, const std::string& path) {
    base::json::ObjectDecoder d(v, path);
    d.RequiredWith("templateId", [&m](const base::json::Value& id, const std::string& p) {
      return DecodeUuidText(id, p, m.TemplateID);
    });
    d.RequiredWith("versionId", [&m](const base::json::Value& id, const std::string& p) {
      return DecodeUuidText(id, p, m.VersionID);
    });
    d.Required("versionNo", m.VersionNo);
    // The inner decoder's verdict becomes the result of the "data" field, so a missing or
    // malformed id inside it fails the outer Finish as well.
    return d.Finish();
  });
  // A stored answer that cannot be read is reported as an error. Creating the template anew
  // instead would break the promise that one key creates one template.
  if (base::Error err = outer.Finish()) {
    return base::Fail(base::Wrap(err, "read stored print template answer"));
  }
  return m;
}

// Rows decoded ahead of the list's writer. Push waits while the queue is full and gives up once
// the writer has abandoned it; Pop waits for a row and answers nullopt once the reader closed the
// queue and every row is taken. Safe for one reader and one writer at once.
class AssetQueue {
 public:
  // The capacity must be at least 1. With 0 the test rows_.size() < capacity_ could never hold,
  // and Push would wait until the queue is abandoned.
  explicit AssetQueue(std::size_t capacity) : capacity_(capacity) {}

  bool Push(ImageAsset asset) {
    std::unique_lock lock(mu_);
    // Waits for room or for the end, whichever comes first. The flag is tested again below because
    // Abandon also empties the queue, so room alone does not mean that a row is still wanted.
    changed_.wait(lock, [&] { return abandoned_ || rows_.size() < capacity_; });
    if (abandoned_) return false;
    rows_.push_back(std::move(asset));
    // One condition variable serves both directions: here it wakes a Pop waiting for a row, in Pop
    // a Push waiting for room.
    changed_.notify_all();
    return true;
  }
  std::optional<ImageAsset> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !rows_.empty(); });
    // Reached with no rows only when the queue is closed. Rows still queued at that moment are
    // handed out first, so closing loses nothing that was read.
    if (rows_.empty()) return std::nullopt;
    ImageAsset asset = std::move(rows_.front());
    rows_.pop_front();
    changed_.notify_all();
    return asset;
  }
  // The reader is done, with its result.
  void Close(base::Error result) {
    std::lock_guard lock(mu_);
    // Result and flag change under one lock, so a Pop that sees the queue closed can count on the
    // result being in place.
    result_ = std::move(result);
    closed_ = true;
    changed_.notify_all();
  }
  // The writer stops taking rows.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    // Frees the waiting images at once. The notification then releases a Push that was blocked on
    // a full queue, which returns false and ends the reader's loop.
    rows_.clear();
    changed_.notify_all();
  }
  // The reader's result, once it has closed the queue.
  base::Error result() {
    // Meaningful only after Close. Before that it returns the default error, which reads as
    // success.
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ImageAsset> rows_;
  bool closed_ = false;
  bool abandoned_ = false;
  base::Error result_;
};

// The reader's side of EachImageAsset: a cursor in the read-only transaction tx.
base::Error ReadAssets(const base::Context& ctx, base::pg::Tx& tx, AssetQueue& queue) {
  // The cursor lives only as long as its transaction, so all fetches run on tx before the commit.
  // Ending the sort on id gives a fixed order even for equal names uploaded at the same instant.
  base::Result<std::int64_t> declared = tx.Exec(
      ctx, "DECLARE print_asset_list NO SCROLL CURSOR FOR SELECT " + std::string(kAssetColumns) +
               " FROM print_image_assets ORDER BY lower(name), created_at, id");
  if (!declared) return declared.error();
  const std::string fetch = "FETCH " + std::to_string(kAssetBatchRows) + " FROM print_asset_list";
  for (;;) {
    base::Result<base::pg::Rows> rows = tx.Query(ctx, fetch);
    if (!rows) return rows.error();
    for (const base::pg::Row& row : *rows) {
      base::Result<ImageAsset> asset = ScanAsset(row);
      // Rows pushed before a failure stay in the queue, so the caller may have handled some of
      // them by the time it learns of the error.
      if (!asset) return asset.error();
      // Abandoned: the writer has its own error to return.
      if (!queue.Push(std::move(*asset))) return {};
    }
    // A short batch marks the end. Five assets come as 2, 2 and 1; four come as 2, 2 and one more,
    // empty fetch.
    if (rows->size() < static_cast<std::size_t>(kAssetBatchRows)) break;
  }
  // The commit's outcome becomes the outcome of the whole list, so a failure here is reported even
  // though every row has already been delivered.
  return tx.Commit(ctx);
}

}  // namespace

// 0001-01-01T00:00:00Z, which lies 719,162 days of 86,400 seconds before the Unix epoch.
// GetCompanyProfile uses it as the update time of a profile that was never saved.
base::Time ZeroTime() { return base::Time::FromUnixSeconds(-62'135'596'800); }

// The two texts are hashed as separate parts with a zero byte between them, so moving text from
// the end of one to the start of the other changes the hash: "ab" and "c" differ from "a" and
// "bc".
std::string ContentHash(std::string_view html, std::string_view css) {
  return "sha256:" + idempotency::HashParts({html, css});
}

// A null decode_slots gives the store slots of its own, while a shared one makes its limit count
// across all holders. presets must not be null, because PutCompanyPrintDefault dereferences it
// without a test.
Store::Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
             std::shared_ptr<const printdesign::builtInDefaultRegistry> presets,
             std::shared_ptr<base::image::DecodeSlots> decode_slots)
    : pool_(std::move(pool)),
      history_reads_(history_reads.Lane()),
      clock_(std::move(clock)),
      presets_(std::move(presets)),
      decode_slots_(decode_slots ? std::move(decode_slots)
                                 : std::make_shared<base::image::DecodeSlots>()) {}

// ---- the default template ----

base::Result<std::optional<CompanyPrintDefault>> Store::GetCompanyPrintDefault(
    const base::Context& ctx) {
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx, "SELECT template_key, updated_at FROM company_print_defaults WHERE singleton");
  if (!rows) return base::Fail(rows.error());
  // An empty optional means that no default was ever chosen, which callers must keep apart from a
  // failed query. A key that is present is returned as stored, without looking up its template
  // again.
  if (rows->empty()) return std::optional<CompanyPrintDefault>();
  base::pg::RowScanner r((*rows)[0]);
  CompanyPrintDefault d{.TemplateKey = r.Get<std::string>(), .UpdatedAt = r.Time()};
  if (base::Error err = r.Finish("company print default")) return base::Fail(err);
  return std::optional<CompanyPrintDefault>(std::move(d));
}

base::Result<CompanyPrintDefault> Store::PutCompanyPrintDefault(const base::Context& ctx,
                                                                const Uuid& actor,
                                                                const std::string& key) {
  // Preset keys are tried first and exactly as sent. " formal-sectioned" with its leading space is
  // no preset, falls through to the id parse and is refused there.
  if (!presets_->Contains(key)) {
    base::Result<Uuid> id = base::uuid::ParseAnyForm(key);
    if (!id) return base::Fail(ErrInvalidInput);
    // System templates and deleted ones count as missing, so the default can be set only to a
    // preset or a live user template.
    base::Result<bool> exists = SpecTemplateExists(ctx, *id);
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return base::Fail(ErrInvalidInput);
  }
  // Stored as sent: a template id keeps the spelling the client chose.
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "INSERT INTO company_print_defaults (singleton, template_key, updated_by, updated_at) "
      "VALUES (true, $1, $2, $3) ON CONFLICT (singleton) DO UPDATE SET "
      "template_key = EXCLUDED.template_key, updated_by = EXCLUDED.updated_by, "
      "updated_at = EXCLUDED.updated_at RETURNING template_key, updated_at",
      key, actor, At(clock_()));
  if (!row) return base::Fail(row.error());
  base::pg::RowScanner r(*row);
  CompanyPrintDefault d{.TemplateKey = r.Get<std::string>(), .UpdatedAt = r.Time()};
  if (base::Error err = r.Finish("company print default")) return base::Fail(err);
  return d;
}

// ---- the profile ----

base::Result<std::optional<Store::ImageSize>> Store::companyImageDimensions(
    const base::Context& ctx, const Bytes& data, std::string_view mime_type, bool allow_jpeg) {
  // The answer has three forms: sizes for a good image, an empty optional for one that is refused,
  // and an error when no verdict was reached. Empty data falls under the refused ones, so callers
  // may pass an absent image.
  if (data.size() < kMinImageBytes || data.size() > kMaxCompanyImageBytes) {
    return std::optional<ImageSize>();
  }
  // The format is pinned to the declared type, so JPEG bytes declared as image/png are refused
  // instead of being recognised for what they are.
  base::image::Limits limits = kImageLimits;
  if (mime_type == kPngMime) {
    limits.format = base::image::Format::kPng;
  } else if (allow_jpeg && mime_type == kJpegMime) {
    limits.format = base::image::Format::kJpeg;
  } else {
    return std::optional<ImageSize>();
  }
  base::Result<base::image::Info> info = base::image::Inspect(ctx, data, limits, *decode_slots_);
  if (!info) {
    // Only these two errors speak about the image itself. Others, such as a request cancelled
    // while it waited for a slot, are passed on, since calling the image invalid would mislead the
    // client.
    if (base::Is(info.error(), base::image::kInvalidImage) ||
        base::Is(info.error(), base::image::kUnknownFormat)) {
      return std::optional<ImageSize>();
    }
    return base::Fail(info.error());
  }
  return std::optional<ImageSize>(ImageSize{.width = static_cast<std::int32_t>(info->width),
                                            .height = static_cast<std::int32_t>(info->height)});
}

void Store::WorkOutPixelSizes(const base::Context& ctx, CompanyProfile& p) {
  // A stored image that no longer passes (or a request that ended while waiting to decode it)
  // simply leaves its sizes out.
  base::Result<std::optional<ImageSize>> logo =
      companyImageDimensions(ctx, p.LogoData, p.LogoMimeType, true);
  if (logo && *logo) {
    p.LogoPixelWidth = (*logo)->width;
    p.LogoPixelHeight = (*logo)->height;
  }
  base::Result<std::optional<ImageSize>> stamp =
      companyImageDimensions(ctx, p.InvoiceStampData, kPngMime, false);
  // The first test asks whether the inspection reached a verdict, the second whether the image
  // passed. A missing stamp stops at the second and keeps its sizes unset.
  if (stamp && *stamp) {
    p.InvoiceStampPixelWidth = (*stamp)->width;
    p.InvoiceStampPixelHeight = (*stamp)->height;
  }
}

base::Result<std::optional<CompanyProfile>> Store::savedCompanyProfile(const base::Context& ctx) {
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx, "SELECT " + std::string(kProfileColumns) +
                           " FROM company_print_profiles WHERE singleton");
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<CompanyProfile>();
  base::Result<CompanyProfile> p = ScanProfile((*rows)[0]);
  if (!p) return base::Fail(p.error());
  // The sizes are not stored, so each read inspects both images again and may wait for a decode
  // slot.
  WorkOutPixelSizes(ctx, *p);
  return std::optional<CompanyProfile>(std::move(*p));
}

base::Result<std::optional<CompanyProfile>> Store::GetCompanyProfile(const base::Context& ctx) {
  base::Result<std::optional<CompanyProfile>> saved = savedCompanyProfile(ctx);
  if (!saved) return saved;
  base::Result<CompanyConnection> company = companyConnection(ctx, pool_);
  if (!company) return base::Fail(company.error());
  if (!*saved) {
    // Never saved: the binding's tax id alone is enough for a letterhead to start from.
    if (company->tax_id.empty()) return saved;
    *saved = CompanyProfile{.UIPalette = std::string(kDefaultPalette), .UpdatedAt = ZeroTime()};
  }
  // A profile is present by now, either the saved row or the bare default made above. The binding
  // is laid over it at read time only; the stored row keeps its own values.
  ApplyCompanyConnection(*company, **saved);
  return saved;
}

base::Result<CompanyProfile> Store::PutCompanyProfile(const base::Context& ctx, const Uuid& actor,
                                                      CompanyProfile p) {
  p.LegalName = Trimmed(p.LegalName);
  p.TaxID = Trimmed(p.TaxID);
  p.Address = Trimmed(p.Address);
  p.Phone = Trimmed(p.Phone);
  p.Email = Trimmed(p.Email);
  p.UIPalette = Trimmed(p.UIPalette);
  // Has to come before the checks below, because IsPalette refuses an empty name.
  if (p.UIPalette.empty()) p.UIPalette = std::string(kDefaultPalette);

  // validCompanyProfile
  if (p.LegalName.empty() || !IsTaxID(p.TaxID) || !IsPalette(p.UIPalette) ||
      p.LogoData.size() > kMaxCompanyImageBytes ||
      p.InvoiceStampData.size() > kMaxCompanyImageBytes) {
    return base::Fail(ErrInvalidInput);
  }
  std::optional<ImageSize> logo;
  if (!p.LogoData.empty()) {
    // An inspection that failed keeps its own error, while one that refused the image becomes
    // ErrInvalidInput. The sizes are kept for the answer.
    base::Result<std::optional<ImageSize>> checked =
        companyImageDimensions(ctx, p.LogoData, p.LogoMimeType, true);
    if (!checked) return base::Fail(checked.error());
    if (!*checked) return base::Fail(ErrInvalidInput);
    logo = *checked;
  } else if (!p.LogoMimeType.empty()) {
    return base::Fail(ErrInvalidInput);
  }
  std::optional<ImageSize> stamp;
  if (!p.InvoiceStampData.empty()) {
    const double mm = p.InvoiceStampWidthMM;
    // The finite test is needed for NaN: both range comparisons are false for it, so it would slip
    // through them.
    if (!std::isfinite(mm) || mm < kMinStampWidthMM || mm > kMaxStampWidthMM) {
      return base::Fail(ErrInvalidInput);
    }
    base::Result<std::optional<ImageSize>> checked =
        companyImageDimensions(ctx, p.InvoiceStampData, kPngMime, false);
    if (!checked) return base::Fail(checked.error());
    if (!*checked) return base::Fail(ErrInvalidInput);
    stamp = *checked;
  } else if (p.InvoiceStampWidthMM != 0) {
    return base::Fail(ErrInvalidInput);
  }

  // The binding is read only after the input has passed its own checks, so malformed input is
  // answered as invalid whether or not a company is bound.
  base::Result<CompanyConnection> company = companyConnection(ctx, pool_);
  if (!company) return base::Fail(company.error());
  // The comparison is exact after trimming, and the tax id goes first: when both values differ
  // from the binding, the caller hears about the tax id.
  if (!company->tax_id.empty() && company->tax_id != p.TaxID) {
    return base::Fail(ErrTaxIDFromCompanyConnection);
  }
  if (!company->name.empty() && company->name != p.LegalName) {
    return base::Fail(ErrLegalNameFromCompanyConnection);
  }

  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "INSERT INTO company_print_profiles (singleton, legal_name, tax_id, address, phone, email, "
      "logo_mime_type, logo_data, updated_by, updated_at, invoice_stamp_data, "
      "invoice_stamp_width_mm, ui_palette) "
      "VALUES (true, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
      "ON CONFLICT (singleton) DO UPDATE SET legal_name = EXCLUDED.legal_name, "
      "tax_id = EXCLUDED.tax_id, address = EXCLUDED.address, phone = EXCLUDED.phone, "
      "email = EXCLUDED.email, logo_mime_type = EXCLUDED.logo_mime_type, "
      "logo_data = EXCLUDED.logo_data, updated_by = EXCLUDED.updated_by, "
      "updated_at = EXCLUDED.updated_at, invoice_stamp_data = EXCLUDED.invoice_stamp_data, "
      "invoice_stamp_width_mm = EXCLUDED.invoice_stamp_width_mm, "
      "ui_palette = EXCLUDED.ui_palette RETURNING " +
          std::string(kProfileColumns),
      p.LegalName, p.TaxID, TextOrNull(p.Address), TextOrNull(p.Phone), TextOrNull(p.Email),
      TextOrNull(p.LogoData.empty() ? std::string() : p.LogoMimeType), BytesOrNull(p.LogoData),
      actor, At(clock_()), BytesOrNull(p.InvoiceStampData),
      p.InvoiceStampData.empty() ? Param() : Param(p.InvoiceStampWidthMM), p.UIPalette);
  if (!row) return base::Fail(row.error());
  // The answer is built from the returned row, so pixel sizes and binding flags that came in with
  // the request are dropped. The upsert replaces every field, and a save without a logo removes
  // the earlier one.
  base::Result<CompanyProfile> stored = ScanProfile(*row);
  if (!stored) return base::Fail(stored.error());
  // The images written are the ones just checked: their sizes need no second decode.
  if (logo) {
    stored->LogoPixelWidth = logo->width;
    stored->LogoPixelHeight = logo->height;
  }
  if (stamp) {
    stored->InvoiceStampPixelWidth = stamp->width;
    stored->InvoiceStampPixelHeight = stamp->height;
  }
  // Bound values were just found equal to the stored ones, so in effect this only sets the flags.
  ApplyCompanyConnection(*company, *stored);
  return stored;
}

// ---- image assets ----

base::Error Store::EachImageAsset(const base::Context& ctx,
                                  const std::function<base::Error(const ImageAsset&)>& each) {
  // A reader thread fetches and decodes the next rows while each handles the current one, so
  // that the database's work, the decoding and the caller's writing overlap instead of taking
  // turns; the queue between them bounds what waits. The turn of the share is waited for here,
  // on the caller's thread, which its server may watch for long waits (base::LongWait).
  base::Result<base::pg::Tx> tx =
      history_reads_.Begin(ctx, {.read_only = true, .one_process = true});
  if (!tx) return tx.error();
  // The reader gets a context of its own, so that it can be stopped without touching the caller's.
  auto [reader_ctx, cancel] = base::WithCancel(ctx);
  AssetQueue queue(kAssetsAhead);
  // The thread uses tx and queue by reference, so it must be joined before either goes out of
  // scope. Close runs whatever ReadAssets returns, which is what ends the loop below.
  std::thread reader(
      [&, reader_ctx = reader_ctx] { queue.Close(ReadAssets(reader_ctx, *tx, queue)); });
  base::Error err;
  while (std::optional<ImageAsset> asset = queue.Pop()) {
    if ((err = each(*asset))) break;
  }
  if (err) {
    // Both calls are needed: cancel reaches the reader's database calls, while Abandon wakes a
    // Push that waits on the queue and knows nothing of the context.
    cancel();
    queue.Abandon();
  }
  reader.join();
  // Comes after the join, so that on the good path it cannot cut the reader's commit short.
  cancel();
  // The caller's own error wins over the reader's, which after a cancel would merely report the
  // cancellation.
  return err ? err : queue.result();
}

// Holds every image in memory at once, without the bound that EachImageAsset keeps. After an error
// the part already collected is dropped.
base::Result<std::vector<ImageAsset>> Store::ListImageAssets(const base::Context& ctx) {
  std::vector<ImageAsset> out;
  base::Error err = EachImageAsset(ctx, [&out](const ImageAsset& a) {
    out.push_back(a);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<ImageAsset> Store::PutImageAsset(const base::Context& ctx, const Uuid& actor,
                                              const Uuid& id, std::string_view name, Bytes data) {
  const std::string trimmed = Trimmed(name);
  // validPrintImageAsset: every cap is known from the header before the one full decode.
  constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The order of the tests matters: the minimum size comes before the signature comparison, which
  // reads eight bytes from data.
  if (id.IsNil() || trimmed.empty() || trimmed.size() > kMaxAssetNameBytes ||
      data.size() < kMinImageBytes || data.size() > kMaxAssetBytes ||
      !std::equal(std::begin(kPngSignature), std::end(kPngSignature), data.begin())) {
    return base::Fail(ErrInvalidInput);
  }
  base::image::Limits limits = kImageLimits;
  limits.format = base::image::Format::kPng;
  base::Result<base::image::Info> info = base::image::Inspect(ctx, data, limits, *decode_slots_);
  if (!info) {
    const bool refused = base::Is(info.error(), base::image::kInvalidImage) ||
                         base::Is(info.error(), base::image::kUnknownFormat);
    return base::Fail(refused ? ErrInvalidInput : info.error());
  }

  // Two uploads of one id meet at the primary key; the later one compares with what won.
  base::Result<std::int64_t> inserted =
      pool_.Exec(ctx,
                 "INSERT INTO print_image_assets (id, name, mime_type, image_data, pixel_width, "
                 "pixel_height, created_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                 "ON CONFLICT (id) DO NOTHING",
                 id, trimmed, kPngMime, Param::Bytea(data), static_cast<std::int32_t>(info->width),
                 static_cast<std::int32_t>(info->height), actor, At(clock_()));
  if (!inserted) return base::Fail(inserted.error());
  // Reads whichever row now holds the id, the one just inserted or the one that was there first,
  // so a repeated upload answers with the original creation time.
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx, "SELECT " + std::string(kAssetColumns) + " FROM print_image_assets WHERE id = $1", id);
  if (!row) return base::Fail(row.error());
  base::Result<ImageAsset> stored = ScanAsset(*row);
  if (!stored) return stored;
  // With no row inserted, the id was taken. The same trimmed name and the same bytes count as a
  // repeat of the upload, and a difference in either is a conflict.
  if (*inserted == 0 && (stored->Name != trimmed || stored->Data != data)) {
    return base::Fail(ErrImageAssetConflict);
  }
  return stored;
}

// ---- spec templates ----

base::Result<std::vector<SpecTemplateSummary>> Store::ListSpecTemplates(const base::Context& ctx) {
  // The lateral join picks the highest version number for each template, and a template without a
  // version drops out of the list.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT t.id::text, t.name, v.html_template, v.css FROM web_print_templates t "
                  "JOIN LATERAL (SELECT html_template, css FROM web_print_template_versions "
                  "WHERE template_id = t.id ORDER BY version_no DESC LIMIT 1) v ON true "
                  "WHERE NOT t.is_system AND t.deleted_at IS NULL ORDER BY lower(t.name), t.id");
  if (!rows) return base::Fail(rows.error());
  std::vector<SpecTemplateSummary> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner r(row);
    SpecTemplateSummary s;
    s.ID = r.Id();
    s.Name = r.Get<std::string>();
    s.HTML = r.Get<std::string>();
    s.CSS = r.Get<std::string>();
    if (base::Error err = r.Finish("print template")) return base::Fail(err);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<bool> Store::SpecTemplateExists(const base::Context& ctx, const Uuid& id) {
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM web_print_templates WHERE id = $1 AND NOT is_system "
      "AND deleted_at IS NULL)",
      id);
  if (!row) return base::Fail(row.error());
  return row->Get<bool>(0);
}

base::Result<MutationResult> Store::CreateSpecTemplate(const base::Context& ctx, const Uuid& actor,
                                                       std::string_view name,
                                                       const printdesign::PrintSpec& spec,
                                                       std::string_view idempotency_key) {
  // Name, spec and key are checked before Mutate is called, so a refused request does not use up
  // its key.
  const std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return base::Fail(ErrInvalidInput);
  base::Result<printdesign::RenderedSpec> rendered = printdesign::RenderSpec(spec);
  if (!rendered) return base::Fail(rendered.error());
  const std::string spec_json = base::json::Write(printdesign::ToJson(spec));
  const std::string key = Trimmed(idempotency_key);
  if (key.empty()) return base::Fail(ErrInvalidInput);

  // The hash covers the trimmed name and the spec as written back to JSON, so stray spaces around
  // the name still make the same request, while another margin makes a different one.
  const idempotency::Request request{
      .actor = actor,
      .method = "POST",
      .endpoint = std::string(kTemplateEndpoint),
      .key = key,
      .hash = idempotency::HashParts({"SPEC_TEMPLATE", trimmed, spec_json}),
  };
  // One clock reading: the claim, the new rows and the completion all carry it.
  const base::Time now = clock_();
  MutationResult created;
  base::Result<idempotency::Outcome> outcome = idempotency::Mutate(
      ctx, pool_, kTemplatePolicy, request, now,
      [&](base::pg::Tx& tx) -> base::Result<idempotency::Completion> {
        // Filled only when this callback runs. The template and its first version are inserted in
        // the one transaction, so neither can be left without the other.
        created = {
            .TemplateID = base::uuid::NewV4(), .VersionID = base::uuid::NewV4(), .VersionNo = 1};
        // Its expected failure is the unique index on live names, ignoring letter case.
        base::Result<std::int64_t> template_row =
            tx.Exec(ctx,
                    "INSERT INTO web_print_templates (id, name, is_system, created_by, created_at) "
                    "VALUES ($1, $2, false, $3, $4)",
                    created.TemplateID, trimmed, actor, At(now));
        if (!template_row) return base::Fail(ErrConflict);
        // insertVersion
        base::Result<std::int64_t> version_row =
            tx.Exec(ctx,
                    "INSERT INTO web_print_template_versions (id, template_id, version_no, "
                    "schema_version, html_template, css, content_sha256, base_version_id, "
                    "source_ai_job_id, created_by, created_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, NULL, NULL, $8, $9)",
                    created.VersionID, created.TemplateID, created.VersionNo,
                    rendered->schema_version, rendered->html, rendered->css,
                    ContentHash(rendered->html, rendered->css), actor, At(now));
        if (!version_row) return base::Fail(version_row.error());
        return idempotency::Completion{
            .status = 201,
            .document = MutationDocument(created),
            .resource_type = std::string(kVersionResource),
            .resource_id = created.VersionID,
        };
      });
  if (!outcome) return base::Fail(outcome.error());
  // On a replay the callback did not run and created is still empty, so the ids have to come from
  // the stored answer.
  if (outcome->replayed) return ReplayedResult(outcome->answer.document);
  return created;
}

}  // namespace printlayout
