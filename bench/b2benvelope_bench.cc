// Seal and open of a B2B envelope holding a document at the size limit (25 MiB), beside
// libsodium's bare XChaCha20-Poly1305 encryption and in-place decryption of the same bytes in a
// reused buffer in the same run, alone and with the two SHA-256 passes over the ciphertext the
// envelope requires: the envelope adds those, the key agreement and the header signature. After
// the table: time as a multiple of the bare cipher (aim within 1.3x on two cores, the hashes on
// the second) and of the cipher with the two hashes (the floor on one core),
// and the peak resident memory of one seal and open, measured in a child process of its own, as
// a multiple of the document (aim within 3x; the bare cipher holds the document and the one
// buffer it seals into and opens in, the envelope opens in the ciphertext's buffer as the gateway
// client does).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "bench/ratios.h"
#include "platform/b2b/envelope/b2benvelope.h"

namespace {

namespace env = platform::b2b::envelope;

const std::string& Document() {
  static const std::string doc = [] {
    std::string d(env::MaxPlaintextBytes, '\0');
    // JSON-like text, not zeros, so nothing in the path can take a shortcut.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = "{\"lines\":[1234.5678,\"x\"]},"[i % 27];
    return d;
  }();
  return doc;
}

struct Keys {
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  base::crypto::X25519KeyPair encryption = base::crypto::X25519Generate();
  std::string signing_key;
  env::Route route;
  Keys() {
    signing_key.assign(signing.seed.begin(), signing.seed.end());
    signing_key.append(signing.public_key.begin(), signing.public_key.end());
    route = {"rfq",
             "rfq-2026-0001",
             {"org-buyer", "inst-buyer", env::KeyID(signing.public_key)},
             {"org-seller", "inst-seller", env::KeyID(encryption.public_key)}};
  }
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

bool SealAndOpen() {
  const Keys& k = TheKeys();
  auto sealed = env::Seal(Document(), k.route, k.encryption.public_key, k.signing_key);
  if (!sealed) return false;
  // As the gateway client opens what it received: in the envelope's own buffer.
  auto opened = env::Open(std::move(*sealed), k.signing.public_key, k.route.Recipient,
                          k.encryption.private_key);
  return opened && opened->Document.size() == Document().size();
}

// The bare cipher at its fastest: one key and nonce, the ciphertext written into a buffer that
// lives from call to call and opened where it lies, as the envelope opens.
struct Bare {
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  std::string buffer;
  Bare() {
    randombytes_buf(key, sizeof key);
    randombytes_buf(nonce, sizeof nonce);
    buffer.resize(Document().size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  }
};

Bare& TheBare() {
  static Bare bare;
  return bare;
}

bool BareCipher(bool hash) {
  Bare& b = TheBare();
  const std::string& doc = Document();
  auto* buf = reinterpret_cast<unsigned char*>(b.buffer.data());
  unsigned long long ct_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(buf, &ct_len,
                                             reinterpret_cast<const unsigned char*>(doc.data()),
                                             doc.size(), nullptr, 0, nullptr, b.nonce, b.key);
  if (hash) {
    // The two passes over the ciphertext that the envelope cannot leave out: the sender's hash
    // for the header and the recipient's check of it.
    benchmark::DoNotOptimize(base::crypto::Sha256(base::encoding::ByteView(buf, ct_len)));
    benchmark::DoNotOptimize(base::crypto::Sha256(base::encoding::ByteView(buf, ct_len)));
  }
  unsigned long long pt_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(buf, &pt_len, nullptr, buf, ct_len,
                                                            nullptr, 0, b.nonce, b.key);
  return rc == 0 && pt_len == doc.size();
}

bool BareSealAndOpen() { return BareCipher(false); }
bool BareSealHashAndOpen() { return BareCipher(true); }

void Run(benchmark::State& state, bool (*step)()) {
  for (auto _ : state) {
    if (!step()) state.SkipWithError("seal or open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Document().size()));
}

void BM_EnvelopeSealOpen(benchmark::State& state) { Run(state, SealAndOpen); }
void BM_BareXChaCha20Poly1305(benchmark::State& state) { Run(state, BareSealAndOpen); }
void BM_BareXChaCha20Poly1305TwoSha256(benchmark::State& state) { Run(state, BareSealHashAndOpen); }
BENCHMARK(BM_EnvelopeSealOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareXChaCha20Poly1305)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareXChaCha20Poly1305TwoSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t ReadKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::strtoul(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return 0;
}

// The peak resident memory of one step, in bytes: in a child, whose high-water mark is reset
// after the document (shared with the parent) is in memory, so it counts the document once and
// everything the step adds.
std::size_t PeakBytes(bool (*step)()) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const bool ok = step();
    const std::size_t peak = ok ? ReadKiB("VmHWM:") * 1024 : 0;
    if (write(fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::size_t peak = 0;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  TheKeys();
  const double size = static_cast<double>(Document().size());
  const double ours_peak = static_cast<double>(PeakBytes(SealAndOpen));
  const double bare_peak = static_cast<double>(PeakBytes(BareSealAndOpen));
  // Made after the peaks, so that the envelope's child does not count the bare cipher's buffer.
  TheBare();
  std::printf("document: %.1f MiB\n", size / (1 << 20));
  bench::RatioReporter reporter;
  if (!reporter.RunBenchmarks(argc, argv)) return 1;
  // With a second core the envelope hashes beside the cipher, so the cipher alone is the floor;
  // on one core the two hash passes come on top of it.
  std::printf("cores available: %u\n", std::thread::hardware_concurrency());
  bench::RatioReporter::PrintAtMost("envelope seal + open / bare XChaCha20-Poly1305",
                                    reporter.Seconds("BM_EnvelopeSealOpen"),
                                    reporter.Seconds("BM_BareXChaCha20Poly1305"), 1.3);
  bench::RatioReporter::PrintAtMost("envelope seal + open / bare cipher + two SHA-256 (one core)",
                                    reporter.Seconds("BM_EnvelopeSealOpen"),
                                    reporter.Seconds("BM_BareXChaCha20Poly1305TwoSha256"), 1.3);
  std::printf("peak RSS, envelope seal + open %8.1f MiB = %5.2fx the document  (aim <= 3x: %s)\n",
              ours_peak / (1 << 20), ours_peak / size,
              ours_peak > 0 && ours_peak <= 3 * size ? "met" : "missed");
  std::printf("peak RSS, bare seal + open     %8.1f MiB = %5.2fx the document\n",
              bare_peak / (1 << 20), bare_peak / size);
  return 0;
}
