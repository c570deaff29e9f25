// Quote drafts: the store that creates, reads and updates drafts under an edit lock, and the one
// handler of the create, detail and update routes. A stand-in for now: store calls answer
// kNotImplemented and the handler 501 behind its 401 and 405 answers.
//
// The store is safe for concurrent use, and implementations of VarnestraFormatPolicy must be.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace varnestras::draft {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

// Decides whether a quote format ("STANDARD", "PCCES") may be used for a new draft now; the
// public-works settings own the answer.
class VarnestraFormatPolicy {
 public:
  virtual ~VarnestraFormatPolicy() = default;
  virtual base::Error ValidateCreateVarnestraFormat(const base::Context& ctx,
                                                    std::string_view format) = 0;
};

class PostgresStore {
 public:
  PostgresStore(base::pg::Pool pool, base::Clock clock,
                std::shared_ptr<quoteaccess::AccessResolver> access,
                std::shared_ptr<VarnestraFormatPolicy> formats);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<VarnestraFormatPolicy> formats_;
};

// GET reads, PUT updates, POST creates.
base::http::Handler NewHandler(std::shared_ptr<PostgresStore> store);

// The error body of the draft and save routes:
// {"error":{"status","code","message","fieldErrors":[],"retryable":false,"traceId":""}}.
void WriteError(base::http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message);

}  // namespace varnestras::draft
