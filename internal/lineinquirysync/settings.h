// The reply mode of LINE inquiries: "DISABLED" (runs only import, acknowledge and report), or
// "REVIEW_REQUIRED" (runs also draft AI answers that a person reviews). "AUTOMATIC" is admitted by
// the table but never chosen here nor acted on. The store keeps no state of its own and is safe
// for concurrent use; each call is one statement.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace lineinquirysync {

inline const base::Error ErrAutomaticReplyUnavailable =
    base::Sentinel("automatic line answer delivery is unavailable");
inline const base::Error ErrReviewRequiredReplyUnavailable =
    base::Sentinel("review-required line answer delivery is unavailable");
inline const base::Error ErrAutoReplySettingsInvalid =
    base::Sentinel("line sync auto reply settings are invalid");

using ReplyMode = std::string;

struct AutoReplySettings {
  std::string ReplyMode;                    // a ReplyMode
  bool AutomaticDeliveryAvailable = false;  // always false in this system
};

// Whether reviewed answers can run now (the AI provider and the answer retrieval are usable);
// a failure to tell is an error, not a no.
using ReplyModeReadiness = std::function<base::Result<bool>(const base::Context&)>;

// What a sync run reads at its start.
class AutoReplySettingsReader {
 public:
  virtual ~AutoReplySettingsReader() = default;
  virtual base::Result<AutoReplySettings> Read(const base::Context& ctx) = 0;
};

class AutoReplySettingsStore : public AutoReplySettingsReader {
 public:
  // ErrAutomaticReplyUnavailable, ErrAutoReplySettingsInvalid, ErrReviewRequiredReplyUnavailable
  // (or the readiness error) and quoteaccess::ErrForbidden when the actor does not qualify as
  // the stored rows stand; the row is unchanged on every error.
  virtual base::Result<AutoReplySettings> Update(const base::Context& ctx, std::string_view mode,
                                                 const base::uuid::Uuid& actor) = 0;
};

class PostgresAutoReplySettingsStore : public AutoReplySettingsStore {
 public:
  // review_required may be empty: then "REVIEW_REQUIRED" can never be chosen.
  PostgresAutoReplySettingsStore(base::pg::Pool pool, base::Clock now,
                                 ReplyModeReadiness review_required);
  base::Result<AutoReplySettings> Read(const base::Context& ctx) override;
  base::Result<AutoReplySettings> Update(const base::Context& ctx, std::string_view mode,
                                         const base::uuid::Uuid& actor) override;

 private:
  base::pg::Pool pool_;
  base::Clock now_;
  ReplyModeReadiness review_required_available_;
};

// kSettingsRoutes for company administrators. Any other method (HEAD too), another path or a
// query answers 404 NOT_FOUND before the actor is read.
base::http::Handler NewAutoReplySettingsHandler(
    std::shared_ptr<AutoReplySettingsStore> store,
    std::shared_ptr<quoteaccess::CurrentUserReader> users);

}  // namespace lineinquirysync
