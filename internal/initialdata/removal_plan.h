// Private to the package: the removal plan, which decides inside one transaction which rows
// belong to the demonstration. A row belongs when its id is a fixture id, a demonstration actor
// made it, it hangs off a demonstration row, or one of its JSON documents mentions a
// demonstration id. The plan lives in temporary tables dropped at commit; the report counts, and
// the deletion removes, the same rows by the same conditions.
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"
#include "internal/initialdata/operations.h"

namespace initialdata {

// Every fixture id the scripts, the public-works project and the attachment fixtures use, in
// canonical text, sorted and without duplicates.
base::Result<std::vector<std::string>> demoFixtureManifestIDs();

// Creates and fills the plan's sets in tx.
base::Error buildDemoRemovalPlan(const base::Context& ctx, base::pg::Tx& tx);
// Per table, the rows the deletion removes, ordered by table name under the database's collation.
base::Result<std::vector<DemoRemovalCount>> readDemoRemovalReport(const base::Context& ctx,
                                                                  base::pg::Tx& tx);
// The planned rows of quote_cases, attachments, inquiry_todos and ai_jobs that are no fixture
// rows, by name, and the count of the planned usage-ledger rows, in that order; the oldest
// first within each kind.
base::Result<std::vector<DemoRemovalOtherRow>> readDemoRemovalOtherRows(const base::Context& ctx,
                                                                        base::pg::Tx& tx);
// The execution cases whose source quote version, or the source version of one of their
// contract segments, the plan deletes, by name with the numbers of those quotes; the oldest
// first. The cases themselves are no part of the plan.
base::Result<std::vector<DemoRemovalOtherRow>> readDemoRemovalKeptRows(const base::Context& ctx,
                                                                       base::pg::Tx& tx);
// Every part of the report.
base::Result<DemoRemovalReport> readDemoRemovalFullReport(const base::Context& ctx,
                                                          base::pg::Tx& tx);
// Switches the immutability triggers off, deletes the planned rows table by table and switches
// the triggers on again: one script for a transaction that holds the plan.
const std::string& demoRemovalDeletionStatement();

}  // namespace initialdata
