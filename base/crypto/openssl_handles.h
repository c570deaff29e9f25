// OpenSSL handles owned by unique_ptr, and the failure shape of the primitives built on them.
// Included only by this package's sources: OpenSSL's headers stay out of its public ones.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base::crypto::openssl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL keeps failures in a per-thread queue; leaving them there would confuse the next
// caller on this thread that reads it (libcurl's TLS, for one).
inline base::Error Failure(std::string_view algorithm, const char* stage) {
  ERR_clear_error();
  return base::Error(std::string(algorithm) + ": " + stage + " failed");
}

}  // namespace base::crypto::openssl
