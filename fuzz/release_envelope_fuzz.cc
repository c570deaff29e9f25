// The release envelope arrives from the network and from the state row. Whatever the parser
// accepts must have canonical bytes that, sent again as the manifest, parse to the same bytes:
// otherwise a signer and this reader could disagree on what a signature covers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/product/identity_testing.h"
#include "platform/softwareupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    platform::product::ConfigureTestIdentity();
    return true;
  }();
  (void)configured;
  namespace su = platform::softwareupdate;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = su::ParseManifest(text);
  if (!envelope) return 0;
  auto canonical = envelope->Manifest.CanonicalBytes();
  if (!canonical) std::abort();
  auto again = su::ParseManifest("{\"manifest\":" + *canonical + ",\"signature\":\"" +
                                 envelope->Signature + "\"}");
  if (!again || again->Manifest.CanonicalBytes().value_or("") != *canonical) std::abort();
  return 0;
}
