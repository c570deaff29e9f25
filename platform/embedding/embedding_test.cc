/*
 * Runs the client from NewClient against a fake helper program and judges it by returned values, a
 * start log and whether the logged processes still exist. The fixture gives each test a fresh
 * directory with a small vocabulary and packs the wanted behaviour and the log path into
 * ModelPath. A test builds a client, calls Embed, then reads the log to count helper starts.
 * Clients that share a directory need the log deleted between them, or their counts add up.
 */
#include "platform/embedding/embedding.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::embedding {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Signal 0 delivers nothing and only asks whether the process exists; a refusal such as EPERM
// still means it does. A child that has exited but has not been waited for also counts as alive,
// so a false result shows that the helper was reaped too.
bool Alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits for a condition that the client brings about on its own (the idle stop).
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

class EmbeddingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "embedding-client-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl is the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The line number is the token id: [PAD] is 0, [SEP] is 3, 水 is 4 and 泥 is 5. The temporary
    // stream closes at the end of the statement, so the file is complete before a client reads it.
    std::ofstream(dir_ / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n水\n泥\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Log() const { return (dir_ / "starts.log").string(); }

  ClientOptions Options(const std::string& behaviour) const {
    // For "ok" the ModelPath is "ok", a comma and the log path; the time limits stay zero and so
    // take the client's defaults.
    return {.HelperPath = FAKE_EMBEDDING_HELPER,
            .ModelPath = behaviour + "," + Log(),
            .TokenizerDir = dir_.string()};
  }

  std::unique_ptr<Client> Make(const ClientOptions& o) const {
    auto c = NewClient(o);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // One line per helper start: its pid and the size of its environment.
  std::vector<std::pair<int, int>> Starts() const {
    std::vector<std::pair<int, int>> out;
    // A log that doesn't exist fails the first read and gives an empty list, which the tests take
    // as no helper started.
    std::ifstream in(Log());
    int pid, env;
    while (in >> pid >> env) out.emplace_back(pid, env);
    return out;
  }

  fs::path dir_;
};

TEST_F(EmbeddingClientTest, NewClientChecksPathsAndLoadsTheTokenizer) {
  auto missing =
      NewClient({.HelperPath = FAKE_EMBEDDING_HELPER, .ModelPath = "ok", .TokenizerDir = ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrInvalidInput));
  EXPECT_EQ(missing.error().Message(), "invalid embedding input: missing helper paths");

  // Leaves out only [PAD], which LoadTokenizer looks up last, so the other three lookups pass
  // first.
  std::ofstream(dir_ / "vocab.txt", std::ios::trunc) << "[UNK]\n[CLS]\n[SEP]\n";
  auto no_pad = NewClient(Options("ok"));
  ASSERT_FALSE(no_pad.has_value());
  EXPECT_EQ(no_pad.error().Message(), "embedding helper unavailable: missing pad token");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EmbeddingClientTest, InvalidTextsStartNoHelper) {
  auto client = Make(Options("ok"));
  // Each case breaks one limit by the least amount: 65 texts against 64, a text of no characters,
  // and 4001 characters against 4000.
  const std::vector<std::vector<std::string>> kCases = {
      std::vector<std::string>(65, "水泥"),
      {""},
      {std::string(4001, 'a')},
  };
  for (const auto& texts : kCases) {
    SCOPED_TRACE(texts.size());
    auto r = client->Embed(base::Context::Background(), kModePassage, texts);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput)) << r.error().Message();
  }
  auto mode = client->Embed(base::Context::Background(), "document", {"水泥"});
  ASSERT_FALSE(mode.has_value());
  EXPECT_TRUE(base::Is(mode.error(), ErrInvalidInput));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(EmbeddingClientTest, VectorsInTextOrderFromOneHelperWithAnEmptyEnvironment) {
  auto client = Make(Options("ok"));
  for (int round = 0; round < 2; ++round) {
    auto r = client->Embed(base::Context::Background(), round ? kModeQuery : kModePassage,
                           {"水泥", "泥", "水"});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->size(), 3u);
    for (int row = 0; row < 3; ++row) {
      ASSERT_EQ((*r)[row].size(), 512u);
      // Row n must carry 1.0 at index n, so rows returned in another order would fail.
      EXPECT_EQ((*r)[row][row], 1.0f);
    }
  }
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].second, 0) << "the server's environment reached the helper";

  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(Alive(starts[0].first));
  auto closed = client->Embed(base::Context::Background(), kModePassage, {"水"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "embedding helper unavailable");
  // Encoding comes first, also on a closed client.
  auto bad = client->Embed(base::Context::Background(), kModePassage, {""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidInput));
  EXPECT_FALSE(client->Close());
}

TEST_F(EmbeddingClientTest, FaultyAnswersStopTheHelper) {
  struct Case {
    std::string behaviour;
    std::string want;  // empty: accepted
  };
  // The two norm cases bracket the tolerance: a deviation of 0.02 is refused, one of 0.005
  // accepted.
  const Case kCases[] = {
      {"norm=1.02", "embedding helper protocol error: vector norm"},
      {"norm=0.995", ""},
      {"dim384", "embedding helper protocol error: vector shape"},
      {"run-failed", "embedding helper protocol error: RUN_FAILED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.behaviour);
    fs::remove(Log());
    auto client = Make(Options(c.behaviour));
    auto r = client->Embed(base::Context::Background(), kModePassage, {"水泥"});
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(Alive(starts[0].first));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrHelperProtocol));
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(Alive(starts[0].first)) << "the failed helper was kept";
  }
}

TEST_F(EmbeddingClientTest, HelperExitingAtStartIsNotKept) {
  auto client = Make(Options("exit"));
  for (int i = 0; i < 2; ++i) {
    auto r = client->Embed(base::Context::Background(), kModePassage, {"水"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrHelperUnavailable) || base::Is(r.error(), ErrHelperProtocol))
        << r.error().Message();
  }
  // One start per call: a helper that failed is not reused, and a failed call doesn't try a second
  // one by itself.
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(EmbeddingClientTest, SilentHelperTimesOutAfterTenSecondsAndIsKilled) {
  // Default options: the ten seconds of the start-up limit are the behaviour under test.
  auto client = Make(Options("no-ping"));
  const auto begin = std::chrono::steady_clock::now();
  auto r = client->Embed(base::Context::Background(), kModeQuery, {"水泥"});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrHelperTimeout)) << r.error().Message();
  EXPECT_GE(took, std::chrono::seconds(10));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  // It ignores the closed pipes, so only the kill ends it.
  EXPECT_FALSE(Alive(starts[0].first));
}

TEST_F(EmbeddingClientTest, CallersDeadlineIsATimeout) {
  auto client = Make(Options("no-ping"));
  // 200 ms is far below the default start-up limit of 10 seconds, so the caller's deadline ends
  // the wait, and it is reported as the same error kind.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  auto r = client->Embed(ctx, kModeQuery, {"水泥"});
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrHelperTimeout)) << r.error().Message();
}

TEST_F(EmbeddingClientTest, IdleAndOldHelpersAreReplaced) {
  {
    ClientOptions o = Options("ok");
    o.IdleTimeout = milliseconds(50);
    auto client = Make(o);
    ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
    const int first = Starts().at(0).first;
    EXPECT_TRUE(Eventually([&] { return !Alive(first); })) << "idle helper not stopped";
    ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
    EXPECT_EQ(Starts().size(), 2u);
  }
  // The first client is already destroyed here, so the second half counts its starts from zero.
  fs::remove(Log());
  ClientOptions o = Options("ok");
  o.MaxAge = milliseconds(1);
  auto client = Make(o);
  ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
  // Makes the first helper older than its 1 ms limit before the next request; the idle limit stays
  // at its default of ten minutes, so age is what replaces it.
  std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(Alive(starts[0].first));
}

TEST_F(EmbeddingClientTest, ConcurrentCallsShareOneHelper) {
  auto client = Make(Options("ok"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        // Threads only count successes, and the sum is read after all joins: 4 threads × 5 calls
        // give 20.
        if (client->Embed(base::Context::Background(), kModePassage, {"水", "泥"})) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(EmbeddingClientTest, HelperThatDiedWhileIdleFailsOneCall) {
  auto client = Make(Options("ok"));
  ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
  const int pid = Starts().at(0).first;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gives the kill time to take effect, so that the next request meets a dead helper.
  std::this_thread::sleep_for(milliseconds(50));
  auto r = client->Embed(base::Context::Background(), kModePassage, {"水"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrHelperUnavailable) || base::Is(r.error(), ErrHelperProtocol))
      << r.error().Message();
  // The failed call must have dropped the dead helper, since this one succeeds on a fresh start,
  // the second in the log.
  ASSERT_TRUE(client->Embed(base::Context::Background(), kModePassage, {"水"}).has_value());
  EXPECT_EQ(Starts().size(), 2u);
}

}  // namespace
}  // namespace platform::embedding
