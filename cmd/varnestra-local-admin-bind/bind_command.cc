#include "cmd/varnestra-local-admin-bind/bind_command.h"

#include <optional>

#include "base/pg/pool.h"
#include "internal/initialdata/initialdata.h"
#include "platform/localadmin/account.h"
#include "platform/localadmin/store.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace localadminbind {
namespace {

// The one option, as Go's flag package reads it: -user-id or --user-id, its value after "=" or as
// the next argument; parsing stops at the first argument that is not an option, or after "--".
std::optional<std::string> ParseUserID(const std::vector<std::string>& args) {
  std::string value;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return std::nullopt;
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name != "user-id") return std::nullopt;
    if (eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
    } else {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
  }
  if (i < args.size()) return std::nullopt;
  return value;
}

}  // namespace

base::Error run(const base::Context& ctx, const std::vector<std::string>& args,
                const EnvReader& env, std::ostream& out, const URLResolver& resolve,
                const BindOp& bind) {
  const std::optional<std::string> value = ParseUserID(args);
  if (!value || value->empty()) return errInvalidArguments;
  auto user_id = base::uuid::ParseAnyForm(*value);
  if (!user_id) return errInvalidArguments;

  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) {
    if (base::Is(url.error(), platform::runtimeconfig::kDatabaseURLRequired)) {
      return errDatabaseConfigurationRequired;
    }
    return url.error();
  }

  if (base::Error err = bind(ctx, *url, *user_id)) {
    for (const base::Error& named :
         {platform::localadmin::ErrAlreadyConfigured, platform::localadmin::ErrUserNotFound,
          platform::localadmin::ErrUserIneligible, errDatabaseConnection}) {
      if (base::Is(err, named)) return named;
    }
    return errBindingFailed;
  }
  out << "local administrator binding completed\n";
  out.flush();
  if (!out) return errSuccessOutput;
  return {};
}

base::Error bindExisting(const base::Context& ctx, std::string_view database_url,
                         const base::uuid::Uuid& user_id) {
  // The pool connects on first use, so an unreachable database shows as a failed binding.
  base::pg::PoolOptions options;
  options.max_conns = 1;
  options.connect_at_open = false;
  auto pool = base::pg::Pool::Open(ctx, database_url, options);
  if (!pool) return errDatabaseConnection;
  base::Error err;
  {
    platform::localadmin::Store store(
        *pool, nullptr,
        std::vector<platform::localadmin::Option>{platform::localadmin::WithBusinessTables(
            std::vector<std::string>(std::begin(initialdata::kBusinessTables),
                                     std::end(initialdata::kBusinessTables)))});
    err = store.BindExisting(ctx, user_id);
  }
  pool->Close();
  return err;
}

}  // namespace localadminbind
