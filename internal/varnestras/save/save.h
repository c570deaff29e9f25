// Saving a quote draft as a new immutable, numbered version, with the hooks that other packages
// run inside the save transaction. A stand-in for now: the handler checks the acting user, the
// Idempotency-Key and the draft id, then answers 501.
//
// The store is safe for concurrent use, and implementations of the hooks must be: saves run on
// many threads, each hook call inside its own save's transaction.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace varnestras::save {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// The version a save has just written, as the hooks see it.
struct SavedVersion {
  std::string quote_case_id;
  std::string quote_version_id;
  int version_no = 0;
};

// Writes the public-works snapshot of a PCCES-format version in the save's transaction.
class VersionSnapshotHook {
 public:
  virtual ~VersionSnapshotHook() = default;
  virtual base::Error WriteVersionSnapshot(const base::Context& ctx, base::pg::Tx& tx,
                                           const SavedVersion& version) = 0;
};

// Queues the LINE result of a save that answers a LINE inquiry, in the save's transaction.
class LineResultHook {
 public:
  virtual ~LineResultHook() = default;
  virtual base::Error QueueLineResult(const base::Context& ctx, base::pg::Tx& tx,
                                      const SavedVersion& version) = 0;
};

class PostgresStore {
 public:
  // location: Asia/Taipei, whose calendar days number the quotes.
  PostgresStore(base::pg::Pool pool, base::Clock clock, base::timeutil::Zone location,
                std::shared_ptr<quoteaccess::AccessResolver> access,
                std::shared_ptr<VersionSnapshotHook> snapshots,
                std::shared_ptr<LineResultHook> line_results);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  base::timeutil::Zone location_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<VersionSnapshotHook> snapshots_;
  std::shared_ptr<LineResultHook> line_results_;
};

// The save-version route "POST /api/v1/quote-drafts/{draftId}/save-version".
base::http::Handler NewHandler(std::shared_ptr<PostgresStore> store);

}  // namespace varnestras::save
