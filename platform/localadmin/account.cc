/*
 * Writes the access status as JSON, either into a writer the caller holds or as a string of its
 * own, with one function fixing the member order for both.
 */
#include "platform/localadmin/account.h"

#include "base/json/writer.h"

namespace platform::localadmin {
namespace {

// An absent value becomes null, so the member itself is still written.
void OptionalString(base::json::Writer& out, const std::optional<std::string>& s) {
  if (s) {
    out.String(*s);
  } else {
    out.Null();
  }
}

}  // namespace

void WriteAccessStatus(base::json::Writer& out, const AccessStatus& status) {
  out.BeginObject().Key("state").String(status.state);
  out.Key("companyAccessStage").String(status.company_access_stage);
  OptionalString(out.Key("hostname"), status.hostname);
  OptionalString(out.Key("cloudState"), status.cloud_state);
  out.Key("termsVersion").String(status.terms_version);
  out.Key("termsUrl").String(status.terms_url);
  out.EndObject();
}

std::string ToJson(const AccessStatus& status) {
  base::json::Writer out;
  WriteAccessStatus(out, status);
  return out.str();
}

}  // namespace platform::localadmin
