#include "internal/publicworks/publicworks.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace publicworks {

SettingsStore::SettingsStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<Settings> SettingsStore::Read(const base::Context&) {
  return base::Fail(kNotImplemented);
}

ProjectExtensionStore::ProjectExtensionStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

ProjectFormatPolicy::ProjectFormatPolicy(std::shared_ptr<SettingsStore> settings)
    : settings_(std::move(settings)) {}

base::Error ProjectFormatPolicy::ValidateCreateProjectFormat(const base::Context& ctx,
                                                             std::string_view format) {
  if (format == "STANDARD") return {};
  if (format != "PCCES") return ErrInvalidVarnestraFormat;
  base::Result<Settings> settings = settings_->Read(ctx);
  if (!settings) return settings.error();
  return settings->enabled ? base::Error() : ErrProjectFormatNotAllowed;
}

base::Error ProjectFormatPolicy::ValidateCreateVarnestraFormat(const base::Context& ctx,
                                                               std::string_view format) {
  return ValidateCreateProjectFormat(ctx, format);
}

base::http::Handler NewSettingsHandler(std::shared_ptr<SettingsStore>,
                                       std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return platform::auth::NotImplementedRoutes(
      {"GET /api/v1/pcces-settings", "PUT /api/v1/pcces-settings"});
}

base::http::Handler NewProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore>,
                                               std::shared_ptr<quoteaccess::AccessResolver>) {
  return platform::auth::NotImplementedRoutes(
      {"GET /api/v1/pcces-projects/{projectId}", "PUT /api/v1/pcces-projects/{projectId}"});
}

}  // namespace publicworks
