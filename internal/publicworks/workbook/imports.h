// Budget imports: an uploaded eTender budget file is inspected into a Preview and kept, with the
// bytes as received, as an import in the state PREVIEW; its summary, source rows and issues are
// then read page by page. Everything here works only while the public-works switch is on.
//
// The store owns public_works_workbook_imports and public_works_workbook_preview_rows. The store,
// the handlers and every implementation of the interfaces here are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/publicworks/workbook/preview.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace publicworks::workbook {

// The largest upload kept: 20 MiB exactly passes.
inline constexpr std::size_t kMaxUploadFileBytes = 20 * 1024 * 1024;

struct ImportSummary {
  base::uuid::Uuid import_id;
  std::string filename;
  std::string sha256;
  std::string contract_id;
  std::string status;  // "PREVIEW" or "CONFIRMED"
  base::Time created_at;
};

// One page of a list; the page and its size echo the request.
template <typename T>
struct Page {
  std::vector<T> items;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t total_items = 0;
  std::int64_t total_pages = 0;
};
using IssuePage = Page<Issue>;
using SourceRowPage = Page<SourceRow>;

// What the upload handler needs of the store. Reads answer quoteaccess::ErrUnauthenticated for an
// actor who is no active local user and quoteaccess::ErrNotFound for an import that is missing or
// that the actor may not see.
class UploadRepository {
 public:
  virtual ~UploadRepository() = default;
  // The public-works switch; a missing settings row is an error.
  virtual base::Result<bool> Enabled(const base::Context& ctx) = 0;
  // A new import of the upload; ErrNotEnabled when the switch is off as it is stored.
  virtual base::Result<base::uuid::Uuid> Create(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                std::string_view bytes,
                                                const RenderedPreview& preview) = 0;
  virtual base::Result<ImportSummary> Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          const base::uuid::Uuid& import_id) = 0;
  // page ≥ 1 and 1 ≤ page_size; a page past the last is empty with the true totals.
  virtual base::Result<IssuePage> Issues(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& import_id, std::int64_t page,
                                         std::int64_t page_size) = 0;
  virtual base::Result<SourceRowPage> SourceRows(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 const base::uuid::Uuid& import_id,
                                                 std::int64_t page, std::int64_t page_size) = 0;
};

// The imports over PostgreSQL; access decides who sees whose import (the creator, an
// administrator, or everyone while the company does not restrict members to their own records);
// the clock stamps each upload.
class Store : public UploadRepository {
 public:
  Store(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access,
        base::Clock clock);

  base::Result<bool> Enabled(const base::Context& ctx) override;
  // One transaction: the import row, inserted only while the switch is on (tested in the insert
  // itself), and its source rows in one COPY. The bytes and the preview's JSON travel by COPY in
  // pieces that the insert joins, so that neither is ever copied whole into the connection.
  base::Result<base::uuid::Uuid> Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        std::string_view bytes,
                                        const RenderedPreview& preview) override;
  // Create of a preview kept whole.
  base::Result<base::uuid::Uuid> Create(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        std::string_view bytes, const Preview& preview);
  base::Result<ImportSummary> Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const base::uuid::Uuid& import_id) override;
  // Cut from the stored preview in the database: only the page's issues are decoded here.
  base::Result<IssuePage> Issues(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& import_id, std::int64_t page,
                                 std::int64_t page_size) override;
  base::Result<SourceRowPage> SourceRows(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& import_id, std::int64_t page,
                                         std::int64_t page_size) override;

 private:
  base::pg::Pool pool_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  base::Clock clock_;
};

// Turns an uploaded eTender budget file into its preview. A failure that is (or wraps) an Error
// of this package is answered with its code; any other with WORKBOOK_PACKAGE_INVALID.
using BudgetXMLInspector =
    std::function<base::Result<Preview>(std::string_view filename, std::string_view bytes)>;

// The answer writers of the import routes, shared with the confirmation: application/json and
// {"error": {"code": …}} or {"data": …} with the data written by data.
void writeUploadError(base::http::ResponseWriter& w, int status, std::string_view code);
void writeUploadData(base::http::ResponseWriter& w, int status,
                     const std::function<void(base::json::Writer&)>& data);

}  // namespace publicworks::workbook
