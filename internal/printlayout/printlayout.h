// Print layouts: print specifications and their validation, presets, the company print profile
// and default, and image assets. A stand-in for now: the handler answers 401, 405 and otherwise
// 501.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace printlayout {

inline const base::Error kNotImplemented = base::Sentinel("not implemented");

class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace printlayout
