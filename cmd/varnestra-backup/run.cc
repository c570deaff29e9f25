/*
 * Turns a command line into one of three backup operations and the lines to log for it. Run checks
 * the argument count, refuses the transfer commands, then hands create and restore to their
 * helpers and serves verify itself. Each helper checks its own operand, resolves the database URL,
 * fills an options struct from trimmed settings and calls the operation it was given. The first
 * failure is returned as the error and nothing after it runs, so an operation is reached only with
 * complete options.
 */
#include "cmd/varnestra-backup/run.h"

#include <fmt/format.h>

#include <array>

#include "base/unicode/unicode.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace varnestrabackup {
namespace {

// Refused on this platform before any argument, setting, file or network is looked at.
constexpr std::array<std::string_view, 9> kTransferCommands = {
    "freeze-source", "abort-source", "bind-source",      "source-ai-export", "finish-source",
    "target-keys",   "target-proof", "target-ai-import", "target-import"};

// Used by create alone: restore has no default directory and fails without the setting.
constexpr std::string_view kDefaultAttachmentDir = "data/attachments";
constexpr std::string_view kDefaultHealthURL = "http://127.0.0.1:18088/health/live";

// Trims the value, so a setting made of blanks counts as unset both for the fallback in SettingOr
// and for restore's check of the directory.
std::string Setting(const EnvironmentLookup& env, std::string_view name) {
  return std::string(base::unicode::TrimSpace(env(name)));
}

std::string SettingOr(const EnvironmentLookup& env, std::string_view name,
                      std::string_view fallback) {
  std::string value = Setting(env, name);
  return value.empty() ? std::string(fallback) : value;
}

base::Result<std::vector<std::string>> RunCreate(const base::Context& ctx,
                                                 const std::vector<std::string>& args,
                                                 const EnvironmentLookup& env,
                                                 const DatabaseURLResolver& resolve,
                                                 const CreateFunc& create) {
  // args[0] is the command itself, so a size of 2 means exactly one operand.
  if (args.size() != 2) return base::Fail("create requires DESTINATION");
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) return base::Fail(url.error());
  platform::backup::CreateOptions options;
  options.DatabaseURL = *url;
  options.AttachmentDir = SettingOr(env, "VARNESTRA_ATTACHMENT_DIR", kDefaultAttachmentDir);
  // Taken as typed, unlike the settings: blanks in an operand belong to the path.
  options.Destination = args[1];
  options.HealthURL = SettingOr(env, "VARNESTRA_HEALTH_URL", kDefaultHealthURL);
  options.PGDumpPath = SettingOr(env, "VARNESTRA_PG_DUMP", "pg_dump");
  auto created = create(ctx, options);
  if (!created) return base::Fail(created.error());
  return std::vector<std::string>{fmt::format(
      "backup created at {} with {} attachment files, migration version {}", created->path,
      created->manifest.Attachments.size(), created->manifest.MigrationVersion)};
}

base::Result<std::vector<std::string>> RunRestore(const base::Context& ctx,
                                                  const std::vector<std::string>& args,
                                                  const EnvironmentLookup& env,
                                                  const DatabaseURLResolver& resolve,
                                                  const RestoreFunc& restore) {
  if (args.size() != 2) return base::Fail("restore requires BACKUP_DIRECTORY");
  // Read without a fallback, so that an unset directory stays empty and the checks below can see
  // it.
  const std::string attachment_dir = Setting(env, "VARNESTRA_ATTACHMENT_DIR");
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  const base::Error both("DATABASE_URL and VARNESTRA_ATTACHMENT_DIR are required");
  if (!url) {
    // Only a missing URL is merged with a missing directory into one message. Another resolver
    // error, such as a URL given in installed mode, is passed on as it is, even when the directory
    // is missing too.
    if (base::Is(url.error(), platform::runtimeconfig::kDatabaseURLRequired) &&
        attachment_dir.empty()) {
      return base::Fail(both);
    }
    return base::Fail(url.error());
  }
  // The URL was resolved here, but the message still names both settings.
  if (attachment_dir.empty()) return base::Fail(both);
  platform::backup::RestoreOptions options;
  options.DatabaseURL = *url;
  options.AttachmentDir = attachment_dir;
  options.BackupDir = args[1];
  options.HealthURL = SettingOr(env, "VARNESTRA_HEALTH_URL", kDefaultHealthURL);
  options.PGRestorePath = SettingOr(env, "VARNESTRA_PG_RESTORE", "pg_restore");
  auto manifest = restore(ctx, options);
  if (!manifest) return base::Fail(manifest.error());
  // The restore leaves its quarantine marker for the operator to lift; nothing else says so.
  auto marker = platform::machinetransfer::markers::MarkerPath(
      attachment_dir, platform::machinetransfer::markers::kQuarantineSuffix);
  // The notice is the second line, after the success line. If no marker path can be derived, it
  // falls back to a description such as "beside /new", because the restore itself has already
  // succeeded.
  return std::vector<std::string>{
      fmt::format("backup restored and verified with {} attachment files, migration version {}",
                  manifest->Attachments.size(), manifest->MigrationVersion),
      platform::machinetransfer::markers::QuarantineNotice(marker ? *marker
                                                                  : "beside " + attachment_dir)};
}

}  // namespace

base::Result<std::vector<std::string>> Run(const base::Context& ctx,
                                           const std::vector<std::string>& args,
                                           const EnvironmentLookup& env,
                                           const DatabaseURLResolver& resolve,
                                           const CreateFunc& create, const VerifyFunc& verify,
                                           const RestoreFunc& restore) {
  // Four is the longest form in the usage text: target-ai-import with three operands. This check
  // comes before the refusal below, so freeze-source with four operands gets the usage text
  // instead.
  if (args.empty() || args.size() > 4) return base::Fail(std::string(kUsage));
  const std::string& command = args[0];
  // Matches the name alone, so a transfer command with missing operands gets this same answer.
  for (std::string_view refused : kTransferCommands) {
    if (command == refused) return base::Fail("machine transfer is supported on macOS only");
  }
  if (command == "create") return RunCreate(ctx, args, env, resolve, create);
  if (command == "restore") return RunRestore(ctx, args, env, resolve, restore);
  // Verify reads no setting and resolves no database URL, so it works where neither is configured.
  if (command == "verify") {
    if (args.size() != 2) return base::Fail("verify requires BACKUP_DIRECTORY");
    auto manifest = verify(args[1]);
    if (!manifest) return base::Fail(manifest.error());
    return std::vector<std::string>{
        fmt::format("backup verified with {} attachment files, migration version {}",
                    manifest->Attachments.size(), manifest->MigrationVersion)};
  }
  return base::Fail("unknown backup command");
}

}  // namespace varnestrabackup
