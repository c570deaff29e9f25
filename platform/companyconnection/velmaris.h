// The maker's fixed names: the company domain with its two reserved hosts, the connector and
// website origins, and the four-character prefixes of the tokens the connector service issues.
// Shared by the pairing client, the connector secret and the credential restore client, so that
// all of them accept the same forms.
#pragma once

#include <string_view>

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

inline constexpr std::string_view kDeviceSecretPrefix = "vmds";
inline constexpr std::string_view kInstallationCredentialPrefix = "vmic";

// prefix followed by exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool HasTokenForm(std::string_view value, std::string_view prefix);
// A pairing id the connector service hands out: 1 to 100 characters of A-Z, a-z, 0-9, "-", "_".
bool IsPairingID(std::string_view id);
// The service's and the stored forms' white space is ASCII only.
std::string_view TrimSpace(std::string_view s);

}  // namespace platform::companyconnection
