// The maker's fixed names: the company domain with its two reserved hosts, the connector and
// website origins, and the four-character prefixes of the tokens the connector service issues.
// Shared by the pairing client, the connector secret and the credential restore client, so that
// all of them accept the same forms.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace platform::companyconnection {

// Every company host name is one label under this domain.
inline constexpr std::string_view kCompanyDomain = "velmaris.com";
// The maker's own hosts under the company domain; no company may take their names.
inline constexpr std::string_view kWebsiteHost = "www.velmaris.com";
inline constexpr std::string_view kConnectorHost = "connector.velmaris.com";

inline constexpr std::string_view kDefaultConnectorOrigin = "https://connector.velmaris.com";
inline constexpr std::string_view kWebsiteOrigin = "https://www.velmaris.com";
inline constexpr std::string_view kActivationPath = "/api/connector/activate";
// A test environment of the maker, accepted only in builds made for it; release builds have none.
inline constexpr std::string_view kApprovedTestOrigin = "";

// The four-character prefixes of the device secrets and installation credentials the connector
// service issues. The service decides them, so each setting replaces its built-in value where the
// service issues another.
inline constexpr std::string_view kDeviceSecretPrefixVariable =
    "VARNESTRA_CONNECTOR_DEVICE_SECRET_PREFIX";
inline constexpr std::string_view kBuiltInDeviceSecretPrefix = "vmds";
inline constexpr std::string_view kInstallationCredentialPrefixVariable =
    "VARNESTRA_CONNECTOR_INSTALLATION_CREDENTIAL_PREFIX";
inline constexpr std::string_view kBuiltInInstallationCredentialPrefix = "vmic";

// Reads both settings through env, once at start; the first wrong one fails with an error that
// names it.
base::Error ConfigureIssuedPrefixes(const std::function<std::string(std::string_view)>& env);
// The configured prefixes, or the built-in ones.
std::string_view DeviceSecretPrefix();
std::string_view InstallationCredentialPrefix();

// prefix followed by exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool HasTokenForm(std::string_view value, std::string_view prefix);
// A pairing id the connector service hands out: 1 to 100 characters of A-Z, a-z, 0-9, "-", "_".
bool IsPairingID(std::string_view id);
// A user code as the service hands it out, without its hyphen: 8 characters of A-Z and 0-9.
bool IsUserCode(std::string_view code);
// The service's and the stored forms' white space is ASCII only.
std::string_view TrimSpace(std::string_view s);

}  // namespace platform::companyconnection
