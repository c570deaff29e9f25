#include "base/crypto/x25519.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/crypto/openssl_handles.h"
#include "base/crypto/random.h"

namespace base::crypto {
namespace {

using openssl::Pkey;
using openssl::PkeyCtx;

base::Error X25519Failure(const char* stage) { return openssl::Failure("x25519", stage); }

}  // namespace

base::Result<X25519PublicKey> X25519PublicFromPrivate(base::encoding::ByteView private_key) {
  if (private_key.size() != 32) {
    return base::Fail(base::Wrap(kInvalidX25519Key, "private key not 32 bytes"));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key) return base::Fail(X25519Failure("load private key"));
  X25519PublicKey pub;
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::Fail(X25519Failure("derive public key"));
  }
  return pub;
}

X25519KeyPair X25519Generate() {
  X25519KeyPair pair;
  FillRandom(pair.private_key);
  auto pub = X25519PublicFromPrivate(pair.private_key);
  // Only an allocation failure inside OpenSSL gets here.
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
    std::abort();
  }
  pair.public_key = *pub;
  return pair;
}

base::Result<X25519SharedSecret> X25519(base::encoding::ByteView private_key,
                                        base::encoding::ByteView peer_public_key) {
  if (private_key.size() != 32 || peer_public_key.size() != 32) {
    return base::Fail(base::Wrap(kInvalidX25519Key, "key not 32 bytes"));
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!own || !peer) return base::Fail(X25519Failure("load key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return base::Fail(X25519Failure("init"));
  // OpenSSL refuses an all-zero result itself in derive_set_peer/derive; the check below holds
  // whichever of the two it is.
  X25519SharedSecret shared{};
  std::size_t len = shared.size();
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    ERR_clear_error();
    return base::Fail(kX25519ZeroSecret);
  }
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  if (any == 0) return base::Fail(kX25519ZeroSecret);
  return shared;
}

}  // namespace base::crypto
