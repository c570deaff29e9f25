// Signed documents arrive from sibling installations over direct streams and as files. Whatever
// the strict readers accept must write back to bytes they read the same way: the header is what
// the signature covers, so a reader and a writer that disagreed could verify one text and act on
// another.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/localtransfer/receipt/receipt.h"
#include "platform/localtransfer/verification/verification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace verification = platform::localtransfer::verification;
  namespace receipt = platform::localtransfer::receipt;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto header = verification::DecodeHeader(input)) {
    auto again = verification::DecodeHeader(verification::EncodeHeader(*header));
    if (!again || !(*again == *header)) std::abort();
  }
  if (auto envelope = receipt::DecodeDocument(input)) {
    auto again = receipt::DecodeDocument(receipt::EncodeDocument(*envelope));
    if (!again || again->Header != envelope->Header || again->Payload != envelope->Payload ||
        again->Signature != envelope->Signature) {
      std::abort();
    }
  }
  return 0;
}
