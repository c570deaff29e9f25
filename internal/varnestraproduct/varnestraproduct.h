// This product's identity. Every program of ours calls ConfigureIdentity() as the first
// statement of main, before any code that derives a name or a port from the identity.
#pragma once

#include <string_view>

#include "platform/product/product.h"

namespace varnestraproduct {

inline const platform::product::Identity kIdentity = {
    .Code = "VARNESTRA",
    .Slug = "varnestra",
    .InstallName = "Varnestra",
    .InternalName = "Velmaris Varnestra",
    .PublicOriginPort = 18090,
    .DatabasePort = 15432,
};

// The maker's attribution and tagline that every answer of the server carries (the tagline is
// sent percent-encoded, since header values are ASCII).
inline constexpr std::string_view kProductAttribution = "VelmarisHQ";
inline constexpr std::string_view kProductTagline = "報價精準工程安心";

inline void ConfigureIdentity() { platform::product::Configure(kIdentity); }

}  // namespace varnestraproduct
