// X.509 certificates for our own local TLS servers: a self-signed ECDSA P-256 server identity
// (made once, kept in files), the PEM text those files hold, and a parse of a certificate into
// the few facts a caller checks (expiry, names, key kind). Certificates and keys travel as DER
// bytes in std::string; OpenSSL stays in x509.cc.
//
// Functions only, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace base::crypto {

inline const base::Error kInvalidPem = base::Sentinel("invalid pem block");
inline const base::Error kInvalidCertificate = base::Sentinel("invalid x509 certificate");
inline const base::Error kInvalidPrivateKey = base::Sentinel("invalid pkcs8 private key");
inline const base::Error kKeyCertificateMismatch =
    base::Sentinel("private key does not match certificate public key");

// What a self-signed server certificate says about itself.
struct SelfSignedServerRequest {
  std::string common_name;
  std::string ip_address;       // the one IP address entry (IPv4 or IPv6 text); "" for none
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;   // Unix seconds
};

// A new identity. private_key_pkcs8 is secret: the caller wipes it (Wipe, aead.h) after use.
struct ServerIdentity {
  std::string certificate_der;
  std::string private_key_pkcs8;
};

// A fresh P-256 key and a certificate signed by it with ECDSA-SHA256: random 128-bit serial,
// issuer = subject = the common name, not a CA, key usage digital signature, extended key usage
// server authentication.
Result<ServerIdentity> MakeSelfSignedP256Server(const SelfSignedServerRequest& request);

// "-----BEGIN <type>-----", the base64 of der in lines of 64, "-----END <type>-----", each line
// ending in "\n".
std::string PemEncode(std::string_view type, base::encoding::ByteView der);
// The DER of the one block of `type` that text holds; kInvalidPem when it holds anything else
// (another type, a second block, headers, bad base64, other text than white space around it).
Result<std::string> PemDecodeOne(std::string_view type, std::string_view text);

// The facts of a certificate that our callers and tests look at.
struct CertificateInfo {
  std::string subject_common_name;
  std::string issuer_common_name;
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries as text
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  bool is_ca = false;
  bool p256_key = false;           // the public key is an EC key on P-256
  bool ecdsa_sha256 = false;       // the signature algorithm
  bool signed_by_own_key = false;  // the signature verifies with the certificate's own key
  bool digital_signature = false;  // key usage bit
  bool server_auth = false;        // extended key usage
  std::size_t serial_bytes = 0;    // length of the serial's magnitude
};

// kInvalidCertificate unless der is exactly one DER certificate.
Result<CertificateInfo> ParseCertificate(base::encoding::ByteView der);

// kInvalidPrivateKey when pkcs8 is not a PKCS #8 private key, kInvalidCertificate for a bad
// certificate, kKeyCertificateMismatch when the key is not the certificate's.
Error CheckCertificateKeyPair(base::encoding::ByteView certificate_der,
                              base::encoding::ByteView private_key_pkcs8);

}  // namespace base::crypto
