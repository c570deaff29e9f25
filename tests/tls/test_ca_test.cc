/*
 * Checks TestCA from the outside, reading its PEM files back with OpenSSL instead of calling its
 * internal helpers. ReadCerts loads a file into an owned stack, and Verifies runs a client-style
 * check of a leaf against one root. The tests use them to cover name matching, two separate roots,
 * file contents and modes, the folder's lifetime across a move, and refused requests.
 */
#include "tests/tls/test_ca.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vtest {
namespace {

// Frees the stack together with its certificates, so pointers from sk_X509_value are borrowed and
// end with the Certs object.
struct CertsDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsDeleter>;

// Every certificate of a PEM file, in order.
Certs ReadCerts(const std::string& path) {
  Certs out(sk_X509_new_null());
  FILE* f = fopen(path.c_str(), "r");
  // An unopenable file gives an empty stack, which callers notice by its count. Reading otherwise
  // stops at the end of the file or at the first certificate that does not parse.
  if (f == nullptr) return out;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) sk_X509_push(out.get(), x);
  fclose(f);
  return out;
}

// Whether the first certificate of cert_file chains to the root in ca_file and is valid for
// name (a host name or an IP literal), as a TLS client would check it.
bool Verifies(const std::string& ca_file, const std::string& cert_file, const std::string& name) {
  Certs roots = ReadCerts(ca_file);
  Certs chain = ReadCerts(cert_file);
  if (sk_X509_num(roots.get()) != 1 || sk_X509_num(chain.get()) < 1) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), 0));
  // Declared after the store and the chain it refers to, so it is destroyed before them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // The null argument passes no intermediates, so the leaf has to be issued directly by the root
  // in the store.
  X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(chain.get(), 0), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Strict mode adds checks on extensions, such as the key identifiers; the purpose below requires
  // the leaf to be usable for server authentication.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  unsigned char addr[16];
  bool is_ip =
      inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  // IP literals are compared with IP entries and host names with DNS entries, so each needs its
  // own setter.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(TestCA, LeafVerifiesForItsNamesOnly) {
  auto ca = TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = ca->IssueServer({"api.example.test", "localhost", "127.0.0.1", "::1"});
  ASSERT_TRUE(leaf) << leaf.error().Message();

  struct Case {
    std::string name;
    bool ok;
  } const kCases[] = {
      {"api.example.test", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"API.Example.Test", true},
      {"example.test", false},
      {"www.api.example.test", false},
      {"127.0.0.2", false},
      {"::2", false},
      {"other.test", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verifies(ca->ca_file(), leaf->cert_file, c.name), c.ok);
  }
}

// Both roots have the same subject name, so it is the keys that tell them apart. The second
// expectation shows that the leaf itself is good and that the first one fails because of the root.
TEST(TestCA, AnotherCasLeafDoesNotVerify) {
  auto ca = TestCA::Create();
  auto other = TestCA::Create();
  ASSERT_TRUE(ca && other);
  auto leaf = other->IssueServer({"localhost"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_FALSE(Verifies(ca->ca_file(), leaf->cert_file, "localhost"));
  EXPECT_TRUE(Verifies(other->ca_file(), leaf->cert_file, "localhost"));
}

TEST(TestCA, FilesHoldChainAndMatchingPrivateKey) {
  auto ca = TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  auto leaf = ca->IssueServer({"localhost"}, "fake");
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_EQ(leaf->cert_file, ca->dir() + "/fake.pem");
  EXPECT_EQ(leaf->key_file, ca->dir() + "/fake-key.pem");
  EXPECT_EQ(ca->ca_file(), ca->dir() + "/ca.pem");

  struct stat st {};
  ASSERT_EQ(stat(leaf->key_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Certs roots = ReadCerts(ca->ca_file());
  Certs chain = ReadCerts(leaf->cert_file);
  ASSERT_EQ(sk_X509_num(roots.get()), 1);
  ASSERT_EQ(sk_X509_num(chain.get()), 2);
  X509* root = sk_X509_value(roots.get(), 0);
  X509* cert = sk_X509_value(chain.get(), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain.get(), 1), root), 0);
  // X509_check_ca returns 0 for a certificate that is not a CA and a positive value for one that
  // is.
  EXPECT_GE(X509_check_ca(root), 1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_check_issued(root, root), X509_V_OK);
  // Compares issuer data such as names and key identifiers without checking the signature;
  // Verifies covers that.
  EXPECT_EQ(X509_check_issued(root, cert), X509_V_OK);

  FILE* f = fopen(leaf->key_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(key, nullptr);
  // These are EXPECTs because a failed ASSERT would return at once and skip EVP_PKEY_free.
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
}

TEST(TestCA, FolderRemovedWithTheLastOwner) {
  std::string dir;
  {
    auto ca = TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ASSERT_TRUE(ca->IssueServer({"localhost"}));
    // Copied before the move, which leaves ca->dir() empty.
    dir = ca->dir();
    TestCA moved = std::move(*ca);
    ca = base::Fail("gone");  // destroys the moved-from object
    EXPECT_TRUE(std::filesystem::exists(dir + "/ca.pem"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TestCA, RefusesBadLeafRequests) {
  auto ca = TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  EXPECT_FALSE(ca->IssueServer({}));
  EXPECT_FALSE(ca->IssueServer({"localhost"}, "../escape"));
  EXPECT_FALSE(ca->IssueServer({"localhost"}, "ca"));
  // The refused "ca" request must leave the root's file in place.
  EXPECT_TRUE(std::filesystem::exists(ca->ca_file()));
}

}  // namespace
}  // namespace vtest
