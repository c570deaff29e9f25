// Quote cases after saving: outcome, post-win status, follow-ups, payment reminders, voiding and
// reason options. A stand-in for now: the handler answers 401, 405 and otherwise 501.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace caseflow {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock,
        std::shared_ptr<quoteaccess::AccessResolver> access);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
};

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace caseflow
