/*
 * Writes quote history records as JSON into a streaming Writer, with the member order fixed by the
 * order of the calls. Each WriteJson overload opens and closes its own object, while the members
 * that a summary and a detail have in common come from a helper that writes no braces. Optional
 * texts pass through one helper that turns absence into null, so a reader finds the same keys in
 * every record of a type.
 */
#include "base/timeutil/rfc3339.h"
#include "internal/varnestras/history/history.h"

namespace varnestras::history {
namespace {

using base::json::Writer;

// The caller must have written the key already, so both branches have to produce a value. A
// present but empty string goes out as a string, not as null.
void PutOptional(Writer& out, const std::optional<std::string>& s) {
  if (s) {
    out.String(*s);
  } else {
    out.Null();
  }
}

// The detail repeats the summary's members at its own top level.
void WriteSummaryMembers(Writer& out, const VersionSummary& v) {
  out.Key("quoteCaseId").String(v.QuoteCaseID.ToString());
  out.Key("quoteNumber").String(v.QuoteNumber);
  out.Key("quoteVersionId").String(v.QuoteVersionID.ToString());
  out.Key("versionNo").Int(v.VersionNo);
  out.Key("customerName").String(v.CustomerName);
  out.Key("projectName");
  PutOptional(out, v.ProjectName);
  out.Key("varnestraFormat").String(v.VarnestraFormat);
  out.Key("netTotal").Int(v.NetTotal);
  out.Key("taxTotal").Int(v.TaxTotal);
  out.Key("grossTotal").Int(v.GrossTotal);
  out.Key("savedAt").String(base::timeutil::FormatRfc3339Nano(v.SavedAt));
  out.Key("rfqChannel");
  PutOptional(out, v.RFQChannel);
}

}  // namespace

void WriteJson(Writer& out, const VersionSummary& v) {
  out.BeginObject();
  WriteSummaryMembers(out, v);
  out.EndObject();
}

void WriteJson(Writer& out, const VersionDetail& v) {
  out.BeginObject();
  // Calling WriteJson for the summary here would open a second object; the helper adds its members
  // to the one already open.
  WriteSummaryMembers(out, v.Summary);
  out.Key("reporter").BeginObject();
  out.Key("name").String(v.Reporter.Name);
  out.Key("phone").String(v.Reporter.Phone);
  out.Key("email").String(v.Reporter.Email);
  out.EndObject();
  // The document is JSON already, so it goes in through Raw; String would turn it into quoted
  // text.
  out.Key("document").Raw(v.Document);
  out.EndObject();
}

void WriteJson(Writer& out, const DraftSummary& d) {
  out.BeginObject();
  out.Key("draftId").String(d.DraftID.ToString());
  out.Key("quoteCaseId").String(d.QuoteCaseID.ToString());
  out.Key("quoteNumber").String(d.QuoteNumber);
  out.Key("revision").Int(d.Revision);
  out.Key("customerName").String(d.CustomerName);
  out.Key("projectName");
  PutOptional(out, d.ProjectName);
  out.Key("varnestraFormat").String(d.VarnestraFormat);
  out.Key("grossTotal").Int(d.GrossTotal);
  out.Key("updatedAt").String(base::timeutil::FormatRfc3339Nano(d.UpdatedAt));
  out.EndObject();
}

void WriteJson(Writer& out, const DraftResponse& d) {
  out.BeginObject();
  out.Key("draftId").String(d.DraftID.ToString());
  out.Key("quoteCaseId").String(d.QuoteCaseID.ToString());
  out.Key("revision").Int(d.Revision);
  out.Key("document").Raw(d.Document);
  out.Key("netTotal").Int(d.NetTotal);
  out.Key("taxTotal").Int(d.TaxTotal);
  out.Key("grossTotal").Int(d.GrossTotal);
  out.Key("identityLocked").Bool(d.IdentityLocked);
  out.Key("varnestraFormat").String(d.VarnestraFormat);
  out.EndObject();
}

}  // namespace varnestras::history
