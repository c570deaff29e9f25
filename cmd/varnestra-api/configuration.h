// Start-up stage 1: the server's configuration, read from the environment once, before anything
// else, into one plain value that every later stage reads. Nothing below the start-up reads the
// environment for these variables again.
// The value is read-only after ReadConfiguration, so any thread may read it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "platform/companions/locations.h"

// What the variables held at start; unset and empty are the same.
struct Configuration {
  std::string runtime_mode;                    // VARNESTRA_RUNTIME_MODE
  std::string database_url;                    // DATABASE_URL (development mode)
  std::string attachment_dir;                  // VARNESTRA_ATTACHMENT_DIR, or "data/attachments"
  std::string web_dir;                         // VARNESTRA_WEB_DIR; empty: no web application
  std::string http_addr;                       // VARNESTRA_HTTP_ADDR as set, untrimmed
  std::string connector_activation_endpoint;   // VARNESTRA_CONNECTOR_ACTIVATION_ENDPOINT
  std::string field_link_addr;                 // VARNESTRA_FIELD_LINK_ADDR; empty: no field link
  std::string field_link_state_dir;            // VARNESTRA_FIELD_LINK_STATE_DIR
  std::string field_link_advertised_endpoint;  // VARNESTRA_FIELD_LINK_ADVERTISED_ENDPOINT
  std::string embedding_helper_dir;            // VARNESTRA_EMBEDDING_HELPER_DIR

  // The configuration as an environment, for the readers that take one: each variable above
  // answers its value as read at start, every other name answers empty.
  std::string Variable(std::string_view name) const;
};

inline constexpr std::string_view kDefaultAttachmentDir = "data/attachments";

// Reads every variable of Configuration through env. Cannot fail: each value is checked by the
// stage that uses it, so that its error names that stage.
Configuration ReadConfiguration(const platform::companions::EnvironmentReader& env);

// The prefixes of the tokens the maker's services issue (the LINE sync credential, the connector's
// device secret and installation credential, the exchange authority's device credential), each
// read through env by the package that owns the token. The first wrong setting is the error, and
// it names the setting.
base::Error ConfigureIssuedPrefixes(const platform::companions::EnvironmentReader& env);

// Every refusal of the listen address is this error (base::Is), with the reason after it when
// there is one.
inline const base::Error kListenerAddress =
    base::Sentinel("varnestra HTTP listener must use 127.0.0.1:port");

// The loopback listen address from the raw VARNESTRA_HTTP_ADDR: trimmed, "127.0.0.1:18088" when
// empty; only 127.0.0.1 with a decimal port in 1..65535, because the loopback side trusts its
// peer.
base::Result<std::string> configuredVarnestraServerAddress(std::string_view raw);
