// direct_transfer_bench: one 16 MiB direct transfer between two processes over loopback, with
// the secure channel's revalidation before every step answered by the fake authority over HTTPS
// (a direct-session check each), beside its floor measured in the same run: a bare loopback TCP
// copy of the same bytes plus as many bare HTTPS round trips to the same authority as a side
// makes checks (each one is required, and no answer may be kept for the next). Also prints the
// cost of one check through the authority client beside one bare round trip, interleaved in
// rounds, the time each side spends in its checks during the transfer, the transfer with an
// authority answering after 20 ms, and each side's peak resident memory beside the payload +
// 4 MiB aim.
//
//   direct_transfer_bench                     runs everything
//   direct_transfer_bench --checks            only the checks, bare and ours (for profiles)
//   direct_transfer_bench --receive SETUP     (child) receives one transfer
//   direct_transfer_bench --bare              (child) reads one bare copy
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/securechannel/securechannel.h"
#include "platform/localtransfer/stream/fd_connection.h"
#include "platform/localtransfer/stream/stream.h"
#include "tests/fakes/product_exchange_authority.h"
#include "tests/tls/test_ca.h"

namespace {

namespace au = platform::localtransfer::authority;
namespace sc = platform::localtransfer::securechannel;
namespace st = platform::localtransfer::stream;

// 16 << 20 is 16777216 bytes. Cut into pieces of 16363 bytes and rounded up, that makes 1026
// chunks: 1025 full ones and a last one of 5141 bytes.
constexpr size_t kPayload = 16 << 20;
constexpr const char* kCompany = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
// The sender's checks: New, Start, the two handshake answers, begin, every chunk, end and the
// acknowledgement (the receiver makes one fewer).
constexpr size_t kChunks = (kPayload + 16362) / 16363;
// 1026 chunks plus the seven other steps give 1033. The sender's larger number is used as the
// count for both sides of the bare and client comparison and for the floor.
constexpr size_t kChecksPerSide = kChunks + 7;
constexpr int kCheckRounds = 5;

// The high-water mark of the whole process so far. It never falls, so it also covers memory used
// before the transfer began; CurrentRssMiB gives the level to compare it with.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// The second field of statm is the resident size counted in pages, hence the multiplication by the
// page size. If the file can't be read, the result is 0.
double CurrentRssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string B64(base::encoding::ByteView b) { return base::encoding::Base64Encode(b); }
// 32 random bytes as unpadded base64url, which is 43 characters. ChannelFor decodes the session ID
// with the matching decoder to get the raw bytes back.
std::string Random32() { return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32)); }

// The default initialisers generate new key pairs whenever a Side is built from nothing, while a
// copy keeps the pairs it was copied from. The public halves are repeated as text in key, so the
// two must stay in step; MakeSide is where that happens.
struct Side {
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  base::crypto::X25519KeyPair encryption = base::crypto::X25519Generate();
  au::Key key;
};

Side MakeSide(const char* product, const char* installation, const char* actor,
              base::Time expires) {
  // The key ID is derived from the signing key just generated, and both public keys go into the
  // record as base64. ChannelFor later decodes the encryption key from that text, so the encoding
  // here and the decoding there must match.
  Side s;
  s.key.identity = {kCompany, product, installation, au::SigningKeyID(s.signing.public_key), 1};
  s.key.ActorSubject = actor;
  s.key.SigningPublicKey = B64(s.signing.public_key);
  s.key.EncryptionPublicKey = B64(s.encryption.public_key);
  s.key.ExpiresAt = expires;
  return s;
}

// The wall time a side spends in its checks, and their number; one thread per side.
struct CheckClock {
  // The Revalidation callback made in ChannelFor adds to these fields through a reference and
  // takes no lock. The clock therefore has to be declared before the channel and outlive it.
  std::chrono::steady_clock::duration spent{};
  size_t count = 0;
};

// The channel of one side, built as the direct transfer client builds it from a session.
base::Result<std::unique_ptr<sc::Channel>> ChannelFor(const au::DirectSession& session,
                                                      bool initiator, const sc::Key32& private_key,
                                                      std::shared_ptr<au::Client> client,
                                                      CheckClock& clock) {
  // Turns an authority key record into the peer the channel pins. The braces follow the field
  // order of PinnedPeer, with the public key left empty at first and then filled from the decoded
  // encryption key, not from the signing key.
  auto pin = [](const au::Key& k) {
    sc::PinnedPeer p{k.identity.CompanyID,
                     k.identity.Product,
                     k.identity.InstallationID,
                     k.identity.KeyID,
                     k.identity.KeyGeneration,
                     {},
                     k.ExpiresAt,
                     k.Revoked};
    auto bytes = base::encoding::Base64Decode(k.EncryptionPublicKey);
    std::copy(bytes->begin(), bytes->end(), p.PublicKey.begin());
    return p;
  };
  sc::ChannelSetup setup;
  setup.IsInitiator = initiator;
  // Both processes pin both keys and set the same routes. What differs between the two ends is the
  // initiator flag and the private key, which must belong to the pin of that role.
  setup.InitiatorPin = pin(session.Initiator);
  setup.ResponderPin = pin(session.Responder);
  auto id = base::encoding::Base64RawUrlDecode(session.SessionID);
  std::copy(id->begin(), id->end(), setup.Session.begin());
  setup.InitiatorRoute = session.InitiatorRoute;
  setup.ResponderRoute = session.ResponderRoute;
  setup.StaticPrivateKey = private_key;
  // The client and the session are captured by value, so they live as long as the callback does.
  // The clock is captured by reference because the caller reads it after the transfer. A failed
  // check is timed and counted like a successful one, and its error is handed back to the channel.
  setup.Revalidation = [client, session, &clock](const base::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    base::Error err = client->CheckDirectSession(ctx, session);
    clock.spent += std::chrono::steady_clock::now() - start;
    ++clock.count;
    return err;
  };
  return sc::New(base::Context::Background(), std::move(setup));
}

// Builds an authority client that reaches the fake under its HTTPS name while connecting to the
// address in connect_to.
base::Result<std::shared_ptr<au::Client>> ClientFor(const std::string& origin,
                                                    const std::string& ca_file,
                                                    const std::string& connect_to) {
  base::http::ClientOptions options;
  options.ca_file = ca_file;
  options.connect_to = {{origin.substr(8) + ":443", connect_to}};
  // The callback returns the same credential text that BareCheck puts in its bearer header, so
  // both kinds of check present the same one.
  return au::New(
      origin, [](const base::Context&) { return std::string("bench-credential"); }, options);
}

// A file that can't be opened gives an empty string rather than an error, so the caller notices a
// failure from the JSON parse that follows, if at all.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Child: receives one transfer and prints "elapsed peak-rss baseline-rss checks check-seconds".
int ReceiveChild(const std::string& setup_path) {
  auto doc = base::json::Parse(ReadAll(setup_path));
  if (!doc) return 1;
  auto session = au::DirectSessionFromJson(*doc->Find("session"));
  auto private_key = base::encoding::HexDecode(doc->Find("privateKey")->string_value());
  auto client = ClientFor(std::string(doc->Find("origin")->string_value()),
                          std::string(doc->Find("ca")->string_value()),
                          std::string(doc->Find("connect")->string_value()));
  if (!session || !private_key || !client) return 1;
  sc::Key32 key{};
  std::copy(private_key->begin(), private_key->end(), key.begin());
  // Port 0 lets the kernel pick a free port. The socket is already listening when the port is
  // printed, so a sender that connects at once waits in the queue until Accept takes it.
  auto listener = st::Listener::Listen("127.0.0.1", 0);
  if (!listener) return 1;
  std::printf("%d\n", (*listener)->port());
  // Standard output is a pipe here and so is fully buffered. Without the flush the port would stay
  // in this process while the parent blocks reading it and this child blocks in Accept.
  std::fflush(stdout);
  auto conn = (*listener)->Accept();
  if (!conn) return 1;
  // Taken once the sender has connected but before the channel exists, so the growth up to the
  // peak covers the channel and the received payload.
  const double baseline = CurrentRssMiB();
  // The clock starts before the channel is built because building it already makes the first
  // check. The time spent waiting for the sender to connect stays out.
  const auto start = std::chrono::steady_clock::now();
  CheckClock checks;
  auto channel = ChannelFor(*session, false, key, *client, checks);
  if (!channel) return 1;
  // The receipt is a hash of the payload as it arrived. The sender compares it with the hash of
  // what it sent, so a successful run also shows that the content came through unchanged.
  auto got = st::Receive(
      base::Context::Background(), std::move(*conn), std::move(*channel),
      [](const base::Context&, const st::Received& r) {
        return base::Result<std::string>("receipt:" + base::crypto::Sha256Hex(r.Transfer.Payload));
      });
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
  if (!got) {
    // Errors go to standard error because the parent parses standard output. With the line of
    // figures absent, the parent's fscanf reads fewer than five values and marks this side as
    // failed.
    std::fprintf(stderr, "receive: %s\n", got.error().Message().c_str());
    return 1;
  }
  // The order and number of these fields must match the fscanf calls in Transfer, which read the
  // lines of both sides with the same format.
  std::printf("%.3f %.1f %.1f %zu %.6f\n", elapsed, PeakRssMiB(), baseline, checks.count,
              Seconds(checks.spent));
  return 0;
}

// Child: sends one transfer of a fresh random payload to PORT and prints "elapsed peak-rss
// baseline-rss checks check-seconds".
int SendChild(const std::string& setup_path, int port) {
  auto doc = base::json::Parse(ReadAll(setup_path));
  if (!doc) return 1;
  auto session = au::DirectSessionFromJson(*doc->Find("session"));
  // The setup file carries both private keys: this side takes "senderKey", the receiver takes
  // "privateKey". Apart from that the two children read the same fields.
  auto private_key = base::encoding::HexDecode(doc->Find("senderKey")->string_value());
  auto client = ClientFor(std::string(doc->Find("origin")->string_value()),
                          std::string(doc->Find("ca")->string_value()),
                          std::string(doc->Find("connect")->string_value()));
  if (!session || !private_key || !client) return 1;
  sc::Key32 key{};
  std::copy(private_key->begin(), private_key->end(), key.begin());
  st::Transfer transfer;
  transfer.ID.fill(0x5a);
  // The payload is allocated and filled before the baseline is read, so its 16 MiB are part of the
  // sender's baseline and not of its growth.
  transfer.Payload.resize(kPayload);
  base::crypto::FillRandom(std::span<std::uint8_t>(
      reinterpret_cast<std::uint8_t*>(transfer.Payload.data()), transfer.Payload.size()));
  // Hashed before the clock starts, so that the sender's own hash isn't charged to the transfer.
  const std::string want = "receipt:" + base::crypto::Sha256Hex(transfer.Payload);
  auto conn = st::Dial("127.0.0.1", port);
  if (!conn) return 1;
  const double baseline = CurrentRssMiB();
  const auto start = std::chrono::steady_clock::now();
  CheckClock checks;
  auto channel = ChannelFor(*session, true, key, *client, checks);
  if (!channel) return 1;
  // A default base::Error means success. Any receipt other than the expected one becomes an error,
  // so the figures are printed only after the payload has been confirmed.
  auto sent = st::Send(
      base::Context::Background(), std::move(*conn), std::move(*channel),
      [&](const base::Context&, const st::Delivered& d) {
        return d.Receipt == want ? base::Error() : base::Error("receipt");
      },
      transfer);
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
  if (!sent) {
    std::fprintf(stderr, "send: %s\n", sent.error().Message().c_str());
    return 1;
  }
  std::printf("%.3f %.1f %.1f %zu %.6f\n", elapsed, PeakRssMiB(), baseline, checks.count,
              Seconds(checks.spent));
  return 0;
}

// Like ReceiveChild it prints its port first, but it then just reads until the connection ends and
// reports how many bytes came in.
int BareChild() {
  auto listener = st::Listener::Listen("127.0.0.1", 0);
  if (!listener) return 1;
  std::printf("%d\n", (*listener)->port());
  std::fflush(stdout);
  auto conn = (*listener)->Accept();
  if (!conn) return 1;
  std::string buffer(1 << 16, '\0');
  size_t total = 0;
  for (;;) {
    auto n = (*conn)->Read(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    // Zero bytes means the sender closed its end. A read error also ends the loop, and BareCopy
    // then sees it as a total that falls short of the payload.
    if (!n || *n == 0) break;
    total += *n;
  }
  std::printf("%zu\n", total);
  return 0;
}

// A started copy of this program: the pipe from its standard output, and the port it announced, or
// 0 if it announced none.
struct Child {
  FILE* out = nullptr;
  int port = 0;
};

// Returns once the child has printed its port, which means it is already listening. What the child
// prints later stays in the pipe for the caller to read, and the caller closes it with pclose.
Child Spawn(const std::string& args) {
  Child c;
  // popen runs the command through a shell, so /proc/self/exe would name the shell. Putting this
  // process's own ID in the path names this program instead. The arguments pass through that shell
  // too, so a path in them must hold no spaces or special characters.
  c.out = popen(("/proc/" + std::to_string(getpid()) + "/exe " + args).c_str(), "r");
  if (c.out != nullptr && std::fscanf(c.out, "%d", &c.port) != 1) c.port = 0;
  return c;
}

// Returns the seconds taken, or -1 if the connection or the write failed or the byte count
// differs.
double BareCopy(const std::string& payload) {
  Child c = Spawn("--bare");
  auto conn = st::Dial("127.0.0.1", c.port);
  if (!conn) return -1;
  // The child is running and connected by now, so starting the process is not part of the floor.
  const auto start = std::chrono::steady_clock::now();
  auto n = (*conn)->Write(payload);
  (*conn)->Close();
  // Closing the connection ends the child's read loop, and its total is awaited before the clock
  // stops. Write can return while data is still in the socket buffers, so stopping the clock there
  // would make the copy look too fast.
  size_t total = 0;
  if (std::fscanf(c.out, "%zu", &total) != 1) total = 0;
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
  pclose(c.out);
  return n && total == payload.size() ? elapsed : -1;
}

// Seconds of -1 mark a side that gave no complete result. In that case its other fields are not to
// be relied on, since fscanf may have filled some of them. Peak and base are in MiB.
struct TransferRun {
  double sender_seconds = -1, receiver_seconds = -1;
  double sender_peak = 0, sender_base = 0, receiver_peak = 0, receiver_base = 0;
  size_t sender_checks = 0, receiver_checks = 0;
  double sender_check_seconds = 0, receiver_check_seconds = 0;
};

// Both sides' keys and the session the authority granted them.
struct World {
  Side sender, receiver;
  au::DirectSession session;
};

// Makes two parties of one company with new keys, and a session from the sender as initiator to
// the receiver. New random IDs each time keep the check measurement and the transfers apart.
World MakeWorld() {
  const base::Time now = base::timeutil::SystemClock()();
  World w{
      MakeSide("varnestra", "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",
               "installation:0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d", now + std::chrono::hours(1)),
      MakeSide("tuvo", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "device:tuvo",
               now + std::chrono::hours(1)),
      {}};
  au::DirectSession& session = w.session;
  session.Profile = "tarnvik-direct/v1";
  session.AdmissionID = Random32();
  session.SessionID = Random32();
  session.InitiatorRoute = Random32();
  session.ResponderRoute = Random32();
  session.Initiator = w.sender.key;
  session.Responder = w.receiver.key;
  session.ActorSubject = w.sender.key.ActorSubject;
  session.TargetScope = "bench";
  session.PayloadType = "WORK_PACKAGE";
  session.AdmissionExpiresAt = now + std::chrono::seconds(30);
  // The session has to outlast the slow run. With 20 ms per answer, 1033 checks one after another
  // take about 20.7 s for a side, well inside 120 s.
  session.ExpiresAt = now + std::chrono::seconds(120);
  return w;
}

// Starts a fake that approves every check request with the same fixed answer after the given
// delay. Null means it could not start, and callers test for that.
std::unique_ptr<vtest::FakeProductExchangeAuthority> StartAuthority(
    vtest::TestCA& ca, std::chrono::milliseconds delay) {
  auto fake = vtest::FakeProductExchangeAuthority::Start(ca);
  if (!fake) return nullptr;
  (*fake)->Reply("POST /api/product-exchange/direct-sessions/check",
                 {200, vtest::FakeProductExchangeAuthority::Data(R"({"authorized":true})")});
  (*fake)->SetDelay(delay);
  return std::move(*fake);
}

// libcurl treats a return value other than the number of bytes it passed as a write error and
// aborts the request, so the full product is returned.
size_t OnCurlBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The floor of one check: the same request to the same authority from libcurl alone, one handle
// and its one kept connection, nothing checked beyond the status.
class BareCheck {
 public:
  BareCheck(const vtest::FakeProductExchangeAuthority& fake, const vtest::TestCA& ca,
            const au::DirectSession& session)
      : easy_(curl_easy_init()),
        url_(fake.origin() + "/api/product-exchange/direct-sessions/check"),
        body_(R"({"admissionId":")" + session.AdmissionID + R"(","sessionId":")" +
              session.SessionID + "\"}"),
        ca_(ca.ca_file()) {
    const auto transport = fake.Transport();
    const std::string& from = transport.connect_to[0].first;
    // One CONNECT_TO entry has the form host:port:connect-host:connect-port. The first half comes
    // from the transport's key and the second from its value.
    connect_to_ = curl_slist_append(nullptr, (from + ":" + transport.connect_to[0].second).c_str());
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer bench-credential");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // A header name with nothing after the colon removes the one libcurl might add itself, so a
    // POST never pauses for a 100 Continue answer.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // Setting the body also makes the request a POST. libcurl keeps this pointer without copying
    // the text, so body_ must stay unchanged while the handle is in use.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Without a write function libcurl would print the answers to standard output, in the middle
    // of the results.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnCurlBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
  }
  ~BareCheck() {
    // The handle goes first because it still refers to both lists; libcurl does not copy them.
    curl_easy_cleanup(easy_);
    curl_slist_free_all(connect_to_);
    curl_slist_free_all(headers_);
  }
  // Using the same handle again is what keeps the connection open between calls. The answer is
  // cleared first, or it would grow with each of the thousand or so calls.
  bool Once() {
    answer_.clear();
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* easy_;
  std::string url_, body_, ca_, answer_;
  curl_slist* connect_to_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// The negative defaults mean that nothing was measured. main tests for a mean above zero before it
// uses these figures in a ratio.
struct Costs {
  double p50_us = -1, mean_us = -1, total_s = -1;
};

// Takes the samples by value because it sorts them. The median is the element at size / 2: of 1033
// samples that is index 516, the exact middle. For an even count it is the upper of the two middle
// values.
Costs Summarise(std::vector<double> us) {
  Costs c;
  if (us.empty()) return c;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  c.p50_us = us[us.size() / 2];
  c.mean_us = sum / static_cast<double>(us.size());
  c.total_s = sum / 1e6;
  return c;
}

// One side's checks of a transfer, bare and through the authority client as the channel runs
// them (a 1-second limit derived for each), interleaved in rounds so that the machine's load
// falls on both alike. A failed call leaves all figures negative.
std::pair<Costs, Costs> MeasureChecks(vtest::TestCA& ca) {
  auto fake = StartAuthority(ca, std::chrono::milliseconds(0));
  if (!fake) return {};
  const World w = MakeWorld();
  const auto transport = fake->Transport();
  auto client = ClientFor(fake->origin(), ca.ca_file(), transport.connect_to[0].second);
  if (!client) return {};
  // Uses the same session and the same fake as the client, so the two differ in the code that
  // makes the request. It is declared after the fake and is therefore destroyed before it.
  BareCheck bare(*fake, ca, w.session);
  // Both connections are open before the first timed call.
  if (!bare.Once() || (*client)->CheckDirectSession(base::Context::Background(), w.session)) {
    return {};
  }
  std::vector<double> bare_us, ours_us;
  bool failed = false;
  const auto micros = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  for (int round = 0; round < kCheckRounds; ++round) {
    // The remainder goes to the first round: 1033 / 5 is 206 with 3 left over, so round 0 makes
    // 209 calls and the other four make 206 each, 1033 in total for each kind.
    const size_t n =
        kChecksPerSide / kCheckRounds + (round == 0 ? kChecksPerSide % kCheckRounds : 0);
    for (size_t i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // A failure doesn't stop the loop, but it discards all the samples at the end, since a
      // failed call may take a very different time from a successful one.
      failed |= !bare.Once();
      bare_us.push_back(micros(std::chrono::steady_clock::now() - start));
    }
    for (size_t i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // Creating and cancelling the limit is inside the timed part on purpose, because the cost of
      // a check in the channel includes it.
      auto [bounded, cancel] =
          base::WithTimeout(base::Context::Background(), sc::kRevalidationLimit);
      failed |= static_cast<bool>((*client)->CheckDirectSession(bounded, w.session));
      cancel();
      ours_us.push_back(micros(std::chrono::steady_clock::now() - start));
    }
  }
  if (failed) return {};
  return {Summarise(std::move(bare_us)), Summarise(std::move(ours_us))};
}

// Runs one transfer between two child processes against a fake held by this one. The fake stays in
// scope until both children have been waited for, since they ask it throughout.
TransferRun Transfer(vtest::TestCA& ca, std::chrono::milliseconds delay,
                     const std::string& folder) {
  TransferRun run;
  auto fake = StartAuthority(ca, delay);
  if (!fake) return run;
  const World w = MakeWorld();
  const Side& sender = w.sender;
  const Side& receiver = w.receiver;
  const au::DirectSession& session = w.session;
  const auto transport = fake->Transport();
  const std::string connect = transport.connect_to[0].second;

  base::json::Value setup = base::json::Value::Object();
  setup.Set("session", au::DirectSessionToJson(session));
  setup.Set("privateKey",
            base::json::Value::String(base::encoding::HexEncode(receiver.encryption.private_key)));
  setup.Set("senderKey",
            base::json::Value::String(base::encoding::HexEncode(sender.encryption.private_key)));
  setup.Set("origin", base::json::Value::String(fake->origin()));
  setup.Set("ca", base::json::Value::String(ca.ca_file()));
  setup.Set("connect", base::json::Value::String(connect));
  const std::string setup_path = folder + "/transfer.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before either child opens it.
  std::ofstream(setup_path) << base::json::Write(setup);

  // The receiver comes first because the sender needs its port on the command line.
  Child receiving = Spawn("--receive " + setup_path);
  // Spawn is not used here, because the sender prints no port: the first number Spawn would read
  // as one is already the elapsed time.
  FILE* sending = popen(("/proc/" + std::to_string(getpid()) + "/exe --send " + setup_path + " " +
                         std::to_string(receiving.port))
                            .c_str(),
                        "r");
  // This blocks until the sender has finished. The receiver's single line fits in its pipe
  // meanwhile, so reading it second holds nothing up.
  if (sending == nullptr ||
      std::fscanf(sending, "%lf %lf %lf %zu %lf", &run.sender_seconds, &run.sender_peak,
                  &run.sender_base, &run.sender_checks, &run.sender_check_seconds) != 5) {
    run.sender_seconds = -1;
  }
  if (sending != nullptr) pclose(sending);
  if (std::fscanf(receiving.out, "%lf %lf %lf %zu %lf", &run.receiver_seconds, &run.receiver_peak,
                  &run.receiver_base, &run.receiver_checks, &run.receiver_check_seconds) != 5) {
    run.receiver_seconds = -1;
  }
  // Waits for the receiver to exit, so it no longer competes for the machine when the next run
  // starts.
  pclose(receiving.out);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes return before the certificate authority is created. The children get the
  // existing one's file name through the setup file and must not make their own.
  if (argc == 3 && std::string(argv[1]) == "--receive") return ReceiveChild(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--bare") return BareChild();
  if (argc == 4 && std::string(argv[1]) == "--send") return SendChild(argv[2], std::atoi(argv[3]));

  auto ca = vtest::TestCA::Create();
  if (!ca || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  if (argc == 2 && std::string(argv[1]) == "--checks") {
    const auto [bare_check, our_check] = MeasureChecks(*ca);
    std::printf("bare p50 %.1f us mean %.1f us; ours p50 %.1f us mean %.1f us\n", bare_check.p50_us,
                bare_check.mean_us, our_check.p50_us, our_check.mean_us);
    return 0;
  }
  // Used for the bare copy alone. The sending child fills its own payload of the same size, so
  // these bytes never pass through the secure channel.
  const std::string payload = [] {
    auto bytes = base::crypto::RandomBytes(kPayload);
    return std::string(bytes.begin(), bytes.end());
  }();
  const double payload_mib = static_cast<double>(kPayload) / (1 << 20);
  std::printf("direct transfer of %.0f MiB between two processes over loopback\n", payload_mib);
  const double bare = BareCopy(payload);
  std::printf("  bare loopback TCP copy:                 %8.3f s\n", bare);
  const auto [bare_check, our_check] = MeasureChecks(*ca);
  std::printf("  %zu checks of the session, the same fake authority, %d interleaved rounds:\n",
              kChecksPerSide, kCheckRounds);
  std::printf("    bare HTTPS round trip (libcurl):      p50 %7.1f us, mean %7.1f us, %.3f s\n",
              bare_check.p50_us, bare_check.mean_us, bare_check.total_s);
  std::printf("    through the authority client:         p50 %7.1f us, mean %7.1f us, %.3f s\n",
              our_check.p50_us, our_check.mean_us, our_check.total_s);
  // A ratio of 0 stands for a failed measurement. It would pass the limit of 2, which is why the
  // verdict below also asks for a positive mean.
  const double check_ratio = bare_check.mean_us > 0 ? our_check.mean_us / bare_check.mean_us : 0;
  std::printf("    per check: %.2fx the bare round trip (mean; p50 %.2fx); aim at most 2x: %s\n",
              check_ratio, bare_check.p50_us > 0 ? our_check.p50_us / bare_check.p50_us : 0.0,
              our_check.mean_us > 0 && check_ratio <= 2 ? "met" : "NOT met");
  // Each side makes its checks one after another; the two sides run side by side.
  const double floor = bare + bare_check.total_s;
  std::printf("  floor: bare copy + %zu bare round trips %8.3f s\n", kChecksPerSide, floor);
  struct Aim {
    std::chrono::milliseconds delay;
    const char* name;
  };
  for (const Aim& a : {Aim{std::chrono::milliseconds(0), "authority answering at once"},
                       Aim{std::chrono::milliseconds(20), "authority answering in 20 ms"}}) {
    const TransferRun r = Transfer(*ca, a.delay, ca->dir());
    // The run without delay is held against the floor. The delayed one is dominated by waiting for
    // answers, so it gets a fixed time limit instead.
    if (a.delay.count() == 0) {
      std::printf("  %-38s %8.3f s  (%.2fx the floor; receiver %.3f s)\n", a.name, r.sender_seconds,
                  floor > 0 ? r.sender_seconds / floor : 0.0, r.receiver_seconds);
      // Both sides ask the one authority at the same time, which a sequential floor leaves out.
      std::printf(
          "    checks inside the transfer: sender %zu, mean %.1f us (%.3f s); receiver %zu, "
          "mean %.1f us (%.3f s)\n",
          r.sender_checks, r.sender_check_seconds / std::max<size_t>(r.sender_checks, 1) * 1e6,
          r.sender_check_seconds, r.receiver_checks,
          r.receiver_check_seconds / std::max<size_t>(r.receiver_checks, 1) * 1e6,
          r.receiver_check_seconds);
      // The sender's time is the one judged, since it runs until the receipt has come back and
      // been compared. A failed run has -1 there and counts as not met.
      std::printf(
          "    aim: at most 4x the floor: %s\n",
          r.sender_seconds > 0 && floor > 0 && r.sender_seconds <= 4 * floor ? "met" : "NOT met");
    } else {
      std::printf("  %-38s %8.3f s  (receiver %.3f s)\n", a.name, r.sender_seconds,
                  r.receiver_seconds);
      std::printf("    aim: under 60 s (half the 120 s transfer limit): %s\n",
                  r.sender_seconds > 0 && r.sender_seconds < 60 ? "met" : "NOT met");
    }
    // 16 + 4 gives 20 MiB. The figure is printed beside the peaks for the reader to compare; no
    // verdict is worked out from it.
    const double limit = payload_mib + 4;
    // The sender holds its payload before it starts; the receiver builds its copy during the
    // transfer. An idle process of this program is about 11 MiB (libraries, the TLS client).
    std::printf(
        "    peak RSS: sender %.1f MiB (%.1f with its payload before the transfer: +%.1f), "
        "receiver %.1f MiB (%.1f before: +%.1f); aim payload + 4 MiB = %.1f MiB\n",
        r.sender_peak, r.sender_base, r.sender_peak - r.sender_base, r.receiver_peak,
        r.receiver_base, r.receiver_peak - r.receiver_base, limit);
  }
  // Missed aims and failed transfers show up in the printed text but not in the exit code, so a
  // script has to read the output.
  return 0;
}
