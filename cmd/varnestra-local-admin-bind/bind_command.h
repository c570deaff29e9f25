// The command of varnestra-local-admin-bind apart from the process around it: the one option,
// the database-URL resolution and the binding, reported in fixed texts that never carry a
// database message, a path or the URL. The environment, the output, the resolver and the binding
// are parameters.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/uuid/uuid.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace localadminbind {

inline const base::Error errInvalidArguments = base::Sentinel("invalid command arguments");
inline const base::Error errDatabaseConfigurationRequired =
    base::Sentinel("database configuration is required");
inline const base::Error errDatabaseConnection = base::Sentinel("database connection failed");
inline const base::Error errBindingFailed = base::Sentinel("local administrator binding failed");
inline const base::Error errSuccessOutput = base::Sentinel("success output failed");

using EnvReader = platform::runtimeconfig::EnvironmentReader;
using URLResolver = platform::runtimeconfig::DatabaseURLResolver;
using BindOp = std::function<base::Error(const base::Context&, std::string_view database_url,
                                         const base::uuid::Uuid& user_id)>;

base::Error run(const base::Context& ctx, const std::vector<std::string>& args,
                const EnvReader& env, std::ostream& out, const URLResolver& resolve,
                const BindOp& bind);

// Binds through the local-administrator store with the server's business tables, on a pool of
// its own that is closed on every way out.
base::Error bindExisting(const base::Context& ctx, std::string_view database_url,
                         const base::uuid::Uuid& user_id);

}  // namespace localadminbind
