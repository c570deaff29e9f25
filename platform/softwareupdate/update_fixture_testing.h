// What the handler tests share: a fake release feed with its signer, an installation folder
// holding the installed metadata, and requests to the two routes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "platform/product/identity_testing.h"
#include "platform/softwareupdate/softwareupdate.h"
#include "tests/fakes/release_feed.h"

namespace platform::softwareupdate {

// A manifest of version released at published, for the target the metadata names.
inline vtest::FeedManifest Release(const std::string& version,
                                   const std::string& published = "2026-12-01T08:00:00Z") {
  // Fields not set here keep the fake feed's defaults.
  vtest::FeedManifest m;
  m.version = version;
  m.publishedAt = published;
  return m;
}

// The certificate authority is made once per suite, while the signer, feed and folder are new for
// each test, so published documents and hit counts do not carry over from one test to the next.
class UpdateFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = new vtest::TestCA(std::move(*ca));
  }
  static void TearDownTestSuite() {
    delete ca_;
    // Every suite deriving from this fixture shares the pointer and fills it again in its own
    // SetUpTestSuite, so it is cleared after the delete.
    ca_ = nullptr;
  }

  // A derived fixture that overrides this must call it before using feed_ or root_.
  void SetUp() override {
    product::ConfigureTestIdentity();
    auto feed = vtest::ReleaseFeed::Start(*ca_);
    ASSERT_TRUE(feed) << feed.error().Message();
    feed_ = std::move(*feed);
    std::string pattern = (std::filesystem::temp_directory_path() / "update-test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and pattern
    // names the real folder only after it succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    WriteMetadata("1.2.0");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The installed metadata of version, with extra text spliced in before the closing brace.
  void WriteMetadata(const std::string& version, const std::string& extra = "",
                     const std::string& format = "velmaris-sample-payload-metadata/v1",
                     const std::string& target = "linux-x64") {
    // A second call replaces the file. extra has to start with a comma, because the text before it
    // ends in a value. The stream is a temporary, so the file is flushed and closed when the
    // statement ends, before a handler can read it.
    std::ofstream(root_ / "metadata.json")
        << "{\"format\":\"" << format
        << "\",\"productInternalName\":\"Velmaris Sample\",\"productDisplayName\":\"Sample\","
           "\"applicationVersion\":\""
        << version << "\",\"commit\":\"abc123\",\"platformVersion\":\"3.0.0\",\"target\":\""
        << target
        << "\",\"postgresqlVersion\":\"15.8\",\"cloudflaredVersion\":\"2024.8.2\","
           "\"databaseLoopbackPort\":25432,\"apiAddress\":\"127.0.0.1:18088\""
        << extra << "}";
  }

  // Returns a fresh value on each call, so a test can change a single field, such as the public
  // key, before it builds its handler.
  HandlerOptions Options(std::string mode, std::shared_ptr<StateStore> state, base::Clock clock) {
    HandlerOptions o;
    o.runtime_mode = std::move(mode);
    o.feed_url = feed_->URL("/latest.json");
    o.public_key_base64 = signer_.PublicKeyBase64();
    o.http = feed_->Client();
    // No program is created at this path; it only points into bin under the folder that holds
    // metadata.json. The lambda copies root_ and so keeps no reference to the fixture.
    o.program_path = [root = root_]() -> base::Result<std::string> {
      return (root / "bin" / "varnestra-api").string();
    };
    o.state = std::move(state);
    o.clock = std::move(clock);
    return o;
  }

  void Publish(const vtest::FeedManifest& m) {
    // Signs with the key whose public half Options hands out, so a handler with unchanged options
    // can verify the document.
    feed_->Serve("/latest.json", 200, signer_.Envelope(m));
  }

  static base::http::ResponseRecorder Send(const Handler& h, const std::string& method,
                                           const std::string& target,
                                           const std::string& body = "") {
    base::http::TestRequest req = base::http::NewRequest(method, target, body);
    base::http::ResponseRecorder rec;
    // The handler is called directly and not over a connection, so the recorder can be returned as
    // soon as the call ends.
    h.ServeHTTP(rec, req);
    return rec;
  }
  static base::http::ResponseRecorder Status(const Handler& h) {
    return Send(h, "GET", "/api/v1/software-update");
  }
  static base::http::ResponseRecorder Check(const Handler& h) {
    return Send(h, "POST", "/api/v1/software-update/check");
  }

  static vtest::TestCA* ca_;
  vtest::ReleaseSigner signer_;
  std::unique_ptr<vtest::ReleaseFeed> feed_;
  std::filesystem::path root_;
};

// As an inline variable it keeps one definition even when several test sources include this
// header.
inline vtest::TestCA* UpdateFixture::ca_ = nullptr;

}  // namespace platform::softwareupdate
