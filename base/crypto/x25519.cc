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

// The u-coordinates of the points of small order, on the curve and on its twist, little-endian,
// and the two of them that fit in 255 bits once more as p + u (p = 2^255 - 19). libsodium checks
// the same list before its multiplication.
constexpr std::uint8_t kSmallOrder[][32] = {
    // 0 (order 2) and 1 (order 4)
    {0},
    {1},
    // the u-coordinates of the points of order 8
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    // p - 1 (order 4, on the twist), p (0) and p + 1 (1)
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

bool X25519Usable(base::encoding::ByteView public_key) {
  if (public_key.size() != 32) return false;
  std::uint8_t u[32];
  std::copy(public_key.begin(), public_key.end(), u);
  u[31] &= 0x7f;
  return std::none_of(
      std::begin(kSmallOrder), std::end(kSmallOrder),
      [&u](const std::uint8_t(&point)[32]) { return std::equal(u, u + 32, point); });
}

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
