// This product's identity. Every program of ours calls ConfigureIdentity() as the first
// statement of main, before any code that derives a name or a port from the identity.
#pragma once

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

inline void ConfigureIdentity() { platform::product::Configure(kIdentity); }

}  // namespace varnestraproduct
