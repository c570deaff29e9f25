/*
 * Runs FinishSource against a local HTTP server and real marker files in a temporary directory.
 * Bound() creates the frozen and bound state, the server is told what to answer, and the tests
 * check the result together with which markers remain. The server also records the request count,
 * path and credential, so a test can show what was sent or that nothing was. The good answers
 * repeat the values of kBinding, and a refusal comes from departing from them.
 */
#include "platform/machinetransfer/steps/source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fsutil/errors.h"
#include "base/http/server.h"
#include "platform/companyconnection/secret.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::steps {
namespace {

namespace fs = std::filesystem;

const base::Context kSourceCtx = base::Context::Background();
const markers::SourceBinding kBinding{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                      "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",
                                      std::string(64, 'a'),
                                      "enc-key",
                                      "proof-key",
                                      "nonce"};

// The connector service's outcome endpoint, answering what the test sets.
class OutcomeServer {
 public:
  OutcomeServer()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) {
          // The handler runs on the server's side while the test sets answers and reads records,
          // so every access to these fields takes mu_.
          std::lock_guard lock(mu_);
          ++requests_;
          path_ = r.path;
          authorization_ = std::string(r.header.Get("Authorization"));
          w.WriteHeader(status_);
          (void)w.Write(body_);
        }) {
    auto addr = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    EXPECT_FALSE(server_.Start());
  }
  ~OutcomeServer() { (void)server_.Shutdown(std::chrono::seconds(2)); }
  // The trailing slash is there to be trimmed: the path check in the CANCELED test would see a
  // double slash if SourceOutcomeFor kept it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The installation ID is in upper case while kBinding has it in lower case, so each accepted
  // answer also shows that case is ignored there. The default digest is a temporary that lives
  // until the call ends, long enough for Answer to receive the finished body.
  void AnswerState(std::string_view state, std::string_view digest = std::string(64, 'a')) {
    Answer(200, R"({"data":{"transferId":")" + kBinding.TransferID +
                    R"(","installationId":"0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D",)"
                    R"("product":"VARNESTRA","state":")" +
                    std::string(state) + R"(","backupDigest":")" + std::string(digest) +
                    R"(","targetEncryptionPublicKey":"enc-key","targetProofPublicKey":)"
                    R"("proof-key","proofNonce":"nonce","manifestDigest":""}})");
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  std::string path_, authorization_;
  // Declared last so that it is destroyed first, while the mutex and strings its handler uses
  // still exist.
  base::http::Server server_;
};

class FinishSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/finish-source-test.XXXXXX";
    // mkdtemp fills in the name in place, hence the writable array above.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    attachments_ = root_ + "/attachments";
    fs::create_directory(attachments_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Not part of SetUp, because one test needs the state without a binding first. A failed ASSERT
  // leaves only this helper, so the calling test would go on.
  void Bound() {
    ASSERT_FALSE(markers::FreezeSource(attachments_));
    ASSERT_FALSE(
        markers::WriteAtomicSourceMarker(root_ + "/.attachments.varnestra-transfer-source-binding",
                                         markers::EncodeSourceBinding(kBinding)));
  }
  FinishSourceOptions Options() {
    return FinishSourceOptions{attachments_, &secrets_, server_.url(), nullptr, nullptr};
  }
  // A marker sits beside the directory and is named after it: "attachments" with a suffix ".x"
  // becomes ".attachments.x". The suffix brings its own dot.
  bool Has(std::string_view suffix) {
    return fs::exists(root_ + "/.attachments" + std::string(suffix));
  }

  std::string root_, attachments_;
  const std::string credential_ = "vmic" + std::string(43, 'C');
  companyconnection::MemorySecretStore secrets_{
      *companyconnection::encodeConnectorSecret("tunnel", credential_)};
  OutcomeServer server_;
};

TEST_F(FinishSourceTest, CanceledResumesTheSource) {
  Bound();
  server_.AnswerState("CANCELED");
  auto state = FinishSource(kSourceCtx, Options());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "CANCELED");
  EXPECT_EQ(server_.path(), "/api/connector/installations/" + kBinding.InstallationID +
                                "/transfers/" + kBinding.TransferID + "/outcome");
  EXPECT_EQ(server_.authorization(), "Bearer " + credential_);
  // Both markers must be gone for the source to count as resumed.
  EXPECT_FALSE(Has(markers::kSourceFreezeSuffix));
  EXPECT_FALSE(Has(markers::kSourceBindingSuffix));
}

TEST_F(FinishSourceTest, CompletedRetiresTheSourceAndRepeats) {
  Bound();
  server_.AnswerState("COMPLETED");
  // The second round starts with the retired marker present and the freeze marker already removed,
  // so it shows that neither makes a repeated run fail.
  for (int i = 0; i < 2; ++i) {
    auto state = FinishSource(kSourceCtx, Options());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state, "COMPLETED");
  }
  EXPECT_TRUE(Has(markers::kSourceRetiredSuffix));
  // The kept binding is what lets the second round ask for the outcome again.
  EXPECT_TRUE(Has(markers::kSourceBindingSuffix));
  EXPECT_FALSE(Has(markers::kSourceFreezeSuffix));
  // The binding still matches here, so the refusal comes from the retired marker alone.
  server_.AnswerState("CANCELED");
  EXPECT_TRUE(base::Is(FinishSource(kSourceCtx, Options()).error(), kRetiredCannotResume));
}

TEST_F(FinishSourceTest, RefusalsChangeNoMarker) {
  // No binding: nothing is asked of the connector service.
  EXPECT_TRUE(base::Is(FinishSource(kSourceCtx, Options()).error(), base::fsutil::kNotExist));
  // The binding is read before anything is sent, so the count stays at zero.
  EXPECT_EQ(server_.requests(), 0);
  Bound();
  struct Case {
    std::string name;
    int status;
    std::string body;  // empty: a VERIFIED or changed-digest answer built below
    std::string want;
  };
  // One byte over the limit. Spaces are not valid JSON either, so the expected message also shows
  // that the size is checked before parsing.
  std::string full(4097, ' ');
  const std::vector<Case> cases = {
      {"http error", 503, "{}", "central outcome unavailable: HTTP 503"},
      {"too large", 200, full, "central outcome too large"},
      {"other transfer", 200, R"({"data":{"transferId":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"}})",
       "central outcome does not match source transfer"},
  };
  // The cases share one frozen source, which works only as long as no refusal changes a marker;
  // the checks after the loop confirm it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.status, c.body);
    // Compares text because the HTTP failure is built with its status code and has no sentinel to
    // test for.
    EXPECT_EQ(FinishSource(kSourceCtx, Options()).error().Message(), c.want);
  }
  // All values match here, so the answer gets as far as the state and fails on that.
  server_.AnswerState("VERIFIED");
  EXPECT_TRUE(base::Is(FinishSource(kSourceCtx, Options()).error(), kNotCanceledOrCompleted));
  // The digest is well formed and passes SourceOutcomeFor, but differs from the bound one.
  // COMPLETED must not retire the source in that case.
  server_.AnswerState("COMPLETED", std::string(64, 'b'));
  EXPECT_TRUE(base::Is(FinishSource(kSourceCtx, Options()).error(), kBindingChanged));
  EXPECT_TRUE(Has(markers::kSourceFreezeSuffix));
  EXPECT_TRUE(Has(markers::kSourceBindingSuffix));
  EXPECT_FALSE(Has(markers::kSourceRetiredSuffix));

  companyconnection::MemorySecretStore idle{std::string(companyconnection::kIdleConnectorSecret)};
  FinishSourceOptions no_secret = Options();
  no_secret.Connector = &idle;
  const int before = server_.requests();
  EXPECT_EQ(FinishSource(kSourceCtx, no_secret).error().Message(), "connector secret unavailable");
  // The missing credential is noticed before the request, so the count has not moved.
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(FinishSourceTest, AnOutcomeOfExactlyTheLimitIsRead) {
  Bound();
  server_.AnswerState("CANCELED");
  // Padding inside the object keeps the JSON valid at 4,096 bytes.
  std::string body = R"({"data":{"transferId":")" + kBinding.TransferID +
                     R"(","installationId":")" + kBinding.InstallationID +
                     R"(","product":"VARNESTRA","state":"CANCELED","backupDigest":")" +
                     std::string(64, 'a') +
                     R"(","targetEncryptionPublicKey":"enc-key","targetProofPublicKey":)"
                     R"("proof-key","proofNonce":"nonce"})";
  // The text so far ends with the brace of the inner object and lacks the outer one. The spaces go
  // in before that brace and bring the length to 4,095, and the outer brace makes it 4,096: a body
  // of 400 bytes gets 3,695 spaces.
  body.insert(body.size() - 1, std::string(4096 - body.size() - 1, ' '));
  body += "}";
  ASSERT_EQ(body.size(), 4096u);
  server_.Answer(200, body);
  auto state = FinishSource(kSourceCtx, Options());
  // Success shows that the limit is inclusive; one byte more is the "too large" case above.
  ASSERT_TRUE(state) << state.error().Message();
}

}  // namespace
}  // namespace platform::machinetransfer::steps
