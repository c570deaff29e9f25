/*
 * Builds signed release envelopes and serves canned answers over HTTPS, as two halves that meet
 * only in the test. ReleaseSigner turns a FeedManifest into JSON, signs the compact form and wraps
 * both; ReleaseFeed stores whatever string the test gives it for a path, envelope or not. The
 * server's handler and the test's calls share the answers and hit counts under one mutex.
 */
#include "tests/fakes/release_feed.h"

#include <algorithm>
#include <utility>

#include "base/encoding/base64.h"
#include "base/json/writer.h"

namespace vtest {
namespace {

// Appends one member to an object that is still open. A comma is due once out holds more than its
// opening brace, so out must start as "{": adding a then b gives {"a":1 and then {"a":1,"b":2.
// value_json goes in unescaped and must already be valid JSON.
void Member(std::string& out, const std::string& key, const std::string& value_json, bool spaced) {
  if (out.size() > 1) out += spaced ? ", " : ",";
  base::json::AppendQuoted(out, key);
  out += spaced ? ": " : ":";
  out += value_json;
}

std::string Quoted(const std::string& s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

// The order of this list is part of the signed bytes, so moving, adding or renaming a member
// changes every signature. reversed flips the order and also selects the spaced separators.
std::string ManifestJson(const FeedManifest& m, bool reversed) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"format", Quoted(m.format)},
      {"version", Quoted(m.version)},
      {"commit", Quoted(m.commit)},
      {"target", Quoted(m.target)},
      {"packageUrl", Quoted(m.packageUrl)},
      {"packageSha256", Quoted(m.packageSha256)},
      {"packageBytes", std::to_string(m.packageBytes)},
      {"publishedAt", Quoted(m.publishedAt)},
      {"minimumInstalledVersion", Quoted(m.minimumInstalledVersion)},
  };
  if (reversed) std::reverse(members.begin(), members.end());
  std::string out = "{";
  for (const auto& [key, value] : members) Member(out, key, value, reversed);
  return out + "}";
}

}  // namespace

std::string ReleaseSigner::PublicKeyBase64() const {
  return base::encoding::Base64Encode(keys_.public_key);
}

std::string ReleaseSigner::Canonical(const FeedManifest& m) { return ManifestJson(m, false); }

// A failed signing gives an empty string, not an error, and Envelope would carry that as its
// signature.
std::string ReleaseSigner::Signature(const FeedManifest& m) const {
  auto sig = base::crypto::Ed25519Sign(keys_.seed, Canonical(m));
  return sig ? base::encoding::Base64Encode(*sig) : std::string();
}

std::string ReleaseSigner::Envelope(const FeedManifest& m, bool reversed) const {
  // The signature covers the compact bytes whichever layout is written, so a reversed envelope
  // verifies only if the checker rebuilds the canonical form instead of hashing the text it
  // received.
  return EnvelopeWith(m, Signature(m), reversed);
}

// Needs no key, so a test can pair a manifest with a signature made for another one.
std::string ReleaseSigner::EnvelopeWith(const FeedManifest& m, const std::string& signature,
                                        bool reversed) {
  std::string out = "{";
  if (reversed) {
    Member(out, "signature", Quoted(signature), true);
    Member(out, "manifest", ManifestJson(m, true), true);
  } else {
    Member(out, "manifest", ManifestJson(m, false), false);
    Member(out, "signature", Quoted(signature), false);
  }
  return out + "}";
}

base::Result<std::unique_ptr<ReleaseFeed>> ReleaseFeed::Start(TestCA& ca) {
  std::unique_ptr<ReleaseFeed> feed(new ReleaseFeed());
  ReleaseFeed* self = feed.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& r) {
        Answer answer;
        {
          std::lock_guard lock(self->mu_);
          // Counted before the lookup, so Hits also covers paths that were never programmed; those
          // get the default 404 with an empty body.
          ++self->hits_[r.path];
          if (auto it = self->answers_.find(r.path); it != self->answers_.end()) {
            answer = it->second;
          }
        }
        if (!answer.location.empty()) w.header().Set("Location", answer.location);
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(answer.status);
        (void)w.Write(answer.body);
      },
      ca, {kHost, "other.velmaris.com", "localhost", "127.0.0.1"});
  if (!server) return base::Fail(server.error());
  // server_ is the last member declared and so the first destroyed, while the mutex and maps its
  // handler uses still exist.
  feed->server_ = std::move(*server);
  feed->ca_file_ = ca.ca_file();
  return feed;
}

// Replaces any earlier answer for path but leaves its hit count running.
void ReleaseFeed::Serve(const std::string& path, int status, std::string body,
                        std::string location) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, std::move(body), std::move(location)};
}

int ReleaseFeed::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::string ReleaseFeed::URL(const std::string& path) const {
  return std::string("https://") + kHost + path;
}

base::http::ClientOptions ReleaseFeed::Client() const {
  base::http::ClientOptions o;
  o.ca_file = ca_file_;
  const std::string here = "127.0.0.1:" + std::to_string(server_->port());
  // Both names lead to the same server and share its answers by path, so a redirect from one host
  // to the other can be followed here.
  o.connect_to = {{std::string(kHost) + ":443", here}, {"other.velmaris.com:443", here}};
  return o;
}

}  // namespace vtest
