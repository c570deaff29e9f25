// direct-transfer-peer: the sibling side of a direct transfer for tests, our own program speaking
// the secure channel and framed stream over loopback TCP. Built with the tests, never installed.
//
//   direct-transfer-peer receive --listen 127.0.0.1:PORT --setup FILE
//   direct-transfer-peer send --connect 127.0.0.1:PORT --setup FILE --payload FILE
//                        --transfer-id HEX32
//
// The setup file is JSON: isInitiator, initiatorPin, responderPin (each CompanyID, Product,
// DeviceID, KeyID, KeyGeneration, PublicKey as hex, ExpiresAt as RFC 3339, Revoked), session
// (hex), initiatorRoute, responderRoute, staticPrivateKey (hex). Revalidation always succeeds.
// The receiver's commit answers "receipt:" and the payload's lower-case hex SHA-256, and the
// sender accepts exactly that receipt. One JSON line is printed: {"ok":true,"id","sha256",
// "receipt"} with exit 0, or {"ok":false,"rejected","handshake","authorization"} (which error
// sentinels the failure matched) with exit 1. Usage errors exit 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/securechannel/securechannel.h"
#include "platform/localtransfer/stream/fd_connection.h"
#include "platform/localtransfer/stream/stream.h"

namespace {

namespace sc = platform::localtransfer::securechannel;
namespace st = platform::localtransfer::stream;

// Returns 2 for main to pass on as the exit status. The text goes to stderr, so stdout holds
// nothing but the JSON line that Report prints.
int Usage(const std::string& why) {
  std::cerr << "direct-transfer-peer: " << why << "\n";
  return 2;
}

// Binary mode keeps payload bytes unchanged, which matters because both sides hash them. An empty
// file gives an empty string, not an error.
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fills out only when v is a string that decodes to exactly N bytes, so a 32-byte array needs 64
// hex digits. On failure out is left untouched. The size test must come before the copy, which
// does no bounds checking of its own.
template <size_t N>
bool HexInto(const base::json::Value* v, std::array<std::uint8_t, N>& out) {
  if (v == nullptr || !v->is_string()) return false;
  auto bytes = base::encoding::HexDecode(v->string_value());
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// An absent member and one of the wrong type both give "", so callers cannot tell them apart and
// get no error from here.
std::string Text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? std::string(m->string_value()) : "";
}

// Builds one pinned identity. The text members go through Text and may end up empty, while
// KeyGeneration, PublicKey and ExpiresAt must be present and well formed or the whole pin fails
// with the name of the bad member.
base::Result<sc::PinnedPeer> Pin(const base::json::Value* v) {
  if (v == nullptr || !v->is_object()) return base::Fail("pin missing");
  sc::PinnedPeer p;
  p.CompanyID = Text(*v, "CompanyID");
  p.Product = Text(*v, "Product");
  p.DeviceID = Text(*v, "DeviceID");
  p.KeyID = Text(*v, "KeyID");
  const base::json::Value* generation = v->Find("KeyGeneration");
  // Int64() is tested as well as the type, because a number it cannot deliver would otherwise be
  // dereferenced below.
  if (generation == nullptr || !generation->is_number() || !generation->Int64()) {
    return base::Fail("pin KeyGeneration");
  }
  p.KeyGeneration = *generation->Int64();
  if (!HexInto(v->Find("PublicKey"), p.PublicKey)) return base::Fail("pin PublicKey");
  auto expires = base::timeutil::ParseRfc3339Offset(Text(*v, "ExpiresAt"));
  if (!expires) return base::Fail("pin ExpiresAt");
  p.ExpiresAt = *expires;
  const base::json::Value* revoked = v->Find("Revoked");
  // Counts as revoked only when the member is the boolean true; an absent member or the string
  // "true" leaves the pin unrevoked.
  p.Revoked = revoked != nullptr && revoked->is_bool() && revoked->bool_value();
  return p;
}

base::Result<sc::ChannelSetup> LoadSetup(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return base::Fail("setup is not a JSON object");
  sc::ChannelSetup s;
  const base::json::Value* initiator = doc->Find("isInitiator");
  // The handshake role comes from the file alone and defaults to responder. It is not derived from
  // the receive or send mode, so the setup files of the two peers have to agree on who initiates.
  s.IsInitiator = initiator != nullptr && initiator->is_bool() && initiator->bool_value();
  auto ip = Pin(doc->Find("initiatorPin"));
  auto rp = Pin(doc->Find("responderPin"));
  // Both pins are parsed before either is judged; if both are bad, the initiator's error is the
  // one reported.
  if (!ip || !rp) return base::Fail(!ip ? ip.error() : rp.error());
  s.InitiatorPin = *ip;
  s.ResponderPin = *rp;
  if (!HexInto(doc->Find("session"), s.Session)) return base::Fail("setup session");
  if (!HexInto(doc->Find("staticPrivateKey"), s.StaticPrivateKey)) {
    return base::Fail("setup staticPrivateKey");
  }
  s.InitiatorRoute = Text(*doc, "initiatorRoute");
  s.ResponderRoute = Text(*doc, "responderRoute");
  // A default-constructed base::Error means success, as it does in the receipt check in main.
  s.Revalidation = [](const base::Context&) { return base::Error(); };
  return s;
}

bool SplitHostPort(const std::string& hp, std::string& host, int& port) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  host = hp.substr(0, colon);
  try {
    // stoi throws when there are no leading digits or the number does not fit an int; both become
    // a plain false.
    port = std::stoi(hp.substr(colon + 1));
  } catch (...) {
    return false;
  }
  // Port 0 is refused: the system would pick a port, and this program has no output that would
  // tell the other side which one.
  return port > 0 && port < 65536;
}

// Each side computes this from its own copy of the payload, so equal receipts mean that the
// receiver committed the bytes the sender read.
std::string ReceiptFor(std::string_view payload) {
  return "receipt:" + base::crypto::Sha256Hex(payload);
}

// Turns the outcome of a transfer into the JSON line and the exit status. The three failure flags
// are tested independently, so several or none may be true, and the error's message is not
// printed.
int Report(const base::Result<st::Delivered>& r) {
  base::json::Value out = base::json::Value::Object();
  if (r) {
    out.Set("ok", base::json::Value::Bool(true));
    out.Set("id", base::json::Value::String(base::encoding::HexEncode(r->ID)));
    out.Set("sha256", base::json::Value::String(base::encoding::HexEncode(r->SHA256)));
    out.Set("receipt", base::json::Value::String(r->Receipt));
  } else {
    const base::Error& e = r.error();
    out.Set("ok", base::json::Value::Bool(false));
    out.Set("rejected",
            base::json::Value::Bool(base::Is(e, st::ErrRejected) || base::Is(e, sc::ErrRejected)));
    out.Set("handshake", base::json::Value::Bool(base::Is(e, st::ErrHandshake)));
    out.Set("authorization", base::json::Value::Bool(base::Is(e, sc::ErrAuthorization)));
  }
  // std::endl flushes, so a test reading through a pipe gets the complete line.
  std::cout << base::json::Write(out) << std::endl;
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("expected receive or send");
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  // Takes flags in pairs; a repeated flag keeps its last value. The bound i + 1 < argc keeps a
  // lone last flag from reading past the arguments, and the parity test below then refuses it:
  // argc 5 leaves three words, one without a partner.
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if ((argc - 2) % 2 != 0) return Usage("every flag takes a value");
  // operator[] yields "" for a flag that was not given, so a missing flag needs no test of its
  // own: it fails where its value is used, as in SplitHostPort, which finds no colon.
  auto setup = LoadSetup(flags["--setup"]);
  if (!setup) return Usage(setup.error().Message());
  const base::Context ctx = base::Context::Background();
  std::string host;
  int port = 0;

  if (mode == "receive") {
    if (!SplitHostPort(flags["--listen"], host, port)) return Usage("--listen HOST:PORT");
    auto listener = st::Listener::Listen(host, port);
    if (!listener) return Usage(listener.error().Message());
    // Serves a single connection and then exits. Failures up to this point exit 2 without a JSON
    // line; from sc::New onwards they go through Report and exit 1.
    auto conn = (*listener)->Accept();
    if (!conn) return Usage(conn.error().Message());
    auto channel = sc::New(ctx, *setup);
    if (!channel) return Report(base::Fail(channel.error()));
    return Report(st::Receive(ctx, std::move(*conn), std::move(*channel),
                              [](const base::Context&, const st::Received& r) {
                                // This is the commit step: nothing is stored, and the returned
                                // receipt is derived from the payload just received.
                                return base::Result<std::string>(ReceiptFor(r.Transfer.Payload));
                              }));
  }
  if (mode == "send") {
    if (!SplitHostPort(flags["--connect"], host, port)) return Usage("--connect HOST:PORT");
    auto payload = ReadFile(flags["--payload"]);
    if (!payload) return Usage(payload.error().Message());
    st::Transfer transfer;
    auto id = base::encoding::HexDecode(flags["--transfer-id"]);
    // 32 hex digits are 16 bytes. The check guards the copy into transfer.ID, which writes as many
    // bytes as were decoded.
    if (!id || id->size() != 16) return Usage("--transfer-id takes 32 hex digits");
    std::copy(id->begin(), id->end(), transfer.ID.begin());
    transfer.Payload = std::move(*payload);
    auto conn = st::Dial(host, port);
    if (!conn) return Usage(conn.error().Message());
    auto channel = sc::New(ctx, *setup);
    if (!channel) return Report(base::Fail(channel.error()));
    // Computed before Send and captured by reference, so it has to stay alive until Send returns.
    const std::string expected = ReceiptFor(transfer.Payload);
    return Report(st::Send(
        ctx, std::move(*conn), std::move(*channel),
        [&expected](const base::Context&, const st::Delivered& d) {
          // Any receipt other than the expected one is turned into an error, which refuses the
          // delivery.
          return d.Receipt == expected ? base::Error() : base::Error("unexpected receipt");
        },
        transfer));
  }
  return Usage("expected receive or send");
}
