// Public-works (PCCES) quoting: its settings, the project extensions, and the policy that
// decides whether a quote format may be used now. A stand-in for now: store reads answer
// the stand-in sentinel (so the policy allows STANDARD and passes that error on for PCCES) and the
// handlers answer 401, 405 and otherwise 501.
// The stores, the policy and the handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/customers/customers.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/draft/draft.h"

namespace publicworks {

inline constexpr std::string_view kSettingsRoutes[] = {"GET /api/v1/pcces-settings",
                                                       "PUT /api/v1/pcces-settings"};
inline constexpr std::string_view kProjectExtensionRoutes[] = {
    "GET /api/v1/pcces-projects/{projectId}", "PUT /api/v1/pcces-projects/{projectId}"};

// The customers package's errors themselves, so that its callers match what the policy returns.
inline const base::Error& ErrInvalidVarnestraFormat = customers::ErrInvalidVarnestraFormat;
inline const base::Error& ErrProjectFormatNotAllowed = customers::ErrProjectFormatNotAllowed;

struct Settings {
  bool enabled = false;
};

class SettingsStore {
 public:
  SettingsStore(base::pg::Pool pool, base::Clock clock);
  base::Result<Settings> Read(const base::Context& ctx);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

class ProjectExtensionStore {
 public:
  ProjectExtensionStore(base::pg::Pool pool, base::Clock clock);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// STANDARD always; PCCES only while the settings say enabled; anything else is no format.
class ProjectFormatPolicy : public customers::ProjectFormatPolicy,
                            public varnestras::draft::VarnestraFormatPolicy {
 public:
  explicit ProjectFormatPolicy(std::shared_ptr<SettingsStore> settings);
  base::Error ValidateCreateProjectFormat(const base::Context& ctx,
                                          std::string_view format) override;
  base::Error ValidateCreateVarnestraFormat(const base::Context& ctx,
                                            std::string_view format) override;

 private:
  std::shared_ptr<SettingsStore> settings_;
};

// kSettingsRoutes; the current user's company access stage decides who may
// change them.
base::http::Handler NewSettingsHandler(std::shared_ptr<SettingsStore> repository,
                                       std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kProjectExtensionRoutes
base::http::Handler NewProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore> store,
                                               std::shared_ptr<quoteaccess::AccessResolver> access);

}  // namespace publicworks
