// Quote workbook export: the export projection of a draft or version, the general quote
// workbook, and the hand-off to the public-works exports (four-sheet budget workbook, eTender
// XML) with their readiness. A stand-in for now: the handler checks the acting user, the profile
// and the identifier, then answers 501; the service answers kNotImplemented.
//
// The repository and the service are safe for concurrent use, and implementations of
// PCCESExporter and ReadinessProvider must be.
#pragma once

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/zone.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace workbookexport {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// What is exported: exactly one of the two ids is set.
struct ExportSource {
  std::string draft_id;
  std::string version_id;
};

struct ExportFile {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

// The public-works exports, done by the public-works workbook package.
class PCCESExporter {
 public:
  virtual ~PCCESExporter() = default;
  // xml: the eTender submit XML instead of the budget workbook.
  virtual base::Result<ExportFile> ExportPCCES(const base::Context& ctx,
                                               const base::uuid::Uuid& actor,
                                               const ExportSource& source, bool xml) = 0;
};

class ReadinessProvider {
 public:
  virtual ~ReadinessProvider() = default;
  // The readiness document ({"data": …} member) of the public-works exports.
  virtual base::Result<std::string> PCCESReadiness(const base::Context& ctx,
                                                   const base::uuid::Uuid& actor,
                                                   const ExportSource& source) = 0;
};

class PostgresRepository {
 public:
  PostgresRepository(base::pg::Pool pool, std::shared_ptr<quoteaccess::AccessResolver> access);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
};

class Service {
 public:
  // clock and location together give the current time in Asia/Taipei.
  Service(std::shared_ptr<PostgresRepository> repository, base::Clock clock,
          base::timeutil::Zone location);
  base::Result<ExportFile> ExportGeneral(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const ExportSource& source);

 private:
  std::shared_ptr<PostgresRepository> repository_;
  base::Clock clock_;
  base::timeutil::Zone location_;
};

struct Handler {
  base::http::Handler serve;      // the workbook routes; query value profile
  base::http::Handler readiness;  // the workbook-readiness routes
};

Handler NewHandler(std::shared_ptr<Service> general, std::shared_ptr<PCCESExporter> pcces,
                   std::shared_ptr<ReadinessProvider> readiness);

}  // namespace workbookexport
