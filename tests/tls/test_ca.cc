/*
 * Builds and signs X.509 certificates with OpenSSL and stores them as PEM files that tests can
 * serve or trust. Create makes the folder, a key and a self-signed root, and keeps the root's
 * certificate and key as PEM text; IssueServer parses that text back, makes a new key and has the
 * root sign a leaf. Both go through MakeCert, steered by a CertSpec, then CertPem and KeyPem, then
 * WriteFile. Failures travel back as base::Error values naming the stage that failed. A non-empty
 * dir_ marks the object that owns the folder, so a move has to empty it in the source.
 */
#include "tests/tls/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/fsutil/files.h"

namespace vtest {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the smart pointers below stay
// as small as raw pointers. unique_ptr does not call it for null, so a failed OpenSSL constructor
// needs no cleanup.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

constexpr long kValidBefore = 60 * 60;        // tolerates a test clock slightly behind
constexpr long kValidFor = 7 * 24 * 60 * 60;  // outlives any test run

// The stage and the oldest queued OpenSSL reason; the queue is cleared so that it does not leak
// into a later, unrelated failure.
base::Error OpenSslError(const char* stage) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string("test ca: ") + stage;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return base::Error(text);
}

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
base::Error SystemError(const char* stage, const std::string& path) {
  return base::Error(std::string("test ca: ") + stage + " " + path + ": " + std::strerror(errno));
}

// Creates or truncates path, so an earlier file of the same name loses its contents. An Error that
// tests true means failure; the empty one at the end means success.
base::Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("create", path);
  // The umask may have widened nothing but could have narrowed; the mode is part of the contract.
  if (::fchmod(fd, mode) != 0) {
    // The error is built before close, which may change errno.
    base::Error err = SystemError("chmod", path);
    ::close(fd);
    return err;
  }
  if (base::Error err = base::fsutil::WriteAll(fd, data)) {
    ::close(fd);
    return base::Wrap(err, "test ca: write " + path);
  }
  // Some write failures surface only at close, so its result counts too.
  if (::close(fd) != 0) return SystemError("close", path);
  return {};
}

// Copies the text out, because the buffer belongs to the BIO and goes away with it.
base::Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0 || data == nullptr) return base::Fail(OpenSslError("read pem"));
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return base::Fail(OpenSslError("write certificate"));
  }
  return BioText(bio.get());
}

// The null cipher and passphrase arguments write the key unencrypted, so ParseKey and a test
// server can load it without a prompt.
base::Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSslError("write key"));
  }
  return BioText(bio.get());
}

// Reads the first certificate in pem. The BIO reads straight from the string's memory without
// copying it, so pem has to outlive the BIO, as it does within this call.
base::Result<CertPtr> ParseCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return base::Fail(OpenSslError("read certificate"));
  return cert;
}

base::Result<KeyPtr> ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Fail(OpenSslError("read key"));
  return key;
}

base::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSslError("generate key"));
  return key;
}

// Value uses the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE". X509_add_ext
// appends a copy (position -1), so ext is still freed here.
base::Error AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("add extension");
  return {};
}

// Each name becomes an IP entry when it parses as an address, a DNS entry otherwise; clients
// match IP literals only against IP entries.
base::Result<NamesPtr> AltNames(const std::vector<std::string>& names) {
  NamesPtr gens(GENERAL_NAMES_new());
  if (!gens) return base::Fail(OpenSslError("alt names"));
  for (const std::string& name : names) {
    unsigned char addr[16];
    int len = 0;
    if (inet_pton(AF_INET, name.c_str(), addr) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
      len = 16;
    }
    // Ownership moves in steps: value is freed by hand until GENERAL_NAME_set0_value gives it to
    // gen, and gen until the push gives it to gens. After that, freeing gens releases everything.
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) return base::Fail(OpenSslError("alt names"));
    ASN1_STRING* value = len > 0 ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    bool set = value != nullptr &&
               (len > 0 ? ASN1_OCTET_STRING_set(value, addr, len)
                        : ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()))) == 1;
    if (!set) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gen);
      return base::Fail(OpenSslError("alt names"));
    }
    GENERAL_NAME_set0_value(gen, len > 0 ? GEN_IPADD : GEN_DNS, value);
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return base::Fail(OpenSslError("alt names"));
    }
  }
  return gens;
}

// What MakeCert needs for one certificate. The pointers are borrowed and must stay valid during
// the call; key and issuer_key are the same for a self-signed root.
struct CertSpec {
  std::string common_name;
  EVP_PKEY* key = nullptr;         // the subject's key
  X509* issuer = nullptr;          // nullptr: self-signed
  EVP_PKEY* issuer_key = nullptr;  // signs
  bool is_ca = false;
  std::vector<std::string> names;  // subject alternative names (leaf only)
};

// Fills in a version 3 certificate and signs it. The order matters: the subject precedes the
// issuer name, which a self-signed certificate copies from it, and the public key precedes the
// extensions, one of which is a hash of it.
base::Result<CertPtr> MakeCert(const CertSpec& spec) {
  CertPtr cert(X509_new());
  if (!cert) return base::Fail(OpenSslError("new certificate"));
  X509* x = cert.get();
  // A random serial below 2^127 stays positive and fits in 16 bytes, and lets certificates from
  // one issuer differ without a shared counter.
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr) {
    return base::Fail(OpenSslError("serial"));
  }
  X509_NAME* subject = X509_get_subject_name(x);
  auto cn = reinterpret_cast<const unsigned char*>(spec.common_name.c_str());
  auto org = reinterpret_cast<const unsigned char*>("Varnestra tests");
  if (X509_set_version(x, X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x), -kValidBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), kValidFor) == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, spec.issuer ? X509_get_subject_name(spec.issuer) : subject) != 1 ||
      X509_set_pubkey(x, spec.key) != 1) {
    return base::Fail(OpenSslError("certificate fields"));
  }

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The context tells the key identifier extensions which certificates to read: x as the subject,
  // and the issuer, or x again when self-signed.
  X509V3_set_ctx(&v3, spec.issuer ? spec.issuer : x, x, nullptr, nullptr, 0);
  const char* constraints = spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  const char* usage = spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature";
  // The subject key identifier has to come before the authority one: "keyid:always" copies the
  // issuer's identifier and fails if there is none, and for the root the issuer is x itself.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, constraints}, std::pair{NID_key_usage, usage},
        std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (base::Error err = AddExtension(x, &v3, nid, value)) return base::Fail(err);
  }
  if (!spec.is_ca) {
    if (base::Error err = AddExtension(x, &v3, NID_ext_key_usage, "serverAuth")) {
      return base::Fail(err);
    }
    auto gens = AltNames(spec.names);
    if (!gens) return base::Fail(gens.error());
    // Encodes the list into the certificate; gens keeps its own entries and frees them on return.
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, gens->get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return base::Fail(OpenSslError("alt names"));
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  if (X509_sign(x, spec.issuer_key, EVP_sha256()) <= 0) return base::Fail(OpenSslError("sign"));
  return cert;
}

// Keeps a leaf's files inside the folder and away from the root's: "../escape" fails on its slash,
// and "ca" would overwrite ca.pem.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != "ca" &&
         name.find('/') == std::string::npos;
}

}  // namespace

base::Result<TestCA> TestCA::Create() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "varnestra-test-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards, and the
  // folder is accessible to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(SystemError("mkdtemp", pattern));

  // The object takes the folder over before any step that can fail, so each early return below
  // removes it through the destructor.
  TestCA ca;
  ca.dir_ = pattern;
  ca.ca_file_ = ca.dir_ + "/ca.pem";

  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  auto cert = MakeCert({.common_name = "Varnestra Test Root CA",
                        .key = key->get(),
                        .issuer_key = key->get(),
                        .is_ca = true,
                        .names = {}});
  if (!cert) return base::Fail(cert.error());
  auto cert_pem = CertPem(cert->get());
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return base::Fail(key_pem.error());
  ca.ca_cert_pem_ = std::move(*cert_pem);
  ca.ca_key_pem_ = std::move(*key_pem);
  if (base::Error err = WriteFile(ca.ca_file_, ca.ca_cert_pem_, 0644)) return base::Fail(err);
  return ca;
}

// A moved-from std::string has no guaranteed value, so dir_ is exchanged for an empty one;
// otherwise the source's destructor might remove the folder still in use here.
TestCA::TestCA(TestCA&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      ca_file_(std::move(other.ca_file_)),
      ca_cert_pem_(std::move(other.ca_cert_pem_)),
      ca_key_pem_(std::move(other.ca_key_pem_)),
      issued_(other.issued_) {}

TestCA& TestCA::operator=(TestCA&& other) noexcept {
  if (this != &other) {
    // old takes over the current folder and removes it at the end of this block. Without the
    // self-check, assigning an object to itself would delete its own folder.
    TestCA old(std::move(*this));
    dir_ = std::exchange(other.dir_, {});
    ca_file_ = std::move(other.ca_file_);
    ca_cert_pem_ = std::move(other.ca_cert_pem_);
    ca_key_pem_ = std::move(other.ca_key_pem_);
    issued_ = other.issued_;
  }
  return *this;
}

TestCA::~TestCA() {
  if (dir_.empty()) return;
  // Passing ec makes remove_all report filesystem errors there instead of throwing from a
  // destructor; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<IssuedCert> TestCA::IssueServer(const std::vector<std::string>& names,
                                             const std::string& leaf) {
  if (dir_.empty()) return base::Fail("test ca: moved from");
  if (names.empty()) return base::Fail("test ca: a server certificate needs at least one name");
  // Only generated names advance the counter: the first is "server-1", the next "server-2". A
  // request that fails later has still used up its number. Repeating an explicit leaf overwrites
  // its earlier files.
  std::string file = leaf.empty() ? "server-" + std::to_string(++issued_) : leaf;
  if (!IsPlainFileName(file)) return base::Fail("test ca: invalid leaf name");

  auto ca_cert = ParseCert(ca_cert_pem_);
  if (!ca_cert) return base::Fail(ca_cert.error());
  auto ca_key = ParseKey(ca_key_pem_);
  if (!ca_key) return base::Fail(ca_key.error());
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  // The first name doubles as the common name, which OpenSSL limits to 64 characters, so a longer
  // first name makes MakeCert fail.
  auto cert = MakeCert({.common_name = names.front(),
                        .key = key->get(),
                        .issuer = ca_cert->get(),
                        .issuer_key = ca_key->get(),
                        .is_ca = false,
                        .names = names});
  if (!cert) return base::Fail(cert.error());
  auto cert_pem = CertPem(cert->get());
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return base::Fail(key_pem.error());

  IssuedCert out{.cert_file = dir_ + "/" + file + ".pem",
                 .key_file = dir_ + "/" + file + "-key.pem"};
  // The leaf goes first because TLS servers take the first certificate in a chain file as their
  // own.
  if (base::Error err = WriteFile(out.cert_file, *cert_pem + ca_cert_pem_, 0644)) {
    return base::Fail(err);
  }
  if (base::Error err = WriteFile(out.key_file, *key_pem, 0600)) return base::Fail(err);
  return out;
}

}  // namespace vtest
