// One EMBED request of 64 rows × 512 tokens through the helper program's pipes (frame written,
// run, VECTORS read back), beside ModelSession::Run of the same tensors in this process, over the
// same generated model. Both sides run on the cores the caller allows (taskset -c 0,1 scripts/bench
// embedding_helper), which the helper inherits. Aim: the helper keeps at least 0.9× the bare
// session's rate, i.e. a round trip takes at most 1/0.9 of a bare run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "native/embedding-helper/model_session.h"
#include "tests/fakes/onnx_model.h"

namespace {

constexpr std::uint32_t kRows = 64, kLength = 512;

const std::string& ModelPath() {
  static const std::string path = [] {
    std::string p = "/tmp/embedding-helper-bench-" + std::to_string(::getpid()) + ".onnx";
    vtest::WriteOnnxEmbeddingModel(p);
    return p;
  }();
  return path;
}

struct Tensors {
  std::vector<std::int64_t> ids, mask, types;
};

const Tensors& Inputs() {
  static const Tensors t = [] {
    Tensors t;
    for (std::uint32_t i = 0; i < kRows * kLength; ++i) {
      t.ids.push_back(100 + i % 997);
      t.mask.push_back(1);
      t.types.push_back(0);
    }
    return t;
  }();
  return t;
}

std::string EmbedFrame() {
  const Tensors& t = Inputs();
  std::string payload = "\x01";
  auto u32 = [&](std::uint32_t v) { payload.append(reinterpret_cast<const char*>(&v), 4); };
  u32(kRows);
  u32(kLength);
  for (const auto* a : {&t.ids, &t.mask, &t.types})
    payload.append(reinterpret_cast<const char*>(a->data()), a->size() * 8);
  std::uint32_t n = payload.size();
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

bool ReadFull(int fd, char* into, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= std::size_t(got);
  }
  return true;
}

void BM_HelperRoundTrip(benchmark::State& state) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string helper = VARNESTRA_EMBEDDING_HELPER;
  std::string model = ModelPath();
  char* argv[] = {helper.data(), model.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  if (posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string frame = EmbedFrame();
  std::string answer(4 + 9 + 2048 * kRows, '\0');
  for (auto _ : state) {
    if (::write(to_child[1], frame.data(), frame.size()) != ssize_t(frame.size()) ||
        !ReadFull(from_child[0], answer.data(), answer.size()) || answer[4] != 0x01) {
      state.SkipWithError("helper round trip failed");
      break;
    }
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_HelperRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSessionRun(benchmark::State& state) {
  static auto session = embedding_helper::ModelSession::Open(ModelPath().c_str());
  const Tensors& t = Inputs();
  std::vector<float> vectors;
  for (auto _ : state) {
    if (!session->Run(kRows, kLength, t.ids, t.mask, t.types, vectors)) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(vectors.data());
  }
}
BENCHMARK(BM_BareSessionRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The figures mean something only beside the cores they were taken on, which are the caller's:
  // cores chosen here could be the ones another job on the machine is using.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  std::string cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    // Appends rather than operator+, which g++ 12 at -O2 flags with a false -Wrestrict.
    if (CPU_ISSET(c, &cpus)) cores.append(cores.empty() ? "" : ",").append(std::to_string(c));
  }
  std::printf("running on the caller's %d core(s): %s\n", CPU_COUNT(&cpus), cores.c_str());
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 5)) return 1;
  bench::RatioReporter::PrintAtMost("helper EMBED round trip / bare session Run (64x512)",
                                    reporter.Seconds("BM_HelperRoundTrip"),
                                    reporter.Seconds("BM_BareSessionRun"), 1 / 0.9);
  ::unlink(ModelPath().c_str());
  return 0;
}
