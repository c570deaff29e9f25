// A fake of the maker's release feed: an HTTPS server on 127.0.0.1 with a certificate from a
// TestCA for the production host name, serving whatever answers the test sets per path, and the
// signing side of the release envelope with a test Ed25519 key. The envelope is built here from
// the manifest's members in their fixed order, apart from the code under test, so a fault in the
// checker's canonical bytes shows as a refused signature. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "tests/tls/https_server.h"
#include "tests/tls/test_ca.h"

namespace vtest {

// The manifest members as the signer writes them; the defaults are one valid release.
struct FeedManifest {
  std::string format = "velmaris-sample-release/v1";
  std::string version = "1.4.0";
  std::string commit = "0123456789abcdef0123456789abcdef01234567";
  std::string target = "linux-x64";
  std::string packageUrl = "https://downloads.example.test/varnestra/1.4.0.tar.gz?sig=a&exp=1";
  std::string packageSha256 = std::string(64, 'a');
  std::int64_t packageBytes = 52'428'800;
  std::string publishedAt = "2026-12-01T08:00:00Z";
  std::string minimumInstalledVersion = "1.0.0";
};

class ReleaseSigner {
 public:
  ReleaseSigner() : keys_(base::crypto::Ed25519Generate()) {}

  std::string PublicKeyBase64() const;
  // The compact manifest in member order, the bytes the signature covers.
  static std::string Canonical(const FeedManifest& m);
  // {"manifest":…,"signature":…} with the signature over Canonical(m); reversed writes the
  // manifest's members (and the envelope's) in reverse order, with spaces, as another signer's
  // serialiser might.
  std::string Envelope(const FeedManifest& m, bool reversed = false) const;
  // The standard base64 of the signature over Canonical(m).
  std::string Signature(const FeedManifest& m) const;
  // An envelope of m carrying signature as it is.
  static std::string EnvelopeWith(const FeedManifest& m, const std::string& signature,
                                  bool reversed = false);

 private:
  base::crypto::Ed25519KeyPair keys_;
};

class ReleaseFeed {
 public:
  // The production host the checker is configured with; the client maps it here.
  static constexpr const char* kHost = "downloads.velmaris.com";

  static base::Result<std::unique_ptr<ReleaseFeed>> Start(TestCA& ca);

  // path answers status with body (and Location when location is not empty).
  void Serve(const std::string& path, int status, std::string body, std::string location = "");
  // How many requests reached path.
  int Hits(const std::string& path) const;
  // https://downloads.velmaris.com<path>.
  std::string URL(const std::string& path) const;
  // Trusts only the test CA and connects the production host (port 443) to this server.
  base::http::ClientOptions Client() const;
  int port() const { return server_->port(); }

 private:
  struct Answer {
    int status = 404;
    std::string body, location;
  };
  ReleaseFeed() = default;

  std::string ca_file_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace vtest
