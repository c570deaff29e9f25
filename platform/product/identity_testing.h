// An identity for the platform packages' own tests. It belongs to no product, so those tests
// need no product package, and every name they expect shows that it comes from the identity.
#pragma once

#include "platform/product/product.h"

namespace platform::product {

inline const Identity kTestIdentity = {
    .Code = "SAMPLE",
    .Slug = "sample",
    .InstallName = "Sample",
    .InternalName = "Velmaris Sample",
    .PublicOriginPort = 28090,
    .DatabasePort = 25432,
};

inline void ConfigureTestIdentity() { Configure(kTestIdentity); }

}  // namespace platform::product
