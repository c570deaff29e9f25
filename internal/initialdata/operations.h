// The demonstration data's maintenance operations beyond the first installation: the upgrade of
// an older installation, the business-data reset and the removal with its preview. The reset and
// the removal need the database to themselves (the server stopped): they refuse while any other
// client session is connected, and again once every business table is locked.
// Functions only, safe to call from any thread; each opens its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace initialdata {

inline const base::Error ErrUnsafeAttachmentRoot = base::Sentinel("unsafe attachment root");
inline const base::Error ErrResetRequiresExclusiveDatabase =
    base::Sentinel("business data reset requires exclusive database access");
inline const base::Error ErrConcurrentAttachmentWrite =
    base::Sentinel("attachment root changed during reset");
inline const base::Error ErrDemoRemovalLineQueueActive =
    base::Sentinel("demo data removal requires an idle LINE sync queue");

// One line of the removal report: how many rows of a table the removal deletes.
struct DemoRemovalCount {
  std::string Table;
  std::int64_t Count = 0;
};

// A row that is not demonstration data yet goes with it, because it was built on demonstration
// rows (a quote of demonstration items, its attachment, an inquiry of a demonstration customer,
// their AI jobs): Kind "quote" (Name its number, Detail its case outcome), "attachment" (its
// file name), "inquiry" (its title), "AI job" (its id, Detail its task type), or "AI usage
// ledger rows" (Name their count). Of the rows that stay: "execution case" (its name, Detail the
// numbers of the quotes whose versions it was made from that go).
struct DemoRemovalOtherRow {
  std::string Kind;
  std::string Name;
  std::string Detail;
};

// What the removal deletes: the rows of other owners by name, so that whoever confirms the
// removal knows about them, then every table's count. KeptRows names the office's execution
// cases made from a quote version that goes: the case stays with its lines, estimates, payments
// and invoices, but its source version no longer exists.
struct DemoRemovalReport {
  std::vector<DemoRemovalOtherRow> OtherRows;
  std::vector<DemoRemovalCount> Counts;
  std::vector<DemoRemovalOtherRow> KeptRows;
};

// Brings an installation holding only the first layer forward.
base::Error UpgradeDemoAnalysisV2(const base::Context& ctx, std::string_view database_url);
// Empties every business table and installs the demonstration again.
base::Error ResetAndInstallDemoV1(const base::Context& ctx, std::string_view database_url,
                                  std::string_view attachment_root);
// What the removal would delete, table by table; deletes nothing.
base::Result<DemoRemovalReport> PreviewDemoRemoval(const base::Context& ctx,
                                                   std::string_view database_url);
// Deletes the demonstration data and its files; the report of what went.
base::Result<DemoRemovalReport> RemoveDemoData(const base::Context& ctx,
                                               std::string_view database_url,
                                               std::string_view attachment_root);

}  // namespace initialdata
