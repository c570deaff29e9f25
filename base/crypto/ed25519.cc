/*
 * Implements Ed25519 on OpenSSL's EVP interface. Each call checks lengths, loads the raw key bytes
 * into a key handle of its own and keeps nothing for the next call. Generation draws a random seed
 * and goes through the same derivation as a stored seed, so both give pairs of the same form.
 */
#include "base/crypto/ed25519.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/crypto/openssl_handles.h"
#include "base/crypto/random.h"

namespace base::crypto {
namespace {

using openssl::MdCtx;
using openssl::Pkey;

base::Error Ed25519Failure(const char* stage) { return openssl::Failure("ed25519", stage); }

// Gives an empty handle when OpenSSL refuses the key. Callers check for 32 bytes first, so that a
// wrong length is reported as kInvalidEd25519Key and not as an OpenSSL failure.
Pkey PrivateKey(const base::encoding::ByteView& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

base::Result<Ed25519KeyPair> Ed25519FromSeed(base::encoding::ByteView seed) {
  if (seed.size() != 32) return base::Fail(base::Wrap(kInvalidEd25519Key, "seed not 32 bytes"));
  Pkey key = PrivateKey(seed);
  if (!key) return base::Fail(Ed25519Failure("load private key"));
  Ed25519KeyPair pair;
  std::copy(seed.begin(), seed.end(), pair.seed.begin());
  // OpenSSL reads len as the room in the buffer and sets it to the bytes written, hence the second
  // check below.
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return base::Fail(Ed25519Failure("derive public key"));
  }
  return pair;
}

// There is no error to return, so a failure ends the process and no caller ever receives a
// half-made pair.
Ed25519KeyPair Ed25519Generate() {
  Ed25519Seed seed;
  FillRandom(seed);
  auto pair = Ed25519FromSeed(seed);
  // Only an allocation failure inside OpenSSL gets here.
  if (!pair) {
    std::fprintf(stderr, "%s\n", pair.error().Message().c_str());
    std::abort();
  }
  return *pair;
}

base::Result<Ed25519Signature> Ed25519Sign(base::encoding::ByteView seed,
                                           base::encoding::ByteView message) {
  if (seed.size() != 32) return base::Fail(base::Wrap(kInvalidEd25519Key, "seed not 32 bytes"));
  Pkey key = PrivateKey(seed);
  if (!key) return base::Fail(Ed25519Failure("load private key"));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail(Ed25519Failure("allocate context"));
  // Ed25519 hashes internally, so no digest is named.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(Ed25519Failure("sign init"));
  }
  Ed25519Signature sig;
  std::size_t len = sig.size();
  // Ed25519 has no update step in OpenSSL: the whole message must be passed in one call.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return base::Fail(Ed25519Failure("sign"));
  }
  return sig;
}

bool Ed25519Verify(base::encoding::ByteView public_key, base::encoding::ByteView message,
                   base::encoding::ByteView signature) noexcept {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so empty handles never reach OpenSSL. Comparing with 1
  // matters because EVP_DigestVerify can return a negative value on error, which would otherwise
  // count as true.
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // A refusal can leave entries in the thread's OpenSSL error queue, which a later failure might
  // report as its own. This empties the whole queue, older entries included.
  ERR_clear_error();
  return ok;
}

}  // namespace base::crypto
