// The local providers' own cost next to what they cannot avoid, each pair in the same run.
//
// The routing gateway: one structured completion through OmniRouteAdapter (no-cache headers,
// evidence check) beside OpenAICompatibleAdapter against the same loopback fake answering the
// same envelope; aim: at least 0.95 times the calls per second.
//
// The local agent: one one-shot call through AGYAdapter (request directory and agent file,
// admission, connection check, init check, answer decoding, stop and cleanup) beside a bare spawn
// of the same fake agent speaking the same two pipes and lines; aim: at most 1.5 times the time.
// The request directories live under TMPDIR (default /tmp): on a disk whose metadata writes are
// slow, their creation and removal dominate the call, so the figure depends on that folder.
//
// Each pair runs call by call in one loop, the order swapping every iteration, and each side's
// time is summed apart: the loopback wake-ups and the growing process table drift by more than
// the difference being judged, and alternating lets both sides share every moment of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/proc/child.h"
#include "bench/ratios.h"
#include "platform/ai/agent_adapter.h"
#include "platform/ai/agent_stream.h"
#include "platform/ai/agent_testing.h"
#include "platform/ai/omniroute_adapter.h"
#include "platform/ai/openai_adapter.h"
#include "platform/product/identity_testing.h"
#include "tests/fakes/chat_completions.h"

namespace {

const base::Context kCtx = base::Context::Background();

struct Setup {
  std::unique_ptr<vtest::FakeChatCompletions> gateway;
  std::shared_ptr<platform::ai::ProviderAdapter> omniroute, openai, agent;
  std::unique_ptr<platform::ai::testing::FakeAGYInstall> install;
  std::shared_ptr<platform::ai::AgentProcesses> agents;
  platform::ai::CompletionRequest request;
};

Setup& S() {
  static Setup s;
  return s;
}

base::Error Complete(platform::ai::ProviderAdapter& adapter) {
  bool ok = false;
  std::optional<base::json::Value> sample;
  auto [meta, err] = adapter.CompleteJSON(kCtx, S().request, [&](const base::json::Value& v) {
    base::json::ObjectDecoder d(v, "");
    d.Required("ok", ok);
    d.Optional("sample", sample);
    return d.Finish();
  });
  return err;
}

// Reads from fd until results answers have come.
bool ReadResults(int fd, int results) {
  std::string seen;
  char buf[65536];
  int found = 0;
  while (found < results) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    found = 0;
    while ((at = seen.find(R"("event":"result")", at)) != std::string::npos) {
      ++found;
      ++at;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t sent = 0;
  while (sent < s.size()) {
    const ssize_t n = ::write(fd, s.data() + sent, s.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The floor: the same fake started in the same folder and spoken to with the same two lines.
base::Error BareAgentSpawn() {
  static const std::string check = platform::ai::AGYUserMessage(platform::ai::kAGYConnectionCheck);
  static const std::string prompt = platform::ai::AGYUserMessage("Answer.");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Error("pipe");
  }
  base::proc::SpawnOptions o;
  o.path = S().install->bin() + "/agy";
  o.args = {"--agent", "sample-response", "--model", "m"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.working_dir = S().install->dir();
  o.stdin_fd = in[0];
  o.stdout_mode = base::proc::Stream::kDescriptor;
  o.stdout_fd = out[1];
  o.stderr_mode = base::proc::Stream::kNull;
  auto child = base::proc::Spawn(o);
  ::close(in[0]);
  ::close(out[1]);
  bool ok = child && WriteAll(in[1], check) && ReadResults(out[0], 1) && WriteAll(in[1], prompt) &&
            ReadResults(out[0], 1);
  ::close(in[1]);
  ok = ok && child->Wait(kCtx);
  ::close(out[0]);
  return ok ? base::Error() : base::Error("bare agent spawn failed");
}

// Seconds each side spent in one repetition of a pair.
struct PairTotals {
  double ours = 0;
  double peer = 0;
  double calls = 0;
};
std::map<std::string, std::vector<PairTotals>>& Repetitions() {
  static std::map<std::string, std::vector<PairTotals>> r;
  return r;
}

void RunPair(benchmark::State& state, const std::string& name,
             const std::function<base::Error()>& ours, const std::function<base::Error()>& peer) {
  using Clock = std::chrono::steady_clock;
  PairTotals totals;
  bool oursFirst = true;
  auto timed = [](const std::function<base::Error()>& call, double& sum) {
    const auto start = Clock::now();
    base::Error err = call();
    sum += std::chrono::duration<double>(Clock::now() - start).count();
    return err;
  };
  for (auto _ : state) {
    base::Error err = oursFirst ? timed(ours, totals.ours) : timed(peer, totals.peer);
    if (!err) err = oursFirst ? timed(peer, totals.peer) : timed(ours, totals.ours);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    oursFirst = !oursFirst;
  }
  totals.calls = static_cast<double>(state.iterations());
  state.counters["ours_us"] = totals.ours / totals.calls * 1e6;
  state.counters["peer_us"] = totals.peer / totals.calls * 1e6;
  Repetitions()[name].push_back(totals);
}

void BM_GatewayPair(benchmark::State& state) {
  RunPair(
      state, "gateway", [] { return Complete(*S().omniroute); },
      [] { return Complete(*S().openai); });
}
void BM_AgentPair(benchmark::State& state) {
  RunPair(
      state, "agent", [] { return Complete(*S().agent); }, BareAgentSpawn);
}

// Fixed counts: under random interleaving the library sizes each repetition from a shortened
// trial, which left some with a handful of calls.
BENCHMARK(BM_GatewayPair)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_AgentPair)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// The median over repetitions of ours / peer, with that repetition's seconds per call.
struct PairFigure {
  double ours = 0, peer = 0, ratio = 0;
};
std::optional<PairFigure> Median(const std::string& name) {
  auto it = Repetitions().find(name);
  if (it == Repetitions().end() || it->second.empty()) return std::nullopt;
  std::vector<PairTotals> reps = it->second;
  std::sort(reps.begin(), reps.end(), [](const PairTotals& a, const PairTotals& b) {
    return a.ours / a.peer < b.ours / b.peer;
  });
  const PairTotals& mid = reps[reps.size() / 2];
  return PairFigure{mid.ours / mid.calls, mid.peer / mid.calls, mid.ours / mid.peer};
}

}  // namespace

int main(int argc, char** argv) {
  platform::product::ConfigureTestIdentity();
  auto gateway = vtest::FakeChatCompletions::StartHTTP();
  if (!gateway) {
    std::fprintf(stderr, "local_providers_bench: %s\n", gateway.error().Message().c_str());
    return 1;
  }
  S().gateway = std::move(*gateway);
  S().gateway->Script({{.content = R"({"ok":true})",
                        .headers = {{"X-OmniRoute-Decision", "strategy=single;provider=alpha"},
                                    {"X-OmniRoute-Provider", "alpha"},
                                    {"X-OmniRoute-Model", "m-1"},
                                    {"X-OmniRoute-Compression", "off"},
                                    {"X-OmniRoute-Cache-Hit", "false"}}}});
  const std::string base = S().gateway->origin() + "/v1";
  S().omniroute = platform::ai::NewOmniRouteAdapter("vendor/m-1", true, {}, base);
  S().openai = platform::ai::NewOpenAICompatibleAdapter(base, "vendor/m-1", "NONE", "", true);
  S().install = std::make_unique<platform::ai::testing::FakeAGYInstall>();
  S().agents = std::make_shared<platform::ai::AgentProcesses>(S().install->Environment());
  S().agent = platform::ai::NewAGYAdapter("m", S().agents);
  S().request = {
      .SchemaName = "bench",
      .SchemaVersion = "1",
      .Schema = *base::json::Parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}},)"
                                   R"("required":["ok"]})"),
      .SystemPrompt = "Answer.",
      .Input = base::json::Value::Object(),
      .MaxTokens = 0};
  for (auto* adapter : {S().omniroute.get(), S().openai.get(), S().agent.get()}) {
    if (base::Error err = Complete(*adapter)) {
      std::fprintf(stderr, "local_providers_bench: %s\n", err.Message().c_str());
      return 1;
    }
  }

  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 9)) return 1;
  if (auto g = Median("gateway")) {
    // Printed here rather than with PrintSpeedAtLeast, whose one decimal would show 0.95 as 0.9.
    const double speed = 1 / g->ratio;
    std::printf("%-58s %9.3f ms vs %9.3f ms = %6.2fx  (aim >= 0.95x: %s)\n",
                "routing gateway completion vs OpenAI-compatible", g->ours * 1e3, g->peer * 1e3,
                speed, speed >= 0.95 ? "met" : "missed");
  }
  if (auto a = Median("agent")) {
    bench::RatioReporter::PrintAtMost("one-shot agent call / bare spawn of the same agent", a->ours,
                                      a->peer, 1.5);
  }
  S().agents->ShutdownAGYProcesses();
  return 0;
}
