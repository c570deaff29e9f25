/*
 * Picks the operation that the arguments ask for, checks the typed confirmations and writes the
 * removal report. IsRemovalCommand decides between the two entry points: runRemovalCommand for the
 * preview and the removal, runCommand for the install, the upgrade and the reset. In both, the
 * arguments and the confirmation are checked first, the database URL is resolved next and the
 * operation runs last, so a refused command touches neither resolver nor data. The destructive
 * commands need their phrase twice, in the argument and in an environment variable.
 */
#include "cmd/varnestra-install-demo-data/commands.h"

#include "base/unicode/unicode.h"

namespace installdemo {
namespace {

constexpr std::string_view kResetArg = "--reset-business-data=DELETE-ALL-BUSINESS-DATA";
constexpr std::string_view kResetPhrase = "DELETE-ALL-BUSINESS-DATA";
constexpr std::string_view kRemoveArg = "--remove-demo-data=DELETE-DEMO-DATA";
constexpr std::string_view kRemovePhrase = "DELETE-DEMO-DATA";
constexpr std::string_view kPreviewArg = "--remove-demo-data-preview";
constexpr std::string_view kUpgradeArg = "--upgrade-analysis-fixtures";

// A value that is unset or only blanks gives the relative default.
std::string AttachmentDir(const EnvReader& env) {
  std::string dir(base::unicode::TrimSpace(env("VARNESTRA_ATTACHMENT_DIR")));
  return dir.empty() ? "data/attachments" : dir;
}

// A user's text on one line of the report: its control characters (a tab, a line break) would
// break the report's lines apart.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 text would be negative
    // there, count as below 0x20 and be blanked. Each control byte becomes one blank, so the
    // length stays the same.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// rows under their heading, one per line; nothing at all when there are none.
void WriteNamedRows(const std::vector<initialdata::DemoRemovalOtherRow>& rows,
                    std::string_view heading, std::ostream& out) {
  if (rows.empty()) return;
  out << heading << '\n';
  for (const initialdata::DemoRemovalOtherRow& r : rows) {
    out << r.Kind << '\t' << OneLine(r.Name);
    // An empty detail drops its tab too, so such a row has two columns, not an empty third one.
    if (!r.Detail.empty()) out << '\t' << OneLine(r.Detail);
    out << '\n';
  }
}

}  // namespace

bool IsRemovalCommand(const std::vector<std::string>& args) {
  // The prefix also takes in a wrong or missing phrase, such as --remove-demo-data=DELETE, so that
  // it gets the refusal that explains the confirmation rather than the usage text.
  return args.size() == 1 &&
         (args[0] == kPreviewArg || std::string_view(args[0]).starts_with("--remove-demo-data"));
}

base::Error run(const base::Context& ctx, const EnvReader& env, const URLResolver& resolve,
                const InstallOp& install) {
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) return url.error();
  return install(ctx, *url, AttachmentDir(env));
}

base::Error runCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       const EnvReader& env, const URLResolver& resolve, const Operations& ops) {
  if (args.empty()) return run(ctx, env, resolve, ops.install);
  if (args.size() > 1) return errUsage;
  const std::string_view arg = args[0];
  // Matched by prefix for the same reason as the removal: a mistyped phrase must reach the refusal
  // below.
  const bool reset = arg.starts_with("--reset-business-data");
  // The phrase is compared untrimmed: a confirmation with a stray blank is not the phrase.
  if (reset &&
      (arg != kResetArg || env("VARNESTRA_CONFIRM_BUSINESS_DATA_DELETION") != kResetPhrase)) {
    return errResetRefused;
  }
  // Past this line the argument is either the confirmed reset or the upgrade, which is why the
  // code below tests only reset.
  if (!reset && arg != kUpgradeArg) return errUsage;
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) return url.error();
  if (reset) return ops.reset(ctx, *url, AttachmentDir(env));
  return ops.upgrade(ctx, *url);
}

base::Error runRemovalCommand(const base::Context& ctx, std::string_view arg, const EnvReader& env,
                              const URLResolver& resolve, const Operations& ops,
                              std::ostream& out) {
  const bool preview = arg == kPreviewArg;
  // The preview needs no confirmation; the removal needs both the exact argument and the exact
  // variable, compared untrimmed.
  if (!preview &&
      (arg != kRemoveArg || env("VARNESTRA_CONFIRM_DEMO_DATA_DELETION") != kRemovePhrase)) {
    return errRemoveRefused;
  }
  auto url = platform::runtimeconfig::ToolDatabaseURL(ctx, env, resolve);
  if (!url) return url.error();
  // The report is written only after the operation has returned, so a write error below concerns
  // the report and not the deletion.
  auto report = preview ? ops.preview(ctx, *url) : ops.remove(ctx, *url, AttachmentDir(env));
  if (!report) return report.error();
  WriteNamedRows(report->OtherRows,
                 preview
                     ? "rows of other owners that the removal deletes with the demonstration data:"
                     : "rows of other owners deleted with the demonstration data:",
                 out);
  // An execution case is the office's own record and stays; whoever confirms should still know
  // which ones lose the quote version they were made from.
  WriteNamedRows(report->KeptRows,
                 preview ? "rows of other owners that the removal keeps but whose source quote "
                           "version it deletes:"
                         : "rows of other owners kept though their source quote version was "
                           "deleted:",
                 out);
  for (const initialdata::DemoRemovalCount& c : report->Counts) {
    out << c.Table << '\t' << c.Count << '\n';
    // Stream errors stick, so this also catches a failure while the named rows were written.
    if (!out) return base::Error("write demo removal report: write failed");
  }
  out << (preview ? "dry run only; no data deleted" : "demo data deleted") << '\n';
  // Buffered text may fail only when it is pushed out, so the flush comes before the last check.
  // That check also covers a report without counts, which skips the loop.
  out.flush();
  if (!out) return base::Error("write demo removal report: write failed");
  return {};
}

std::string_view SuccessLine(const std::vector<std::string>& args) {
  // Meant for arguments that runCommand has accepted: with the install and the upgrade ruled out,
  // only the reset is left.
  if (args.empty()) return "demo data installed";
  if (args[0] == kUpgradeArg) return "demo analysis fixtures upgraded";
  return "business data deleted and demo data installed";
}

}  // namespace installdemo
