#include "internal/publicworks/publicworks.h"

#include <utility>

#include "platform/standin/standin.h"

namespace publicworks {

SettingsStore::SettingsStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<Settings> SettingsStore::Read(const base::Context&) {
  return base::Fail(platform::standin::kNotImplemented);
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
  return platform::standin::NotImplementedRoutes(kSettingsRoutes);
}

base::http::Handler NewProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore>,
                                               std::shared_ptr<quoteaccess::AccessResolver>) {
  return platform::standin::NotImplementedRoutes(kProjectExtensionRoutes);
}

}  // namespace publicworks
