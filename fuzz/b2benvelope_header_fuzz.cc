// B2B envelope headers arrive from other companies through the gateway. The recipient recomputes
// the associated data from the parsed header, so whatever the parser accepts must serialise to
// bytes that parse back to the same header: otherwise sender and recipient could authenticate
// different texts for one envelope. The ciphertext is empty, so seeds carry its hash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/b2b/envelope/b2benvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace env = platform::b2b::envelope;
  env::Envelope envelope;
  envelope.Header.assign(reinterpret_cast<const char*>(data), size);
  auto header = env::ParseHeader(envelope);
  if (!header) return 0;
  envelope.Header = env::CanonicalHeader(*header);
  auto again = env::ParseHeader(envelope);
  if (!again || !(*again == *header)) std::abort();
  return 0;
}
