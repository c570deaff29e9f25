/*
 * Makes a TLS client handshake on a socket that is already connected, just to read the server's
 * leaf certificate, and returns it DER encoded.
 */
#include "tests/tls/presented_certificate.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace vtest {

base::Result<std::string> PresentedCertificate(int fd) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return base::Fail(base::Error("presented certificate: no tls context"));
  // Trust is the caller's business: it judges the certificate by its hash.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // SSL_set_fd does not hand over the socket, so freeing ssl leaves fd open.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_connect(ssl.get()) != 1) {
    return base::Fail(base::Error("presented certificate: tls handshake failed"));
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
  // With a null output i2d_X509 only measures; -1 folds a missing certificate into the same check.
  const int length = cert ? i2d_X509(cert.get(), nullptr) : -1;
  if (length <= 0) return base::Fail(base::Error("presented certificate: none presented"));
  std::string der(static_cast<size_t>(length), '\0');
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace vtest
