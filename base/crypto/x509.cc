/*
 * Builds, encodes and reads X.509 certificates with OpenSSL. MakeSelfSignedP256Server fills an
 * X509 object through the small Set and Add helpers, signs it last, and returns certificate and
 * key as DER; ParseCertificate and CheckCertificateKeyPair go the other way and start from the
 * strict DER readers. The PEM functions work on text alone and wipe the intermediate buffers of a
 * successful run, since the block may be a private key. OpenSSL objects sit in unique_ptr with the
 * deleters below, except where ownership passes into another object. Refused input clears
 * OpenSSL's per-thread error queue, so that stale entries don't colour a later call.
 */
#include "base/crypto/x509.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/crypto/openssl_handles.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"

namespace base::crypto {
namespace {

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509NameFree {
  void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
struct X509ExtFree {
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
};
struct X509BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct X509Asn1IntFree {
  void operator()(ASN1_INTEGER* p) const noexcept { ASN1_INTEGER_free(p); }
};
struct X509Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
};
struct X509EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const noexcept { EXTENDED_KEY_USAGE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

base::Error X509Failure(const char* stage) { return openssl::Failure("x509", stage); }

// Parses all of der as one certificate: trailing bytes make it invalid.
Result<X509Ptr> ReadCertificate(base::encoding::ByteView der) {
  // d2i_X509 moves p past the bytes it consumed, so p equals the end of der only when the
  // certificate fills the whole input.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    ERR_clear_error();
    return Fail(kInvalidCertificate);
  }
  return cert;
}

// Reads one PKCS #8 structure with the same whole-input rule as ReadCertificate, then turns it
// into a key. Both steps can fail: the outer structure may parse while the key inside is of an
// unknown or broken kind.
Result<openssl::Pkey> ReadPkcs8(base::encoding::ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, X509Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) {
    ERR_clear_error();
    return Fail(kInvalidPrivateKey);
  }
  openssl::Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    ERR_clear_error();
    return Fail(kInvalidPrivateKey);
  }
  return key;
}

// value must point to the OpenSSL struct that belongs to nid, because X509V3_EXT_i2d picks the
// encoder by nid and can't check the type behind void*. X509_add_ext stores a copy, so ext is
// freed here and value stays the caller's.
Error AddExtension(X509* cert, int nid, bool critical, void* value) {
  std::unique_ptr<X509_EXTENSION, X509ExtFree> ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return X509Failure("add extension");
  return {};
}

Error AddIpAddress(X509* cert, const std::string& ip) {
  std::array<unsigned char, 16> raw{};
  int length = 0;
  if (inet_pton(AF_INET, ip.c_str(), raw.data()) == 1) {
    length = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), raw.data()) == 1) {
    length = 16;
  } else {
    return Error("x509: invalid ip address");
  }
  std::unique_ptr<GENERAL_NAMES, X509GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  // Up to here name and octets have no owner but this function, so a failure must free both; the
  // free functions accept null.
  if (!names || !name || !octets || ASN1_OCTET_STRING_set(octets, raw.data(), length) != 1) {
    GENERAL_NAME_free(name);
    ASN1_OCTET_STRING_free(octets);
    return X509Failure("ip address");
  }
  // From here name owns octets, so the failure path below frees name only. After a successful
  // push, names owns name and frees it with the list.
  GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return X509Failure("ip address");
  }
  return AddExtension(cert, NID_subject_alt_name, false, names.get());
}

// Sets one name as both subject and issuer, as a self-signed certificate needs. The two setters
// copy it, so the local one is still freed here. OpenSSL limits a common name to 1 to 64
// characters, so an empty or longer one ends in the error.
Error SetName(X509* cert, const std::string& common_name) {
  std::unique_ptr<X509_NAME, X509NameFree> name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return X509Failure("name");
  }
  return {};
}

Error SetSerial(X509* cert) {
  std::array<std::uint8_t, 16> bytes{};
  FillRandom(bytes);
  // The bytes are read as an unsigned big-endian number, so the serial is never negative. Leading
  // zero bytes vanish: if the first random byte is 0, the magnitude has at most 15 bytes.
  std::unique_ptr<BIGNUM, X509BnFree> bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
  std::unique_ptr<ASN1_INTEGER, X509Asn1IntFree> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr)
                                                           : nullptr);
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) return X509Failure("serial");
  return {};
}

Error AddServerExtensions(X509* cert) {
  // A struct on the stack will do, since it is only read while being encoded. The zeroed path
  // length pointer means that no path length is written.
  BASIC_CONSTRAINTS constraints{};
  constraints.ca = 0;
  if (auto err = AddExtension(cert, NID_basic_constraints, true, &constraints)) return err;
  std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> usage(ASN1_BIT_STRING_new(),
                                                                          &ASN1_BIT_STRING_free);
  // Bit 0 of the key usage bit string is digital signature.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1) return X509Failure("key usage");
  if (auto err = AddExtension(cert, NID_key_usage, true, usage.get())) return err;
  std::unique_ptr<EXTENDED_KEY_USAGE, X509EkuFree> eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns an entry of OpenSSL's built-in table, not an allocation; freeing the list
  // later leaves such an entry alone.
  ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
  if (!eku || !server_auth || sk_ASN1_OBJECT_push(eku.get(), server_auth) == 0) {
    return X509Failure("extended key usage");
  }
  return AddExtension(cert, NID_ext_key_usage, false, eku.get());
}

Result<std::string> EncodePkcs8(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, X509Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return Fail(X509Failure("pkcs8 encode"));
  // A null out makes the i2d call allocate the buffer itself, which then has to be freed here.
  unsigned char* out = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (length <= 0) return Fail(X509Failure("pkcs8 encode"));
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  // The buffer holds the private key, so it is zeroed before it is freed; EncodeCertificate
  // handles public bytes and uses the plain free. The returned string is still secret.
  OPENSSL_clear_free(out, static_cast<size_t>(length));
  return der;
}

Result<std::string> EncodeCertificate(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509(cert, &out);
  if (length <= 0) return Fail(X509Failure("encode certificate"));
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return der;
}

// Gives the first common name in the list. A missing one and one that can't be converted both come
// back as "", so callers can't tell these cases apart.
std::string CommonName(const X509_NAME* name) {
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // The entry may be stored in one of several ASN.1 string types; this converts it to UTF-8 in a
  // new buffer that must be freed.
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    ERR_clear_error();
    return "";
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

Result<std::int64_t> UnixTime(const ASN1_TIME* time) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) {
    ERR_clear_error();
    return Fail(kInvalidCertificate);
  }
  // The parts are in UTC, hence timegm: mktime would read them as local time and shift the result
  // by the zone's offset.
  return static_cast<std::int64_t>(timegm(&parts));
}

void ReadAltNames(X509* cert, CertificateInfo& info) {
  std::unique_ptr<GENERAL_NAMES, X509GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null means that the extension is absent, repeated or unreadable. In these cases both lists
  // stay empty and the parse goes on.
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      // ASN.1 strings carry their length and need not end in a zero byte, so the length must be
      // passed.
      info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int length = ASN1_STRING_length(s);
      // An entry that is neither 4 nor 16 bytes long is skipped, not reported.
      int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) {
        info.ip_addresses.emplace_back(text);
      }
    }
  }
}

}  // namespace

// Works on one X509 object that each helper adds to; the first failure returns, and the unique_ptr
// types release what was built. The request's times are written as given, without a check that
// not_before precedes not_after.
Result<ServerIdentity> MakeSelfSignedP256Server(const SelfSignedServerRequest& request) {
  openssl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Fail(X509Failure("generate key"));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(X509Failure("new"));
  if (auto err = SetSerial(cert.get())) return Fail(err);
  if (auto err = SetName(cert.get(), request.common_name)) return Fail(err);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(request.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(request.not_after))) {
    return Fail(X509Failure("validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail(X509Failure("public key"));
  if (auto err = AddServerExtensions(cert.get())) return Fail(err);
  if (!request.ip_address.empty()) {
    if (auto err = AddIpAddress(cert.get(), request.ip_address)) return Fail(err);
  }
  // Signing comes after every setter because the signature covers all the fields and extensions; a
  // change made later would invalidate it. X509_sign returns the signature's length, so success is
  // any positive number.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(X509Failure("sign"));
  auto der = EncodeCertificate(cert.get());
  if (!der) return Fail(der.error());
  auto pkcs8 = EncodePkcs8(key.get());
  if (!pkcs8) return Fail(pkcs8.error());
  return ServerIdentity{std::move(*der), std::move(*pkcs8)};
}

// 100 bytes of DER give 136 base64 characters, hence lines of 64, 64 and 8. The body is wiped at
// the end, but the returned text is as secret as der was.
std::string PemEncode(std::string_view type, base::encoding::ByteView der) {
  std::string body = base::encoding::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  Wipe(body);
  return out;
}

Result<std::string> PemDecodeOne(std::string_view type, std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  // The size test matters because the two markers can share dashes: "-----BEGIN X-----END X-----"
  // starts and ends correctly, yet is shorter than both together, and the subtraction below would
  // wrap around.
  if (!text.starts_with(begin) || !text.ends_with(end) || text.size() < begin.size() + end.size()) {
    return Fail(kInvalidPem);
  }
  std::string_view inner = text.substr(begin.size(), text.size() - begin.size() - end.size());
  std::string body;
  // The final body can't be longer than inner, so it never reallocates and the Wipe after decoding
  // covers its only buffer.
  body.reserve(inner.size());
  for (char c : inner) {
    // White space is dropped wherever it stands, so CRLF line ends and other line lengths are
    // accepted too.
    if (is_space(c)) continue;
    // A second block, or a header line ("Proc-Type: …"), is not the one plain block we write.
    if (c == '-' || c == ':') return Fail(kInvalidPem);
    body += c;
  }
  auto der = base::encoding::Base64Decode(body);
  Wipe(body);
  if (!der || der->empty()) return Fail(kInvalidPem);
  std::string out(der->begin(), der->end());
  Wipe(*der);
  return out;
}

// Only an unreadable certificate or validity date is an error. Other facts that are missing or
// can't be read keep their defaults, such as "" or false, so callers must check the fields they
// rely on.
Result<CertificateInfo> ParseCertificate(base::encoding::ByteView der) {
  auto cert = ReadCertificate(der);
  if (!cert) return Fail(cert.error());
  X509* x = cert->get();
  CertificateInfo info;
  info.subject_common_name = CommonName(X509_get_subject_name(x));
  info.issuer_common_name = CommonName(X509_get_issuer_name(x));
  auto not_before = UnixTime(X509_get0_notBefore(x));
  auto not_after = UnixTime(X509_get0_notAfter(x));
  if (!not_before || !not_after) return Fail(kInvalidCertificate);
  info.not_before = *not_before;
  info.not_after = *not_after;
  ReadAltNames(x, info);
  // X509_get_extension_flags computes the cached extension facts (CA, key usage, EKU).
  std::uint32_t flags = X509_get_extension_flags(x);
  info.is_ca = (flags & EXFLAG_CA) != 0;
  // The flag must be tested first: without a key usage extension, X509_get_key_usage returns all
  // bits set, and the certificate would seem to name a usage it never states. The same goes for
  // extended key usage below.
  info.digital_signature =
      (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE) != 0;
  info.server_auth =
      (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(x) & XKU_SSL_SERVER) != 0;
  info.ecdsa_sha256 = X509_get_signature_nid(x) == NID_ecdsa_with_SHA256;
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    char group[64] = {};
    size_t length = 0;
    // "prime256v1" is OpenSSL's name for P-256. group and length are looked at only after the call
    // has succeeded.
    info.p256_key = EVP_PKEY_get_group_name(pub, group, sizeof group, &length) == 1 &&
                    std::string_view(group, length) == "prime256v1";
  }
  // This checks the signature alone, not the names or dates.
  info.signed_by_own_key = pub != nullptr && X509_verify(x, pub) == 1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  std::unique_ptr<BIGNUM, X509BnFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (bn) info.serial_bytes = static_cast<size_t>(BN_num_bytes(bn.get()));
  // Steps above may fail without failing the parse, for instance the signature check under a
  // foreign issuer; the entries they queue are dropped here.
  ERR_clear_error();
  return info;
}

// The certificate is read first, so when both inputs are bad the caller gets kInvalidCertificate.
// An empty Error means that the two match.
Error CheckCertificateKeyPair(base::encoding::ByteView certificate_der,
                              base::encoding::ByteView private_key_pkcs8) {
  auto cert = ReadCertificate(certificate_der);
  if (!cert) return cert.error();
  auto key = ReadPkcs8(private_key_pkcs8);
  if (!key) return key.error();
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return kKeyCertificateMismatch;
  }
  return {};
}

}  // namespace base::crypto
