/*
 * Serves HTTPS on a private IPv4 address, where a field device pairs with one assignment of a case
 * and then delivers report batches. Offer stores the hash of a short-lived pair code, Claim trades
 * that code for a lasting credential, and Receive takes the credential to import a batch or read a
 * receipt. Requests run from ServeHTTP through Serve, which screens them, to the LANLinkRoutes
 * functions and on to Claim or Receive. These two lock the offer or pairing row first and the case
 * second, and check on each call that the manager and the assignment still stand. Start must
 * finish before requests arrive, and the destructor ends what it began.
 */
#include "internal/executionbilling/fieldlink/fieldlink.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <utility>

#include "base/crypto/x509.h"
#include "base/http/route_table.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "internal/executionbilling/cases/case_row.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/fieldlink/localstate.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/ledger/tree.h"
#include "platform/localtransfer/mdns/mdns.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace executionbilling::fieldlink {
namespace tree = ledger::tree;

namespace {

using base::json::Value;

constexpr size_t kFieldLinkClaimBytes = 4096;
// Length of both pair codes and credentials. ClaimPairCode and Serve refuse other lengths before
// any database work, so what lanSecret returns has to have exactly this length.
constexpr int kFieldLinkSecretChars = 43;
constexpr auto kFieldLinkOfferLifetime = std::chrono::seconds(300);
// Longest time that Stop waits for the server to shut down.
constexpr auto kFieldLinkShutdown = std::chrono::seconds(5);
constexpr std::string_view kFieldLinkFormat = "velmaris-field-link/v1";

// Dotted decimal, 1 to 3 digits per byte; leading zeros only when asked (the advertised
// endpoint reads them and then fails as not canonical).
bool FieldLinkIPv4(std::string_view text, bool leading_zeros, std::array<int, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    // The fourth round takes all the remaining text. For "1.2.3.4.5" that is "4.5", where
    // from_chars stops at the dot and the end check below refuses it.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = text.substr(0, dot);
    // Three digits at most keep the value far inside an int. "01" fails here unless leading zeros
    // are asked for, while a single "0" passes.
    if (part.empty() || part.size() > 3 || (!leading_zeros && part.size() > 1 && part[0] == '0')) {
      return false;
    }
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    out[i] = v;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool FieldLinkPrivate(const std::array<int, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

// A decimal port of digits only, 1..65535.
bool FieldLinkPort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  // The result needs no check: the text is one to five digits, which from_chars reads in full and
  // an int can hold. 0 and 65536 fail at the range test.
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port >= 1 && port <= 65535;
}

// The characters of a URI scheme: a letter first, then letters, digits, '+', '-' or '.'.
bool FieldLinkSchemeChar(char ch, bool first) {
  const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) return letter;
  return letter || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

// Serve calls this before anything else, so its refusals carry these headers too. They have to be
// set before WriteHeader sends the status.
void FieldLinkSecurityHeaders(base::http::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
}

void FieldLinkEmpty(base::http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Success answers of the link are the bare document.
void FieldLinkReply(base::http::ResponseWriter& w, const base::Result<std::string>& body) {
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

// Brings a UUID in any accepted spelling to one form, so that ids from the case document compare
// equal to the text PostgreSQL gives for a uuid. Text that is no UUID becomes an empty string.
std::string FieldLinkCanonicalId(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  return id ? id->ToString() : std::string();
}

// The scope test of claims and receives: the manager still holds MANAGE, the assignment is there,
// not revoked and still has the offer's subject.
bool FieldLinkAssignment(const Value& c, const base::uuid::Uuid& manager,
                         std::string_view assignment_id, std::string_view subject) {
  if (!ledger::Has(c, ledger::kManage, manager)) return false;
  for (const Value& a : tree::List(c, "assignments")) {
    if (FieldLinkCanonicalId(tree::Text(a, "id")) != assignment_id) continue;
    const Value* revoked = tree::Get(a, "revoked");
    // Just a boolean true revokes. A missing member or one of another type leaves the assignment
    // in force.
    if (revoked != nullptr && revoked->is_bool() && revoked->bool_value()) return false;
    // The first entry with the id decides, and later entries with the same id are not looked at.
    return tree::Text(a, "subject") == subject;
  }
  return false;
}

struct FieldLinkScope {
  std::string case_id, assignment_id, subject, manager_id;
};

// What a claim or a receive stands on once its offer or pairing row is read: the row's scope, its
// manager and the locked case.
struct FieldLinkLocked {
  FieldLinkScope scope;
  base::uuid::Uuid manager;
  cases::LockedCase kase;
};

// The manager on whose authority a device acts must still be an active local user, and the case
// must still give the row's assignment to the row's subject. Asked inside the claim's or the
// receive's transaction, whose connection the thread already holds.
base::Result<FieldLinkLocked> FieldLinkLockCase(const base::Context& ctx, base::pg::Tx& tx,
                                                const base::pg::Rows& rows) {
  // An unknown, expired or used code and a revoked pairing all end up as no row. They share one
  // answer, so the caller cannot tell which it was.
  if (rows.empty()) return base::Fail(ledger::ErrForbidden);
  const base::pg::Row& r = rows[0];
  FieldLinkLocked out;
  // Reads columns by position, so the SELECT of Claim and that of Receive must both give case,
  // assignment, subject and manager in this order.
  out.scope = {r.Get<std::string>(0).value_or(""), r.Get<std::string>(1).value_or(""),
               r.Get<std::string>(2).value_or(""), r.Get<std::string>(3).value_or("")};
  out.manager = *base::uuid::ParseAnyForm(out.scope.manager_id);
  base::Result<base::pg::Rows> active =
      tx.Query(ctx, "SELECT 1 FROM local_users WHERE id = $1 AND is_active", out.manager);
  if (!active) return base::Fail(active.error());
  if (active->empty()) return base::Fail(quoteaccess::ErrUnauthenticated);
  base::Result<base::uuid::Uuid> case_id = base::uuid::ParseAnyForm(out.scope.case_id);
  if (!case_id) return base::Fail(ledger::ErrForbidden);
  // The caller's query has already locked the offer or pairing row, so the order is row first,
  // case second. Keep it the same in both callers, or two transactions could wait for each other.
  base::Result<cases::LockedCase> kase = cases::LockCase(ctx, tx, *case_id);
  if (!kase) {
    // A case that is gone looks like a lack of permission to the device. Other errors, such as a
    // failed query, pass through unchanged.
    return base::Fail(base::Is(kase.error(), ledger::ErrNotFound) ? ledger::ErrForbidden
                                                                  : kase.error());
  }
  // Tested on the locked case, so the assignment cannot be revoked between this check and the
  // commit.
  if (!FieldLinkAssignment(kase->c, out.manager, out.scope.assignment_id, out.scope.subject)) {
    return base::Fail(ledger::ErrForbidden);
  }
  out.kase = std::move(*kase);
  return out;
}

// The writing source of a receipt: the active binding's installation and organisation, and the
// manager's subject in that organisation; ErrForbidden without one or with an invalid subject.
base::Result<Value> FieldLinkWritingSource(const base::Context& ctx, base::pg::Tx& tx,
                                           const base::uuid::Uuid& manager) {
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "SELECT b.installation_id::text, b.organization_id::text, u.external_subject "
               "FROM company_binding b JOIN local_users u ON u.id = $1 "
               "AND u.tarnvik_organization_id = b.organization_id WHERE b.stage = 'ACTIVE'",
               manager);
  if (!rows) return base::Fail(rows.error());
  // No row means no active binding, or a manager who belongs to another organisation. More than
  // one would leave the source ambiguous and is refused as well.
  if (rows->size() != 1) return base::Fail(ledger::ErrForbidden);
  const base::pg::Row& row = (*rows)[0];
  const std::string subject = row.Get<std::string>(2).value_or("");
  if (!ledger::Subject(subject)) return base::Fail(ledger::ErrForbidden);
  return Value::Object()
      .Set("product", Value::String("varnestra"))
      .Set("installationId", Value::String(row.Get<std::string>(0).value_or("")))
      .Set("organizationId", Value::String(row.Get<std::string>(1).value_or("")))
      .Set("actorSubject", Value::String(subject));
}

}  // namespace

base::Result<std::string> lanAdvertisedEndpoint(std::string_view bound,
                                                std::string_view advertised) {
  if (advertised.empty()) return std::string(bound);
  const size_t colon = advertised.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::Fail(kFieldLinkEndpointInvalid);
  for (size_t i = 0; i < colon; ++i) {
    if (!FieldLinkSchemeChar(advertised[i], i == 0)) return base::Fail(kFieldLinkEndpointInvalid);
  }
  // Control characters and spaces are refused anywhere in the text, before it is split.
  for (char ch : advertised) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ' ') {
      return base::Fail(kFieldLinkEndpointInvalid);
    }
  }
  const std::string_view scheme = advertised.substr(0, colon);
  std::string_view rest = advertised.substr(colon + 1);
  // Without "//" the rest is an opaque part or a path: no origin either way.
  if (!rest.starts_with("//")) return base::Fail(kFieldLinkEndpointOrigin);
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // An IPv6 literal has colons of its own, so it must be turned away before the last colon is
  // taken as the port separator.
  if (authority.starts_with("[")) return base::Fail(kFieldLinkEndpointOrigin);
  const size_t port_colon = authority.rfind(':');
  // Without a colon the host is the whole authority and the port text is empty, which
  // FieldLinkPort refuses.
  const std::string_view host = authority.substr(0, port_colon);
  const std::string_view port_text =
      port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon + 1);
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return base::Fail(kFieldLinkEndpointInvalid);
  }
  std::string lower(scheme);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::array<int, 4> ip{};
  int port = 0;
  if (lower != "https" || end != std::string_view::npos ||
      authority.find('@') != std::string_view::npos || !FieldLinkIPv4(host, true, ip) ||
      !FieldLinkPrivate(ip) || !FieldLinkPort(port_text, port)) {
    return base::Fail(kFieldLinkEndpointOrigin);
  }
  const std::string canonical = "https://" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) +
                                "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]) + ":" +
                                std::to_string(port);
  if (canonical != advertised) return base::Fail(kFieldLinkEndpointCanonical);
  return canonical;
}

// Counts requests in fixed windows of 60 seconds, each opened by the first request after the last
// one ran out. Requests 1 to 120 pass and number 121 is refused, while one that comes 60 seconds
// after the opening starts again at 1. The link has one such window, so all its callers share the
// count. The mutex lets server threads call this at the same time.
bool LANRateWindow::allow(base::Time now) {
  std::lock_guard lock(mu_);
  if (!started_ || now - window_ >= std::chrono::seconds(60)) {
    started_ = true;
    window_ = now;
    requests_ = 0;
  }
  ++requests_;
  return requests_ <= 120;
}

// Brings the link up in a fixed order: check settings, load the certificate, bind the port,
// announce by mDNS, serve, then watch the context. A failed step returns its error, and dropping
// the link releases what was set up so far. The store must not be null once the address has
// passed, since its clock is taken at once.
base::Result<std::shared_ptr<LANLink>> LANLink::Start(const base::Context& ctx,
                                                      std::shared_ptr<Store> store,
                                                      std::string_view address,
                                                      std::string_view state_dir,
                                                      std::string_view attachment_dir,
                                                      std::string_view advertised_endpoint) {
  const size_t colon = address.rfind(':');
  std::array<int, 4> ip{};
  int port = 0;
  const std::string_view host =
      colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
  if (colon == std::string_view::npos || !FieldLinkIPv4(host, false, ip) || !FieldLinkPrivate(ip) ||
      !FieldLinkPort(address.substr(colon + 1), port) || state_dir.empty() ||
      attachment_dir.empty()) {
    return base::Fail(kFieldLinkAddress);
  }
  std::shared_ptr<LANLink> link(new LANLink());
  link->store_ = std::move(store);
  link->clock_ = link->store_->clock();
  link->attachment_dir_ = std::string(attachment_dir);
  link->port_ = port;
  const std::string bound = "https://" + std::string(address);
  base::Result<std::string> endpoint = lanAdvertisedEndpoint(bound, advertised_endpoint);
  if (!endpoint) return base::Fail(endpoint.error());
  link->endpoint_ = std::move(*endpoint);

  base::Result<LanCertificate> identity =
      lanCertificate(std::string(state_dir), std::string(host), link->clock_());
  if (!identity) return base::Fail(identity.error());
  // The parsed form is dropped. This only makes sure the certificate can be read before its bytes
  // become the link's identity.
  if (auto parsed = base::crypto::ParseCertificate(identity->certificate_der); !parsed) {
    return base::Fail(parsed.error());
  }
  // The hash of the certificate bytes goes into each offer, so a device can recognise this server
  // without a public certificate authority.
  link->pin_ = ledger::HashBytes(identity->certificate_der);
  // A version 5 UUID is derived from its input, so the server id stays the same across restarts
  // while the certificate does and changes with a new one.
  link->server_id_ =
      base::uuid::V5(base::uuid::kNamespaceOid, identity->certificate_der).ToString();

  base::http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.body_read_timeout = std::chrono::seconds(30);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_header_bytes = 16384;
  // The route caps let an oversized body reach the handler, which refuses it in its own words
  // (and behind the transfer guard) instead of the server's plain 413.
  options.body_limit = [](std::string_view, std::string_view, std::string_view path) {
    return path == "/field-link/v1/claim" ? std::uint64_t{kFieldLinkClaimBytes}
                                          : std::uint64_t{ledger::kMaxFieldBatchBytes};
  };
  options.tls_cert_file = identity->certificate_path;
  options.tls_key_file = identity->private_key_path;
  // The callbacks below hold a plain pointer. A shared_ptr kept inside the link would hold the
  // link itself alive, and its destructor would not run.
  LANLink* raw = link.get();
  link->server_ = std::make_unique<base::http::Server>(
      [raw](base::http::ResponseWriter& w, base::http::Request& req) { raw->ServeHTTP(w, req); },
      options);
  // Binds the port before the announcement, so a link that cannot have its port is not advertised.
  if (auto listening = link->server_->Listen(address); !listening) {
    return base::Fail(listening.error());
  }
  if (link->clock_() > identity->not_after) return base::Fail(kFieldLinkExpired);

  namespace mdns = platform::localtransfer::mdns;
  auto responder = mdns::Responder::Start({});
  if (!responder) return base::Fail(responder.error());
  // The first 8 characters are the first group of the UUID, enough to tell servers apart in a list
  // of services.
  const std::string short_id = link->server_id_.substr(0, 8);
  auto registered = (*responder)
                        ->Register({std::string(kFieldLinkServiceType),
                                    "Velmaris Field " + short_id,
                                    "velmaris-" + short_id,
                                    port,
                                    {"serverId=" + link->server_id_, "version=1"},
                                    {std::string(host)}});
  if (!registered) return base::Fail(registered.error());
  // Held by the link so that the announcement lasts until Stop closes it.
  link->announcement_ = std::move(*responder);

  if (base::Error err = link->server_->Start()) return base::Fail(err);
  // The hook just sets a flag and wakes the waiter, as shutting down can block for seconds and
  // should not hold up whoever ends the context.
  link->on_done_.emplace(ctx.AfterDone([raw] {
    std::lock_guard lock(raw->stop_mu_);
    raw->stop_ = true;
    raw->stop_cv_.notify_all();
  }));
  link->waiter_ = std::thread([raw] {
    std::unique_lock lock(raw->stop_mu_);
    raw->stop_cv_.wait(lock, [raw] { return raw->stop_; });
    // Released before Stop, so that the hook and the destructor can take the mutex while the
    // shutdown is still running.
    lock.unlock();
    raw->Stop();
  });
  return link;
}

// Withdraws the announcement before the server goes down, so that devices stop finding a link that
// is about to close. Both members are tested because a link may hold neither yet.
void LANLink::Stop() {
  unavailable_.store(true);
  if (announcement_) announcement_->Close();
  if (server_) (void)server_->Shutdown(kFieldLinkShutdown);
}

LANLink::~LANLink() {
  // The hook goes first, since its callback uses a plain pointer to this link. Setting the flag
  // then wakes the waiter, which runs Stop, and the join waits for it before the members are
  // destroyed.
  on_done_.reset();
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
    stop_cv_.notify_all();
  }
  // Not joinable when Start failed before it made the thread.
  if (waiter_.joinable()) waiter_.join();
}

// The functions behind the link's routes, befriended by LANLink.
struct LANLinkRoutes {
  // The claim, which a device makes before it holds a credential.
  using Open = void (*)(LANLink& link, base::http::ResponseWriter& w, base::http::Request& req);
  // Every other route, with the bearer credential the request presented.
  using Credentialed = void (*)(LANLink& link, base::http::ResponseWriter& w,
                                base::http::Request& req, std::string_view credential);

  static void ClaimPairCode(LANLink& link, base::http::ResponseWriter& w, base::http::Request& req);
  static void PostReports(LANLink& link, base::http::ResponseWriter& w, base::http::Request& req,
                          std::string_view credential);
  // The batch id is the whole rest of the path, slashes and all.
  static void ReadReceipt(LANLink& link, base::http::ResponseWriter& w, base::http::Request& req,
                          std::string_view credential);
};

namespace {

// The link has no mux: its server hands every request to ServeHTTP, and the tables match the
// decoded path. Whatever none of them serves, another method included, is a bare 404, and only
// after the credential check, so that the link tells nothing to a caller without one.
void FieldLinkNotFound(base::http::ResponseWriter& w) { FieldLinkEmpty(w, 404); }

// Serve asks this table with Match, which gives null for other requests so that the credential
// check can follow. The credentialed table is asked with Find, which writes the 404 itself.
constexpr auto kOpenRoutes = base::http::MakeRouteTable<LANLinkRoutes::Open>({
    {"POST /field-link/v1/claim", &LANLinkRoutes::ClaimPairCode},
});
constexpr auto kCredentialedRoutes = base::http::MakeRouteTable<LANLinkRoutes::Credentialed>(
    {
        {"POST /field-link/v1/reports", &LANLinkRoutes::PostReports},
        {"GET /field-link/v1/receipts/{batchId...}", &LANLinkRoutes::ReadReceipt},
    },
    base::http::UnroutedAnswer<&FieldLinkNotFound>());

}  // namespace

void LANLink::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) {
  // While a transfer blocks exchange, requests get this 503 before they are counted or matched to
  // a route. Serve does not run then, so the headers are set here.
  if (platform::machinetransfer::markers::ExchangeBlocked(req.ctx, attachment_dir_)) {
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    (void)w.Write("TRANSFER_UNAVAILABLE\n");
    return;
  }
  Serve(w, req);
}

// Screens a request from cheap to costly: browser headers, rate, content type, open route, shape
// of the credential, credentialed route. No step here reads the body or the database, which is
// left to the route functions.
void LANLink::Serve(base::http::ResponseWriter& w, base::http::Request& req) {
  FieldLinkSecurityHeaders(w);
  // The server speaks only TLS; a browser page is told apart by the headers it always sends.
  if (!req.header.Get("Origin").empty() || !req.header.Get("Sec-Fetch-Site").empty()) {
    Reply(w, {}, ledger::ErrForbidden);
    return;
  }
  // Comes after the browser test, so requests from web pages do not use up the shared count.
  if (!rate_.allow(clock_())) {
    FieldLinkEmpty(w, 429);
    return;
  }
  if (req.method == "POST") {
    const std::string content_type(req.header.Get("Content-Type"));
    // Parameters are cut off, so "application/json; charset=utf-8" passes. The comparison is
    // exact, capitals included, and applies to a POST on any path, so a wrong type gets 415 even
    // where no route exists.
    if (std::string_view(content_type).substr(0, content_type.find(';')) != "application/json") {
      FieldLinkEmpty(w, 415);
      return;
    }
  }
  if (const LANLinkRoutes::Open* open = kOpenRoutes.Match(req)) {
    (*open)(*this, w, req);
    return;
  }
  const std::string authorization(req.header.Get("Authorization"));
  // "Bearer " is 7 characters, so the header must be exactly 7 + 43 = 50 long. Whether the
  // credential is a known one is decided later, by Receive's lookup of its hash.
  if (!authorization.starts_with("Bearer ") ||
      authorization.size() != 7 + static_cast<size_t>(kFieldLinkSecretChars)) {
    Reply(w, {}, ledger::ErrForbidden);
    return;
  }
  // A view into authorization, which has to live until the route function returns.
  const std::string_view credential = std::string_view(authorization).substr(7);
  if (const LANLinkRoutes::Credentialed* serve = kCredentialedRoutes.Find(w, req)) {
    (*serve)(*this, w, req, credential);
  }
}

void LANLinkRoutes::ClaimPairCode(LANLink& link, base::http::ResponseWriter& w,
                                  base::http::Request& req) {
  base::Result<std::string> body = req.ReadBody(kFieldLinkClaimBytes);
  base::Result<Value> decoded = body ? base::json::Parse(*body, {.max_bytes = kFieldLinkClaimBytes})
                                     : base::Fail(body.error());
  // The body must be an object whose single member is pairCode. A failed read, broken JSON and an
  // extra member all leave code null and get the same ErrInvalid.
  const Value* code = decoded && decoded->is_object() && decoded->members().size() == 1
                          ? decoded->Find("pairCode")
                          : nullptr;
  if (code == nullptr || !code->is_string() ||
      code->string_value().size() != static_cast<size_t>(kFieldLinkSecretChars)) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  FieldLinkReply(w, link.Claim(req.ctx, code->string_value()));
}

void LANLinkRoutes::PostReports(LANLink& link, base::http::ResponseWriter& w,
                                base::http::Request& req, std::string_view credential) {
  base::Result<std::string> body = req.ReadBody(ledger::kMaxFieldBatchBytes);
  // The parsed value is dropped: this just tells broken JSON, answered as ErrInvalid, from a batch
  // of the wrong shape, which Receive answers with ErrForbidden. Receive decodes the text again as
  // a FieldBatch.
  if (!body ||
      !base::json::Parse(*body, {.max_bytes = ledger::kMaxFieldBatchBytes, .max_depth = 512})) {
    Reply(w, {}, ledger::ErrInvalid);
    return;
  }
  FieldLinkReply(w, link.Receive(req.ctx, credential, &*body, ""));
}

void LANLinkRoutes::ReadReceipt(LANLink& link, base::http::ResponseWriter& w,
                                base::http::Request& req, std::string_view credential) {
  // A null batch turns Receive into a lookup of the batch named in the path.
  FieldLinkReply(w, link.Receive(req.ctx, credential, nullptr, req.PathValue("batchId")));
}

// Makes the document that a manager passes to a device. The rights are tested on the case as
// given, without a lock, and Claim tests them again on the locked case.
base::Result<Value> LANLink::Offer(const base::Context& ctx, const base::uuid::Uuid& actor,
                                   const Value& c, std::string_view assignment_id) {
  const Value* assignment = nullptr;
  for (const Value& a : tree::List(c, "assignments")) {
    // Compared as written, not in canonical form, so the caller has to give the id as the case
    // spells it.
    if (tree::Text(a, "id") == assignment_id) assignment = &a;
    if (assignment != nullptr) break;
  }
  const Value* revoked = assignment != nullptr ? tree::Get(*assignment, "revoked") : nullptr;
  if (assignment == nullptr ||
      (revoked != nullptr && revoked->is_bool() && revoked->bool_value()) ||
      !ledger::Has(c, ledger::kManage, actor)) {
    return base::Fail(ledger::ErrForbidden);
  }
  // The clear code leaves in the returned document, while the row keeps its hash. A lost offer
  // therefore cannot be read back and has to be made anew.
  base::Result<std::string> code = lanSecret();
  if (!code) return base::Fail(code.error());
  const std::string offer_id = base::uuid::NewV4().ToString();
  // Claim asks for expires_at later than its own time, so an offer made at 12:00:00 is no longer
  // good at 12:05:00.
  const base::Time expires = clock_() + kFieldLinkOfferLifetime;
  const std::string subject(tree::Text(*assignment, "subject"));
  const std::string case_id(tree::Text(c, "id"));
  base::Result<int64_t> inserted = store_->pool().Exec(
      ctx,
      "INSERT INTO execution_field_offers (id, secret_hash, case_id, assignment_id, "
      "assignee_subject, manager_id, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      base::pg::Param::Uuid(offer_id), ledger::HashBytes(*code), base::pg::Param::Uuid(case_id),
      base::pg::Param::Uuid(assignment_id), subject, actor,
      base::pg::Param::Timestamptz(expires.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  return Value::Object()
      .Set("assignmentId", Value::String(assignment_id))
      .Set("assigneeSubject", Value::String(subject))
      .Set("caseId", Value::String(case_id))
      .Set("certificateSha256", Value::String(pin_))
      .Set("endpoint", Value::String(endpoint_))
      .Set("expiresAt", Value::String(ledger::Timestamp(expires)))
      .Set("format", Value::String(kFieldLinkFormat))
      .Set("pairCode", Value::String(*code))
      .Set("serverId", Value::String(server_id_));
}

base::Result<std::string> LANLink::Claim(const base::Context& ctx, std::string_view pair_code) {
  base::Result<base::pg::Tx> tx = store_->pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  const base::Time now = clock_();
  const std::string secret_hash = ledger::HashBytes(pair_code);
  // FOR UPDATE makes a second claim of the same code wait for the first. Once claimed_at is
  // committed, the second finds no row and is refused, so one code gives one pairing.
  base::Result<base::pg::Rows> rows =
      tx->Query(ctx,
                "SELECT case_id::text, assignment_id::text, assignee_subject, manager_id::text "
                "FROM execution_field_offers WHERE secret_hash = $1 AND claimed_at IS NULL "
                "AND expires_at > $2 FOR UPDATE",
                secret_hash, base::pg::Param::Timestamptz(now.UnixMicros()));
  if (!rows) return base::Fail(rows.error());
  base::Result<FieldLinkLocked> locked = FieldLinkLockCase(ctx, *tx, *rows);
  if (!locked) return base::Fail(locked.error());
  const FieldLinkScope& offer = locked->scope;
  base::Result<std::string> credential = lanSecret();
  if (!credential) return base::Fail(credential.error());
  const std::string pairing_id = base::uuid::NewV4().ToString();
  // The scope is copied from the offer row, not from the request, so the device has no say in what
  // it is paired with.
  base::Result<int64_t> inserted =
      tx->Exec(ctx,
               "INSERT INTO execution_field_pairings (id, token_hash, case_id, assignment_id, "
               "assignee_subject, manager_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
               base::pg::Param::Uuid(pairing_id), ledger::HashBytes(*credential),
               base::pg::Param::Uuid(offer.case_id), base::pg::Param::Uuid(offer.assignment_id),
               offer.subject, base::pg::Param::Uuid(offer.manager_id),
               base::pg::Param::Timestamptz(now.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  // In the same transaction as the insert, so a code is used up exactly when its pairing exists.
  base::Result<int64_t> claimed =
      tx->Exec(ctx, "UPDATE execution_field_offers SET claimed_at = $2 WHERE secret_hash = $1",
               secret_hash, base::pg::Param::Timestamptz(now.UnixMicros()));
  if (!claimed) return base::Fail(claimed.error());
  // The credential is returned after the commit, so a device does not receive one that was not
  // stored. It cannot be asked for again, as the table holds its hash.
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return base::json::Canonical(Value::Object()
                                   .Set("assigneeSubject", Value::String(offer.subject))
                                   .Set("assignmentId", Value::String(offer.assignment_id))
                                   .Set("caseId", Value::String(offer.case_id))
                                   .Set("credential", Value::String(*credential))
                                   .Set("pairingId", Value::String(pairing_id))
                                   .Set("serverId", Value::String(server_id_)));
}

// Imports a batch when one is given, and otherwise just looks up the receipt for batch_id, which
// is ignored next to a batch. Either way the credential is checked, the pairing row locked and the
// case locked first.
base::Result<std::string> LANLink::Receive(const base::Context& ctx, std::string_view credential,
                                           const std::string* batch, std::string_view batch_id) {
  base::Result<base::pg::Tx> tx = store_->pool().Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<base::pg::Rows> rows = tx->Query(
      ctx,
      "SELECT case_id::text, assignment_id::text, assignee_subject, manager_id::text "
      "FROM execution_field_pairings WHERE token_hash = $1 AND revoked_at IS NULL FOR UPDATE",
      ledger::HashBytes(credential));
  if (!rows) return base::Fail(rows.error());
  base::Result<FieldLinkLocked> locked = FieldLinkLockCase(ctx, *tx, *rows);
  if (!locked) return base::Fail(locked.error());
  const FieldLinkScope& pairing = locked->scope;
  const base::uuid::Uuid& manager = locked->manager;
  // A reference into the locked case: the import changes it in memory, and nothing is saved unless
  // WriteCase runs and the commit succeeds.
  Value& c = locked->kase.c;
  std::string id(batch_id);
  if (batch != nullptr) {
    base::Result<Value> decoded = ledger::Decode(*batch, "FieldBatch");
    if (!decoded || !decoded->is_object() || tree::Text(*decoded, "caseId") != pairing.case_id ||
        tree::Get(*decoded, "caseId") == nullptr ||
        tree::Text(*decoded, "assignmentId") != pairing.assignment_id) {
      return base::Fail(ledger::ErrForbidden);
    }
    const Value* source = tree::Get(*decoded, "source");
    // The sender and the author of each record must be the subject of the pairing, so a device
    // cannot deliver reports in another person's name.
    if (source == nullptr || tree::Text(*source, "actorSubject") != pairing.subject) {
      return base::Fail(ledger::ErrForbidden);
    }
    for (const Value& record : tree::List(*decoded, "records")) {
      if (tree::Text(record, "authorSubject") != pairing.subject) {
        return base::Fail(ledger::ErrForbidden);
      }
    }
    // Runs before the search for a stored receipt, so a batch sent again must pass the import once
    // more before it gets its earlier answer.
    if (base::Error err = ledger::ImportDecodedReports(c, *decoded)) return base::Fail(err);
    id = std::string(tree::Text(*decoded, "batchId"));
  }
  // Covers the id from the batch and the one from the path alike. The nil UUID is refused, and
  // other spellings of an id find the same receipt.
  base::Result<base::uuid::Uuid> parsed_id = base::uuid::ParseAnyForm(id);
  if (!parsed_id || parsed_id->IsNil()) return base::Fail(ledger::ErrInvalid);
  // The assignment is part of the key, so a device cannot read a receipt that belongs to another
  // assignment of the same case.
  base::Result<base::pg::Rows> stored = tx->Query(
      ctx,
      "SELECT document::text FROM execution_field_receipts WHERE case_id = $1 AND batch_id = $2 "
      "AND assignment_id = $3",
      base::pg::Param::Uuid(pairing.case_id), *parsed_id,
      base::pg::Param::Uuid(pairing.assignment_id));
  if (!stored) return base::Fail(stored.error());
  if (!stored->empty()) {
    base::Result<Value> receipt = base::json::Parse((*stored)[0].Get<std::string>(0).value_or(""),
                                                    {.max_bytes = 64 << 20, .max_depth = 512});
    if (!receipt) return base::Fail(receipt.error());
    // A repeated batch ends here without WriteCase, so its import is dropped and no event is
    // added. A device that missed the answer can therefore send again without a second effect.
    if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
    // jsonb does not keep the written member order, so the text is made canonical again, as it was
    // for the first answer.
    return base::json::Canonical(*receipt);
  }
  // A lookup without a stored receipt stops here. Everything below writes.
  if (batch == nullptr) return base::Fail(ledger::ErrNotFound);

  base::Result<Value> source = FieldLinkWritingSource(ctx, *tx, manager);
  if (!source) return base::Fail(source.error());
  const base::Time now = clock_();
  // Uses the case after the import, so the results reflect this batch. Any failure is reported as
  // ErrInvalid.
  base::Result<Value> receipt = ledger::ReportResults(c, id, *source, now);
  if (!receipt) return base::Fail(ledger::ErrInvalid);
  receipt->Set("feedback", Value::Array());
  // Made once, then both stored and returned, so the first answer and the stored receipt come from
  // the same text.
  const std::string receipt_text = base::json::Canonical(*receipt);
  // Must come before WriteCase, or the event would be missing from the saved case.
  ledger::AppendEvent(c, "IMPORT_REPORTS", manager, now);
  if (base::Error err = cases::WriteCase(ctx, *tx, locked->kase, now)) return base::Fail(err);
  // Shares the transaction with WriteCase, so imported reports and their receipt are saved
  // together or not at all. A saved case without its receipt would let a repeated batch be written
  // twice.
  base::Result<int64_t> inserted =
      tx->Exec(ctx,
               "INSERT INTO execution_field_receipts (case_id, batch_id, assignment_id, document) "
               "VALUES ($1, $2, $3, $4::jsonb)",
               base::pg::Param::Uuid(pairing.case_id), *parsed_id,
               base::pg::Param::Uuid(pairing.assignment_id), receipt_text);
  if (!inserted) return base::Fail(inserted.error());
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return receipt_text;
}

}  // namespace executionbilling::fieldlink
