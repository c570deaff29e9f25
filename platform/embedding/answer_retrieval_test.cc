/*
 * Checks that preparing the retrieval ends in either a working client or an empty result with one
 * exact log line, and that the availability rules accept and refuse the right configurations. The
 * fixture supplies a temporary folder and a logger writing to an unlinked file, which Logged reads
 * back without time stamps. Both larger tests are tables: each row sets up one situation, runs the
 * function and compares the outcome. No helper program is started, since the real client is
 * created and closed without an embedding request.
 */
#include "platform/embedding/answer_retrieval.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace platform::embedding {
namespace {

namespace fs = std::filesystem;

// Stands in for the embedding client and reports through the caller's flag that Close was called;
// Embed fails because preparation has no reason to call it.
class FakeClient : public embedding::Client {
 public:
  explicit FakeClient(bool* closed) : closed_(closed) {}
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      platform::embedding::Mode,
                                                      const std::vector<std::string>&) override {
    return base::Fail("not used");
  }
  base::Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  // Not owned; the flag must outlive the client, which is why the test loop declares it before the
  // pointers that hold one.
  bool* closed_;
};

class AnswerRetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "companions-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char log_tmpl[] = "/tmp/companions-log-XXXXXX";
    // Unlinking the file right after opening it leaves it reachable through the descriptor alone,
    // and it disappears when TearDown closes that.
    log_fd_ = ::mkstemp(log_tmpl);
    ::unlink(log_tmpl);
    // Appending, so that emptying the file between cases starts the next line at offset 0.
    ASSERT_EQ(::fcntl(log_fd_, F_SETFL, O_APPEND), 0);
    // The fixed clock keeps the time stamps the same from run to run.
    log_ = std::make_unique<base::log::Logger>(
        log_fd_, [] { return std::chrono::system_clock::time_point{}; });
  }
  void TearDown() override {
    ::close(log_fd_);
    fs::remove_all(dir_);
  }
  // The log without the time stamps.
  std::string Logged() const {
    std::string all, out;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset and leaves the file position alone, so the log can be read while
    // the logger goes on using the same descriptor.
    for (off_t off = 0; (n = ::pread(log_fd_, buf, sizeof buf, off)) > 0; off += n) {
      all.append(buf, n);
    }
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      // Each line starts with a 20-character stamp. For a 23-character line at position 0, end is
      // 23, the text kept is characters 20 to 22, and the next line starts at 24.
      out += all.substr(pos + 20, end - pos - 20) + "\n";
      pos = end + 1;
    }
    return out;
  }
  // Answers one variable and gives an empty string for the others, so a case depends on nothing in
  // the real environment.
  static companions::EnvironmentReader HelperDir(std::string dir) {
    return [dir](std::string_view name) {
      return name == "VARNESTRA_EMBEDDING_HELPER_DIR" ? dir : std::string();
    };
  }

  fs::path dir_;
  int log_fd_ = -1;
  std::unique_ptr<base::log::Logger> log_;
};

TEST_F(AnswerRetrievalTest, PreparationNeverFailsTheServer) {
  const std::string folder = (dir_ / "helper").string();
  const std::string file = (dir_ / "file").string();
  const std::string missing = (dir_ / "missing").string();
  // This folder stays empty: it passes the directory check, then fails in the real client for want
  // of a vocabulary, while the fake client doesn't look inside.
  fs::create_directory(folder);
  std::ofstream(file) << "x";
  // Folders for the real client, which reads the vocabulary at once and starts the helper later.
  const std::string complete = (dir_ / "complete").string();
  const std::string no_pad = (dir_ / "no-pad").string();
  // The two folders differ only in the [PAD] line, so the pad-token case cannot fail for another
  // reason.
  for (const auto& [root, vocab] : {std::pair{complete, "[PAD]\n[UNK]\n[CLS]\n[SEP]\n"},
                                    std::pair{no_pad, "[UNK]\n[CLS]\n[SEP]\n"}}) {
    fs::create_directories(fs::path(root) / "tokenizer");
    fs::create_directories(fs::path(root) / "bin");
    fs::create_directories(fs::path(root) / "model");
    std::ofstream(fs::path(root) / "tokenizer" / "vocab.txt") << vocab;
    std::ofstream(fs::path(root) / "bin" / "varnestra-embedding-helper") << "";
    std::ofstream(fs::path(root) / "model" / "bge_small_zh_int8_dynamic.onnx") << "";
  }

  // kReal uses the real factory, kFails returns an error from the factory, and kWorks hands out a
  // FakeClient.
  enum class ClientBehaviour { kReal, kFails, kWorks };
  struct Case {
    std::string name;
    std::string mode;
    companions::EnvironmentReader env;
    companions::ExecutableResolver exe;
    ClientBehaviour client;
    base::Error retrieval_error;
    // The whole expected log without stamps; empty means that nothing may be logged.
    std::string logged;
    // Also the expected value of the retrieval flag, since client and retrieval are present or
    // absent together.
    bool has_client;
  };
  // Used in every row, though its error shows up only in the installed case with no helper folder
  // set. The other rows thus also show that they don't depend on finding the executable.
  auto unresolvable = [] { return base::Result<std::string>(base::Fail("no /proc here")); };
  const Case kCases[] = {
      {"development without helper",
       "",
       HelperDir(""),
       unresolvable,
       ClientBehaviour::kWorks,
       {},
       "",
       false},
      {"helper dir is a file",
       "",
       HelperDir(file),
       unresolvable,
       ClientBehaviour::kWorks,
       {},
       "REVIEW_REQUIRED embedding helper disabled: not a directory: " + file + "\n",
       false},
      {"helper dir missing",
       "",
       HelperDir(missing),
       unresolvable,
       ClientBehaviour::kWorks,
       {},
       "REVIEW_REQUIRED embedding helper disabled: stat " + missing + ": file does not exist\n",
       false},
      {"installed, executable unresolvable",
       "installed",
       HelperDir(""),
       unresolvable,
       ClientBehaviour::kWorks,
       {},
       "REVIEW_REQUIRED embedding helper disabled: no /proc here\n",
       false},
      {"folder without a vocabulary",
       "",
       HelperDir(folder),
       unresolvable,
       ClientBehaviour::kReal,
       {},
       "REVIEW_REQUIRED embedding helper disabled: embedding helper unavailable: open vocab\n",
       false},
      {"vocabulary without a pad token",
       "",
       HelperDir(no_pad),
       unresolvable,
       ClientBehaviour::kReal,
       {},
       "REVIEW_REQUIRED embedding helper disabled: embedding helper unavailable: missing pad "
       "token\n",
       false},
      {"complete helper folder, real client",
       "",
       HelperDir(complete),
       unresolvable,
       ClientBehaviour::kReal,
       {},
       "",
       true},
      {"client refuses the folder",
       "",
       HelperDir(folder),
       unresolvable,
       ClientBehaviour::kFails,
       {},
       "REVIEW_REQUIRED embedding helper disabled: load tokenizer: missing\n",
       false},
      {"retrieval fails", "", HelperDir(folder), unresolvable, ClientBehaviour::kWorks,
       base::Error("embedding index unavailable"),
       "REVIEW_REQUIRED line answer retrieval disabled: embedding index unavailable\n", false},
      {"everything works",
       "",
       HelperDir(folder),
       unresolvable,
       ClientBehaviour::kWorks,
       {},
       "",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log file is shared by all rows, so it is emptied first; otherwise a row would also see
    // the lines of earlier ones.
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    bool closed = false;
    ClientOptions seen_options;
    embedding::ClientFactory new_client = embedding::New;
    if (c.client != ClientBehaviour::kReal) {
      new_client = [&](const ClientOptions& o) -> base::Result<std::unique_ptr<embedding::Client>> {
        seen_options = o;
        if (c.client == ClientBehaviour::kFails) return base::Fail("load tokenizer: missing");
        return std::make_unique<FakeClient>(&closed);
      };
    }
    std::shared_ptr<embedding::Client> embedder;
    AnswerRetrievalOptions seen_retrieval;
    // Keeps a reference to the client and a copy of the options, then returns the row's error. An
    // embedder that is still null afterwards shows that preparation stopped before this step.
    RetrievalFactory new_retrieval = [&](std::shared_ptr<embedding::Client> e,
                                         const AnswerRetrievalOptions& o) {
      embedder = std::move(e);
      seen_retrieval = o;
      return c.retrieval_error;
    };

    LineAnswerRetrieval got = NewRuntimeLineAnswerRetrieval(c.mode, c.env, c.exe, "linux",
                                                            new_client, new_retrieval, *log_);
    EXPECT_EQ(Logged(), c.logged);
    EXPECT_EQ(got.client != nullptr, c.has_client);
    EXPECT_EQ(got.retrieval, c.has_client);
    // A client made for a retrieval that failed is closed; a working one is left open.
    EXPECT_EQ(closed, c.retrieval_error && embedder != nullptr);
    if (c.has_client) {
      // The client returned for shutdown must be the very one the retrieval uses, not a second
      // instance.
      EXPECT_EQ(got.client, embedder);
    }
    // Comes after the check of closed, because closing a FakeClient here sets that flag. A
    // base::Error that tests false means success.
    if (got.client) {
      EXPECT_FALSE(got.client->Close());
    }
    // Only the fake factory records the options it was given, so rows with the real client have
    // nothing to compare here.
    if (c.has_client && c.client == ClientBehaviour::kWorks) {
      EXPECT_EQ(seen_options.TokenizerDir, folder + "/tokenizer");
      EXPECT_EQ(seen_retrieval.ModelID, "BAAI/bge-small-zh-v1.5");
      EXPECT_EQ(seen_retrieval.ModelRevision, "7999e1d3359715c523056ef9478215996d62a620");
      EXPECT_EQ(seen_retrieval.Dimension, 512);
      EXPECT_EQ(seen_retrieval.JobID, "8f9a6b80-1648-4f67-9a16-2d28e69e1a21");
      EXPECT_EQ(seen_retrieval.ChunkSize, 0);
    }
  }
}

// A configuration that passes every condition; rows change it so that a refusal can be traced to
// that change. The verification time is the clock's epoch, which shows that its presence counts
// and not its value.
ProviderConfiguration Usable() {
  return {.Enabled = true,
          .Adapter = "OPENAI_COMPATIBLE",
          .AuthenticationMode = "NONE",
          .HasAPIKey = false,
          .Endpoint = "http://127.0.0.1:11434/v1",
          .Model = "qwen",
          .StructuredTextVerifiedAt = std::chrono::system_clock::time_point{}};
}

TEST(ReviewedAnswersTest, Usable) {
  struct Case {
    std::string name;
    std::function<void(ProviderConfiguration&)> change;
    bool usable;
  };
  const Case kCases[] = {
      {"no authentication, OpenAI-compatible", [](auto&) {}, true},
      {"no authentication, OmniRoute", [](auto& c) { c.Adapter = "OMNIROUTE"; }, true},
      {"no authentication, agent tool", [](auto& c) { c.Adapter = "AGY_CLI"; }, true},
      {"bearer key, OpenAI-compatible",
       [](auto& c) {
         // Mode and key are set together here and in the next two bearer rows, so the adapter
         // alone decides between acceptance and refusal.
         c.AuthenticationMode = "BEARER_API_KEY";
         c.HasAPIKey = true;
       },
       true},
      {"bearer without a key", [](auto& c) { c.AuthenticationMode = "BEARER_API_KEY"; }, false},
      {"bearer key, OmniRoute",
       [](auto& c) {
         c.AuthenticationMode = "BEARER_API_KEY";
         c.HasAPIKey = true;
         c.Adapter = "OMNIROUTE";
       },
       false},
      {"bearer key, agent tool",
       [](auto& c) {
         c.AuthenticationMode = "BEARER_API_KEY";
         c.HasAPIKey = true;
         c.Adapter = "AGY_CLI";
       },
       false},
      {"other authentication", [](auto& c) { c.AuthenticationMode = "OAUTH"; }, false},
      {"authentication mode is case-sensitive", [](auto& c) { c.AuthenticationMode = "none"; },
       false},
      {"disabled", [](auto& c) { c.Enabled = false; }, false},
      {"unknown adapter", [](auto& c) { c.Adapter = "ANTHROPIC"; }, false},
      {"no endpoint", [](auto& c) { c.Endpoint.clear(); }, false},
      {"no model", [](auto& c) { c.Model.clear(); }, false},
      {"structured text not verified", [](auto& c) { c.StructuredTextVerifiedAt.reset(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so no change carries over to the next.
    ProviderConfiguration config = Usable();
    c.change(config);
    EXPECT_EQ(ReviewedAnswersUsable(config), c.usable);
  }
}

TEST(ReviewedAnswersTest, Availability) {
  const base::Context ctx = base::Context::Background();
  auto usable = [](const base::Context&) { return base::Result<ProviderConfiguration>(Usable()); };
  auto broken = [](const base::Context&) {
    return base::Result<ProviderConfiguration>(base::Fail("read provider configuration: down"));
  };

  // The Result and the value in it are checked separately: a refusal is a successful answer of
  // false, not an error.
  auto prepared = ReviewRequiredAvailability(usable, true)(ctx);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(*prepared);
  auto unprepared = ReviewRequiredAvailability(usable, false)(ctx);
  ASSERT_TRUE(unprepared);
  EXPECT_FALSE(*unprepared);
  // Reader error and missing retrieval are combined on purpose: the error has to win over a plain
  // false.
  auto failed = ReviewRequiredAvailability(broken, false)(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "read provider configuration: down");
}

}  // namespace
}  // namespace platform::embedding
