/*
 * Sends one signed document to a sibling installation, or receives one, under a session that both
 * ends obtain from the authority. Send gets a session and an endpoint, dials, writes the preamble
 * and hands the connection to the secure channel and the stream. ReceiveStored reads the preamble,
 * resolves its admission id to the session and builds the matching channel; the document is
 * checked against that session before the caller's commit runs. A context watcher shares the
 * connection and closes it when the context ends. Markers joined into the errors decide whether
 * Send may try a second time.
 */
#include "platform/localtransfer/direct/direct.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/encoding/base64.h"
#include "base/strings/strings.h"
#include "platform/localtransfer/receipt/receipt.h"

namespace platform::localtransfer::direct {
namespace {

base::Error DialErrno(const std::string& endpoint, int err) {
  return base::Sentinel("connect " + endpoint + ": " + std::strerror(err), kNetworkFailure);
}

// TCP over IPv4 only, with a one-second connect limit.
base::Result<int> DialTcp4(const base::Context& ctx, const std::string& endpoint) {
  // inet_pton takes numeric addresses only, so a host name ends as EINVAL and no DNS query is
  // made.
  auto colon = endpoint.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    return base::Fail(DialErrno(endpoint, EINVAL));
  }
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  // Non-blocking only for the connect, so that poll can bound it. Blocking mode is restored before
  // returning, because SocketConn::Read does not handle EAGAIN from recv.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(DialErrno(endpoint, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(DialErrno(endpoint, err));
    }
    // With 300 ms left in the context the wait is 300 ms; with 20 s left it stays at 1000 ms.
    auto limit = std::chrono::milliseconds(kConnectLimit);
    if (auto left = ctx.Remaining()) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = 0;
    socklen_t size = sizeof err;
    // A refused connect also makes the socket ready, so a positive poll result proves nothing yet;
    // SO_ERROR holds the real outcome.
    if (ready <= 0) {
      err = ready == 0 ? ETIMEDOUT : errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return base::Fail(DialErrno(endpoint, err));
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool Decodes32(const std::string& text) {
  auto bytes = base::encoding::Base64Decode(text);
  return bytes && bytes->size() == 32;
}

// Expiry and revocation are left out of the comparison, so a pin still matches after the authority
// has extended the key's expiry.
bool SameKey(const authority::Key& a, const authority::Key& b) {
  return a.identity == b.identity && a.ActorSubject == b.ActorSubject &&
         a.SigningPublicKey == b.SigningPublicKey && a.EncryptionPublicKey == b.EncryptionPublicKey;
}

// A connection shared with the context watcher, so that the watcher never outlives it.
class Watched final : public stream::Connection {
 public:
  explicit Watched(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<std::uint8_t> into) override { return inner_->Read(into); }
  base::Result<size_t> Write(base::encoding::ByteView bytes) override {
    return inner_->Write(bytes);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<Connection> inner_;
};

}  // namespace

securechannel::PinnedPeer pin(const authority::Key& key) {
  securechannel::PinnedPeer peer;
  peer.CompanyID = key.identity.CompanyID;
  peer.Product = key.identity.Product;
  peer.DeviceID = key.identity.InstallationID;
  peer.KeyID = key.identity.KeyID;
  peer.KeyGeneration = key.identity.KeyGeneration;
  peer.ExpiresAt = key.ExpiresAt;
  peer.Revoked = key.Revoked;
  if (auto bytes = base::encoding::Base64Decode(key.EncryptionPublicKey)) {
    std::copy_n(bytes->begin(), std::min<size_t>(32, bytes->size()), peer.PublicKey.begin());
  }
  return peer;
}

bool retryable(const base::Error& err) {
  // These come first because errors are joined: a connection lost in mid-stream can carry both
  // kNetworkFailure and ErrUnconfirmed, and repeating it could deliver a document that the peer
  // has already committed.
  if (base::Is(err, ErrUnconfirmed) || base::Is(err, ErrIsolation)) return false;
  return base::Is(err, stream::ErrHandshake) || base::Is(err, kNetworkFailure);
}

base::Result<Client> Client::New(std::shared_ptr<const authority::Client> authority,
                                 verification::Identity self,
                                 std::array<std::uint8_t, 32> private_key) {
  bool zero = std::all_of(private_key.begin(), private_key.end(), [](auto b) { return b == 0; });
  if (!authority || self.CompanyID.empty() || self.InstallationID.empty() || self.KeyID.empty() ||
      self.KeyGeneration <= 0 || zero) {
    return base::Fail(ErrRejected);
  }
  Client client;
  client.authority_ = std::move(authority);
  client.self_ = std::move(self);
  client.private_ = private_key;
  client.dial_ = DialTcp4;
  return client;
}

base::Error Client::RequireIsolatedIO(std::string helper, std::string state) {
  // Must be worked out before the paths are moved from on the next line.
  bool absolute = !helper.empty() && helper[0] == '/' && !state.empty() && state[0] == '/';
  isolated_ = Isolated{std::move(helper), std::move(state)};
  return absolute ? base::Error() : ErrIsolation;
}

base::Result<Client> Client::WithPeerPins(const std::vector<authority::Key>& pins) const {
  if (pins.empty()) return base::Fail(ErrRejected);
  for (const auto& key : pins) {
    // The key id must be the one derived from the signing key, so a pin cannot combine one key's
    // id with another key's bytes. One bad pin rejects the whole list.
    auto signing = base::encoding::Base64Decode(key.SigningPublicKey);
    if (!signing || signing->size() != 32 || !Decodes32(key.EncryptionPublicKey) ||
        key.identity.KeyID != authority::SigningKeyID(*signing) ||
        key.identity.CompanyID != self_.CompanyID || key.identity.InstallationID.empty() ||
        key.identity.InstallationID == self_.InstallationID || key.identity.KeyGeneration <= 0 ||
        key.Revoked || base::strings::Trim(key.ActorSubject, " \t\n\v\f\r").empty() ||
        (key.identity.Product != "varnestra" && key.identity.Product != "tuvo" &&
         key.identity.Product != "ovk")) {
      return base::Fail(ErrRejected);
    }
  }
  Client copy = *this;
  copy.peer_pins_ = pins;
  return copy;
}

bool Client::acceptsPeer(const authority::Key& key) const {
  if (!peer_pins_) return true;
  return std::any_of(peer_pins_->begin(), peer_pins_->end(),
                     [&](const authority::Key& pin) { return SameKey(pin, key); });
}

base::Time Client::Now() const { return now_ ? now_() : base::timeutil::SystemClock()(); }

base::Result<std::unique_ptr<securechannel::Channel>> Client::channel(
    const base::Context& ctx, const authority::DirectSession& session, bool initiator) const {
  if (!acceptsPeer(initiator ? session.Responder : session.Initiator)) {
    return base::Fail(ErrRejected);
  }
  securechannel::ChannelSetup setup;
  setup.IsInitiator = initiator;
  // Pins and routes are filled in by role, not as self and peer, so both ends build the same
  // values from the same session. The channel's prologue is made from them and has to match on
  // both sides.
  setup.InitiatorPin = pin(session.Initiator);
  setup.ResponderPin = pin(session.Responder);
  if (auto id = base::encoding::Base64RawUrlDecode(session.SessionID)) {
    std::copy_n(id->begin(), std::min<size_t>(32, id->size()), setup.Session.begin());
  }
  setup.InitiatorRoute = session.InitiatorRoute;
  setup.ResponderRoute = session.ResponderRoute;
  std::copy(private_.begin(), private_.end(), setup.StaticPrivateKey.begin());
  // Captures copies of the shared pointer and the session, so that it does not depend on the
  // arguments of this call staying alive.
  setup.Revalidation = [authority = authority_, session](const base::Context& c) {
    return authority->CheckDirectSession(c, session);
  };
  return securechannel::New(ctx, std::move(setup), now_);
}

base::Result<stream::Delivered> Client::send(const base::Context& ctx, const std::string& endpoint,
                                             const authority::DirectSession& session,
                                             const stream::Transfer& value,
                                             const stream::ReceiptCheck& verify) const {
  // Refusing here means that an unpinned peer is not even dialled.
  if (!acceptsPeer(session.Responder)) return base::Fail(ErrRejected);
  auto dialed = dial_(ctx, endpoint);
  if (!dialed) return base::Fail(dialed.error());
  std::unique_ptr<Connection> conn;
  if (isolated_) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    // Until the socket is wrapped it is a bare descriptor, so this path has to close it by hand.
    if (::getsockopt(*dialed, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
        protocol != IPPROTO_TCP) {
      ::close(*dialed);
      return base::Fail(ErrIsolation);
    }
    // The earliest of three limits wins: with a session ending in 110 s and 119 s left in the
    // context, the helper gets 110 s.
    base::Time now = Now();
    base::Time expires = std::min(now + std::chrono::microseconds(kSendLimit), session.ExpiresAt);
    if (auto left = ctx.Remaining()) {
      expires =
          std::min(expires, now + std::chrono::duration_cast<std::chrono::microseconds>(*left));
    }
    auto wrapped = isolatedio::Wrap(ctx, *dialed,
                                    {.Helper = isolated_->helper,
                                     .StateDir = isolated_->state,
                                     .ExpiresAt = expires,
                                     .MaxBytes = kIsolatedMaxBytes,
                                     .Now = now_});
    // ErrIsolation is joined in so that retryable refuses a second attempt.
    if (!wrapped) return base::Fail(base::Join({ErrIsolation, wrapped.error()}));
    conn = IsolatedConnection(std::move(*wrapped));
  } else {
    conn = SocketConnection(*dialed);
  }
  std::shared_ptr<Connection> shared = std::move(conn);
  // Closing the connection when the context ends is what frees a read or write that is blocked in
  // it.
  auto watcher = ctx.AfterDone([shared] { shared->Close(); });

  auto channel = this->channel(ctx, session, /*initiator=*/true);
  if (!channel) {
    shared->Close();
    return base::Fail(channel.error());
  }
  // A 43-character admission id decodes to 32 bytes, which with the 8-byte magic makes the 40
  // bytes that ReceiveStored waits for.
  auto admission = base::encoding::Base64RawUrlDecode(session.AdmissionID);
  std::string preamble(kPreambleMagic);
  if (admission)
    preamble.append(reinterpret_cast<const char*>(admission->data()), admission->size());
  if (base::Error err =
          shared->SetWriteDeadline(isolatedio::DeadlineClock::now() + kPreambleLimit)) {
    shared->Close();
    return base::Fail(err);
  }
  auto put = shared->Write(preamble);
  if (!put || *put != preamble.size()) {
    shared->Close();
    // Marked as a handshake failure and hence retryable: no part of the document has been sent
    // yet.
    return base::Fail(
        base::Join({stream::ErrHandshake, put ? stream::ErrShortWrite : put.error()}));
  }
  // The 5 s limit was for the preamble alone; left in place it would cut off a long transfer.
  if (base::Error err = shared->SetWriteDeadline(std::nullopt)) {
    shared->Close();
    return base::Fail(err);
  }
  auto delivered =
      stream::Send(ctx, std::make_unique<Watched>(shared), std::move(*channel), verify, value);
  if (!delivered) {
    // A handshake failure stays retryable. After another error the peer may already have stored
    // the document, so the outcome is marked unknown and is not retried.
    if (base::Is(delivered.error(), stream::ErrHandshake)) return base::Fail(delivered.error());
    return base::Fail(base::Join({ErrUnconfirmed, delivered.error()}));
  }
  return delivered;
}

base::Result<Sent> Client::Send(const base::Context& ctx, const std::string& cached_endpoint,
                                const authority::DirectRequest& input,
                                const stream::Transfer& value,
                                const stream::ReceiptCheck& verify) const {
  bool zero_id = std::all_of(value.ID.begin(), value.ID.end(), [](auto b) { return b == 0; });
  if (!verify || zero_id || value.Payload.size() > kMaxPayload ||
      (!cached_endpoint.empty() && !authority::ValidDirectEndpoint(cached_endpoint))) {
    return base::Fail(ErrRejected);
  }
  // One budget of 120 s covers both attempts and the authority calls around them.
  auto [bounded, release] = base::WithTimeout(ctx, kSendLimit);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } release_on_return{release};

  auto session = authority_->CreateDirectSession(bounded, self_, input);
  if (!session) return base::Fail(session.error());
  if (!acceptsPeer(session->Responder)) return base::Fail(ErrRejected);
  std::string endpoint = cached_endpoint;
  if (endpoint.empty()) {
    auto found = authority_->LookupDirectEndpoint(bounded, input);
    if (!found) return base::Fail(found.error());
    endpoint = found->Endpoint;
  }
  auto first = send(bounded, endpoint, *session, value, verify);
  if (first) return Sent{*first, endpoint};
  if (bounded.Done()) return base::Fail(base::Join({first.error(), bounded.Err()}));
  // A second attempt helps only where a cached endpoint may be stale. A failure at an endpoint
  // just looked up is final, and so is an authorization failure.
  if (cached_endpoint.empty() || base::Is(first.error(), securechannel::ErrAuthorization) ||
      !retryable(first.error())) {
    return base::Fail(first.error());
  }

  // The authority must still allow the first session before anything is repeated. The retry then
  // uses a new endpoint and a new session but the same value, transfer id included. Its error is
  // returned as it is; there is no third attempt.
  if (base::Error err = authority_->CheckDirectSession(bounded, *session)) return base::Fail(err);
  auto fresh = authority_->LookupDirectEndpoint(bounded, input);
  if (!fresh) return base::Fail(fresh.error());
  auto second_session = authority_->CreateDirectSession(bounded, self_, input);
  if (!second_session) return base::Fail(second_session.error());
  auto second = send(bounded, fresh->Endpoint, *second_session, value, verify);
  if (!second) return base::Fail(second.error());
  return Sent{*second, fresh->Endpoint};
}

base::Result<stream::Delivered> Client::ReceiveStored(const base::Context& ctx,
                                                      std::unique_ptr<Connection> conn,
                                                      const Lookup& lookup,
                                                      const stream::Commit& commit) const {
  if (!conn || !commit) {
    if (conn) conn->Close();
    return base::Fail(ErrRejected);
  }
  std::shared_ptr<Connection> shared = std::move(conn);
  auto watcher = ctx.AfterDone([shared] { shared->Close(); });
  auto fail = [&](base::Error err) -> base::Result<stream::Delivered> {
    shared->Close();
    return base::Fail(std::move(err));
  };

  // The deadline is a point in time, so the 5 s bound the whole preamble and not each read.
  if (base::Error err =
          shared->SetReadDeadline(isolatedio::DeadlineClock::now() + kPreambleLimit)) {
    return fail(err);
  }
  std::string preamble(kPreambleBytes, '\0');
  // TCP keeps no message boundaries: the 40 bytes may come as 8 and then 32. A read of 0 means
  // that the peer has closed.
  for (size_t got = 0; got < kPreambleBytes;) {
    auto n = shared->Read(
        std::span(reinterpret_cast<std::uint8_t*>(preamble.data()) + got, kPreambleBytes - got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(stream::ErrEndOfStream);
    got += *n;
  }
  // Checked before the authority is asked, so a stray connection costs no request.
  if (preamble.substr(0, kPreambleMagic.size()) != kPreambleMagic) return fail(ErrRejected);
  std::string admission =
      base::encoding::Base64RawUrlEncode(std::string_view(preamble).substr(kPreambleMagic.size()));
  auto session = authority_->ResolveDirectSession(ctx, admission, self_);
  if (!session) return fail(session.error());
  if (!acceptsPeer(session->Initiator)) return fail(ErrRejected);
  if (base::Error err = shared->SetReadDeadline(std::nullopt)) return fail(err);
  auto channel = this->channel(ctx, *session, /*initiator=*/false);
  if (!channel) return fail(channel.error());

  verification::Verifier verifier;
  verifier.Resolver = authority_;
  verifier.Authorizer = authority_;
  verifier.Recipient = self_;
  verifier.AllowedPayloadTypes = {session->PayloadType};
  verifier.Now = now_;
  // Holds references to lookup, commit and the verifier, so it must not be called after
  // ReceiveStored has returned. The session is copied in.
  stream::Commit checked = [&, session = *session](
                               const base::Context& c,
                               const stream::Received& received) -> base::Result<std::string> {
    auto envelope = receipt::DecodeDocument(received.Transfer.Payload);
    if (!envelope) return base::Fail(envelope.error());
    // Without a lookup, or when it finds nothing, found stays false and the document goes through
    // Verify. A repeat is revalidated with the time of its earlier acceptance.
    Accepted earlier;
    if (lookup) {
      auto found = lookup(c, received);
      if (!found) return base::Fail(found.error());
      earlier = *found;
    }
    // Either way the decoded envelope is handed over: its payload is up to 16 MiB.
    auto verified = earlier.found ? verifier.RevalidateStored(c, std::move(*envelope), earlier.at)
                                  : verifier.Verify(c, std::move(*envelope));
    if (!verified) return base::Fail(verified.error());
    verification::Header header = verified->Header();
    // A valid signature only shows who signed. The header also has to equal what the session
    // grants, so a document for actor device:someone-else is refused in a session for
    // device:tuvo-1.
    const auto& from = session.Initiator.identity;
    if (header.CompanyID != from.CompanyID || header.Product != from.Product ||
        header.InstallationID != from.InstallationID || header.KeyID != from.KeyID ||
        header.KeyGeneration != from.KeyGeneration || header.ActorSubject != session.ActorSubject ||
        header.TargetScope != session.TargetScope || header.PayloadType != session.PayloadType) {
      return base::Fail(ErrRejected);
    }
    // Asked last, so that permission withdrawn during a long transfer still stops the commit.
    if (base::Error err = authority_->CheckDirectSession(c, session)) return base::Fail(err);
    return commit(c, received);
  };
  return stream::Receive(ctx, std::make_unique<Watched>(shared), std::move(*channel), checked);
}

}  // namespace platform::localtransfer::direct
