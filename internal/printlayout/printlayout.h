// Print layouts: the company's print settings (the letterhead profile, the default print template,
// a library of PNG assets) and its own print templates, each kept as an immutable version holding
// the HTML skeleton and CSS that printdesign::RenderSpec made of a print spec. The store never
// renders a quote: the browser fills the skeleton and prints it.
//
// The store and the handler are safe for concurrent use; they keep no state beyond the pool, the
// clock, the built-in presets (read-only) and the gate that bounds full image decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/printdesign/design.h"
#include "internal/printdesign/presets.h"

namespace base::image {
class DecodeSlots;
}

namespace printlayout {

// The routes this family answers, from the route table beside the handler; the loopback route
// table registers the same list.
extern const std::span<const std::string_view> kRoutes;

// Spec faults are printdesign::ErrInvalidSpec (with their detail) and unknown preset keys
// printdesign::ErrDefaultNotFound. Every other refused input is ErrInvalidInput, without detail.
inline const base::Error ErrInvalidInput = base::Sentinel("invalid input");
// A template name taken (ignoring letter case), or an idempotency record found still pending.
inline const base::Error ErrConflict = base::Sentinel("conflict");
inline const base::Error ErrIdempotencyReuse = base::Sentinel("idempotency key reused");
// An asset id already used for another name or other bytes.
inline const base::Error ErrImageAssetConflict = base::Sentinel("image asset conflict");
inline const base::Error ErrTaxIDFromCompanyConnection =
    base::Sentinel("tax id comes from the company connection");
inline const base::Error ErrLegalNameFromCompanyConnection =
    base::Sentinel("legal name comes from the company connection");

using Bytes = std::vector<std::uint8_t>;

// The letterhead. The pixel sizes and the two flags are never stored: every read works them out
// (the sizes from the images, the flags from the company binding).
struct CompanyProfile {
  std::string LegalName = {};
  std::string TaxID = {};
  std::string Address = {};
  std::string Phone = {};
  std::string Email = {};
  std::string UIPalette = {};
  std::string LogoMimeType = {};
  Bytes LogoData = {};
  std::int32_t LogoPixelWidth = 0;
  std::int32_t LogoPixelHeight = 0;
  Bytes InvoiceStampData = {};  // always PNG
  double InvoiceStampWidthMM = 0;
  std::int32_t InvoiceStampPixelWidth = 0;
  std::int32_t InvoiceStampPixelHeight = 0;
  base::Time UpdatedAt = {};  // the zero time (0001-01-01) for a profile never saved
  bool TaxIDFromCompanyConnection = false;
  bool LegalNameFromCompanyConnection = false;
};

// A built-in preset key, or a user template's id in the text the client sent.
struct CompanyPrintDefault {
  std::string TemplateKey = {};
  base::Time UpdatedAt = {};
};

struct ImageAsset {
  base::uuid::Uuid ID = {};
  std::string Name = {};
  std::string MIMEType = {};  // "image/png"
  Bytes Data = {};
  std::int32_t PixelWidth = 0;
  std::int32_t PixelHeight = 0;
  base::Time CreatedAt = {};
};

// A live user template with its newest version's content.
struct SpecTemplateSummary {
  base::uuid::Uuid ID = {};
  std::string Name = {};
  std::string HTML = {};
  std::string CSS = {};
};

struct MutationResult {
  base::uuid::Uuid TemplateID = {};
  base::uuid::Uuid VersionID = {};
  std::int32_t VersionNo = 0;
  friend bool operator==(const MutationResult&, const MutationResult&) = default;
};

// The zero time of a profile that was never saved: year 1, January 1, midnight UTC.
base::Time ZeroTime();

// "sha256:" and the hex SHA-256 of html, a NUL byte and css: the content hash of a version.
std::string ContentHash(std::string_view html, std::string_view css);

// Every operation takes the request's context first and passes database errors up unchanged.
class Store {
 public:
  // presets must not be null. history_reads is a share of pool (base::pg::Pool::Share) for the
  // image assets with their bytes, which grow with every image the company ever uploaded, so that
  // a few of their lists never take every connection; the lists wait their turns in a lane of
  // their own. decode_slots bounds the full image decodes
  // this store runs at once; null gives the store a gate of its own with the default number of
  // slots.
  Store(base::pg::Pool pool, base::pg::Pool history_reads, base::Clock clock,
        std::shared_ptr<const printdesign::builtInDefaultRegistry> presets,
        std::shared_ptr<base::image::DecodeSlots> decode_slots = nullptr);

  const printdesign::builtInDefaultRegistry& presets() const noexcept { return *presets_; }

  base::Result<std::optional<CompanyPrintDefault>> GetCompanyPrintDefault(const base::Context& ctx);
  // key names a preset exactly, or is a live user template's id: ErrInvalidInput otherwise.
  base::Result<CompanyPrintDefault> PutCompanyPrintDefault(const base::Context& ctx,
                                                           const base::uuid::Uuid& actor,
                                                           const std::string& key);

  // None without a saved row unless the company binding has a tax id.
  base::Result<std::optional<CompanyProfile>> GetCompanyProfile(const base::Context& ctx);
  base::Result<CompanyProfile> PutCompanyProfile(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 CompanyProfile profile);

  // Every asset with its bytes, by lower(name), created_at, id, handed to each a row at a time so
  // that the list is never held whole; each's error stops the walk and is returned.
  base::Error EachImageAsset(const base::Context& ctx,
                             const std::function<base::Error(const ImageAsset&)>& each);
  base::Result<std::vector<ImageAsset>> ListImageAssets(const base::Context& ctx);
  // Repeatable with the same id: the same trimmed name and bytes answer the first upload's asset.
  base::Result<ImageAsset> PutImageAsset(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& id, std::string_view name,
                                         Bytes data);

  // Live user templates by lower(name), id.
  base::Result<std::vector<SpecTemplateSummary>> ListSpecTemplates(const base::Context& ctx);
  base::Result<bool> SpecTemplateExists(const base::Context& ctx, const base::uuid::Uuid& id);
  // Renders spec and stores it as version 1 of a new template, once per idempotency key.
  base::Result<MutationResult> CreateSpecTemplate(const base::Context& ctx,
                                                  const base::uuid::Uuid& actor,
                                                  std::string_view name,
                                                  const printdesign::PrintSpec& spec,
                                                  std::string_view idempotency_key);

 private:
  struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };
  // companyImageDimensions: the size of a profile image that passes every check, else nullopt.
  // An error only when waiting for a decode ended with ctx.
  base::Result<std::optional<ImageSize>> companyImageDimensions(const base::Context& ctx,
                                                                const Bytes& data,
                                                                std::string_view mime_type,
                                                                bool allow_jpeg);
  base::Result<std::optional<CompanyProfile>> savedCompanyProfile(const base::Context& ctx);
  void WorkOutPixelSizes(const base::Context& ctx, CompanyProfile& profile);

  base::pg::Pool pool_;
  base::pg::Pool history_reads_;
  base::Clock clock_;
  std::shared_ptr<const printdesign::builtInDefaultRegistry> presets_;
  std::shared_ptr<base::image::DecodeSlots> decode_slots_;
};

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace printlayout
