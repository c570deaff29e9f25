/*
 * Turns environment variables into one Configuration and checks the settings that must be right
 * before the server listens. One table ties each variable name to its member; the initial read and
 * the later lookup by name both walk it, so they cover the same set. Values are stored as read,
 * apart from the attachment directory's default. The listen address is therefore trimmed,
 * defaulted and checked only when its raw text is passed to configuredVarnestraServerAddress.
 */
#include "cmd/varnestra-api/configuration.h"

#include <charconv>
#include <string>

#include "base/unicode/unicode.h"
#include "internal/lineinquirysync/credential.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/localtransfer/authority/authority.h"

namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:18088";

// The variables and the member each one fills, listed once for reading and for Variable.
struct VariableField {
  std::string_view name;
  std::string Configuration::*field;
};
// A new variable needs a row here as well as a member: without the row it is neither read nor
// answered by Variable.
constexpr VariableField kVariables[] = {
    {"VARNESTRA_RUNTIME_MODE", &Configuration::runtime_mode},
    {"DATABASE_URL", &Configuration::database_url},
    {"VARNESTRA_ATTACHMENT_DIR", &Configuration::attachment_dir},
    {"VARNESTRA_WEB_DIR", &Configuration::web_dir},
    {"VARNESTRA_HTTP_ADDR", &Configuration::http_addr},
    {"VARNESTRA_CONNECTOR_ACTIVATION_ENDPOINT", &Configuration::connector_activation_endpoint},
    {"VARNESTRA_FIELD_LINK_ADDR", &Configuration::field_link_addr},
    {"VARNESTRA_FIELD_LINK_STATE_DIR", &Configuration::field_link_state_dir},
    {"VARNESTRA_FIELD_LINK_ADVERTISED_ENDPOINT", &Configuration::field_link_advertised_endpoint},
    {"VARNESTRA_EMBEDDING_HELPER_DIR", &Configuration::embedding_helper_dir},
};

base::Error AddressRefused(std::string_view reason) {
  return base::WithMessage(kListenerAddress,
                           kListenerAddress.Message() + ": " + std::string(reason));
}

}  // namespace

// An unset attachment directory answers with its default here, since ReadConfiguration has already
// filled the member in.
std::string Configuration::Variable(std::string_view name) const {
  for (const VariableField& v : kVariables) {
    if (v.name == name) return this->*v.field;
  }
  return {};
}

Configuration ReadConfiguration(const platform::companions::EnvironmentReader& env) {
  Configuration config;
  for (const VariableField& v : kVariables) config.*v.field = env(v.name);
  if (config.attachment_dir.empty()) config.attachment_dir = std::string(kDefaultAttachmentDir);
  return config;
}

base::Error ConfigureIssuedPrefixes(const platform::companions::EnvironmentReader& env) {
  // The list deduces a single function pointer type, so all three must share one signature. They
  // run in order, and a failure leaves the earlier ones already applied.
  for (auto configure : {&lineinquirysync::ConfigureCredentialPrefix,
                         &platform::companyconnection::ConfigureIssuedPrefixes,
                         &platform::localtransfer::authority::ConfigureDeviceCredentialPrefix}) {
    if (base::Error err = configure(env)) return err;
  }
  return {};
}

base::Result<std::string> configuredVarnestraServerAddress(std::string_view raw) {
  std::string addr(base::unicode::TrimSpace(raw));
  if (addr.empty()) return std::string(kDefaultAddress);
  // Splitting at the last colon makes "::1:8080" host "::1" and port "8080"; the colon left in the
  // host then earns the more exact refusal. A bracketed host such as "[::1]" skips that and fails
  // the host comparison below.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(AddressRefused("missing port in address"));
  const std::string_view host = std::string_view(addr).substr(0, colon);
  const std::string_view port = std::string_view(addr).substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return base::Fail(AddressRefused("too many colons in address"));
  }
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
  // end check refuses it. A leading plus sign or an overflow shows up in ec.
  const bool decimal = !port.empty() && ec == std::errc() && end == port.data() + port.size();
  if (host != "127.0.0.1" || !decimal || number < 1 || number > 65535) {
    return base::Fail(kListenerAddress);
  }
  return addr;
}
