#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/http/url.h"
#include "base/strings/strings.h"

namespace base::http {
namespace {

constexpr int kMaxRedirects = 5;
// curl_multi_poll's own wait; a cancellation wakes it earlier through curl_multi_wakeup.
constexpr int kPollMillis = 1000;
// Header fields of one response, all lines together; a peer that sends more is misbehaving.
constexpr size_t kMaxHeaderBytes = 256 << 10;
// Idle handles a Client keeps (each with its open connections) once a burst of parallel calls
// has passed; further ones are closed.
constexpr size_t kMaxIdleSlots = 8;

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

Error RequestError(std::string_view reason) {
  return Error("http request: " + std::string(reason));
}

bool IsHttpTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHttpToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsHttpTokenChar(c); });
}

// CR and LF would let a value start a new header line; NUL would cut it short inside libcurl.
bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "host:port" with a non-empty host (bracketed when IPv6) and a decimal port.
bool IsHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  bool bracketed = host.front() == '[' && host.back() == ']';
  return bracketed || host.find(':') == std::string_view::npos;
}

// libcurl's own texts name hosts and ports, which is useful, but a few quote the URL; any text
// that might carry a query or credentials is replaced by the generic text for its code.
std::string CurlReason(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (text.find_first_of("?@") != std::string::npos || text.find("://") != std::string::npos) {
    text = curl_easy_strerror(code);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // "Could not…" reads as ours in lower case; "SSL certificate…" must keep its acronym.
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = strings::ToLowerAscii(text[0]);
  }
  return text;
}

// The scheme of url in lower case, or "" when libcurl cannot parse it.
std::string SchemeOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string scheme;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return strings::ToLowerAscii(scheme);
}

// What the callbacks fill while the transfer runs.
struct Transfer {
  size_t max_bytes = 0;
  // ClientOptions::read_body, or null.
  const std::function<bool(int status)>* read_body = nullptr;
  bool head = false;  // a HEAD request: a Content-Length tells of a body that never comes
  bool too_large = false;
  bool body_skipped = false;  // the transfer was ended after the header on purpose
  bool body_begun = false;    // the final response's header is in and its body is being read
  int status = 0;             // of the response whose header is being read
  int status_lines = 0;
  size_t header_bytes = 0;
  std::vector<Header::Field> fields;
  std::string body;
};

// The code of a status line ("HTTP/1.1 429 Too Many Requests"), 0 when it has none.
int StatusOf(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// At the end of a final response's header, whether its body is to be read, and a declared length
// over the cap refused before any of it arrives. Returning false ends the transfer.
bool BodyWanted(Transfer& t) {
  if (t.status < 200 || t.read_body == nullptr) return true;
  if (!(*t.read_body)(t.status)) {
    t.body_skipped = true;
    return false;
  }
  if (t.head || t.max_bytes == 0) return true;
  for (const auto& [name, value] : t.fields) {
    if (!strings::EqualFoldAscii(name, "Content-Length")) continue;
    size_t declared = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == value.data() + value.size() && declared > t.max_bytes)) {
      t.too_large = true;
      return false;
    }
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > t->max_bytes - t->body.size()) {
    t->too_large = true;
    return 0;  // anything short of n makes libcurl abort the transfer
  }
  t->body.append(data, n);
  return n;
}

// A header line from libcurl still ends in CRLF.
std::string_view TrimFieldSpace(std::string_view s) {
  return strings::TrimRight(strings::TrimLeft(s, kOptionalWhitespace), " \t\r\n");
}

// libcurl passes the header lines of every response it reads (interim 1xx ones and each
// redirect's); a status line starts a new response, so only the last one's fields remain.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->fields.clear();
    t->body.clear();
    t->header_bytes = 0;
    t->status = StatusOf(line);
    ++t->status_lines;
    t->body_begun = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (!BodyWanted(*t)) return 0;
    // An interim 1xx header is followed by another response, not by a body.
    t->body_begun = t->status >= 200;
    return n;
  }
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = true;
    return 0;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field's value.
    std::string_view more = TrimFieldSpace(line);
    if (!t->fields.empty() && !more.empty()) {
      t->fields.back().second += ' ';
      t->fields.back().second += more;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->fields.emplace_back(std::string(TrimFieldSpace(line.substr(0, colon))),
                         std::string(TrimFieldSpace(line.substr(colon + 1))));
  return n;
}

// One transfer handle with the multi handle that drives it. The multi handle keeps the
// connections its transfers leave open (and the CA store it loaded), so a later call on the same
// slot goes out over a live connection.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void FreeSlot(Slot s) {
  if (s.easy != nullptr) curl_easy_cleanup(s.easy);
  if (s.multi != nullptr) curl_multi_cleanup(s.multi);
}

// The idle slots of one Client and the TLS sessions and name lookups its slots share. Kept per
// Client because its options decide which CA vouches for a connection and where it goes: a
// connection or session set up for one Client is never offered to a request of another.
class ConnectionPool {
 public:
  ConnectionPool() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    // The share may only go once no handle refers to it.
    for (Slot s : idle_) FreeSlot(s);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CURLSH* share() const { return share_; }

  // An idle slot, the most recently used first (its connection is the likeliest to be alive),
  // or a new one; easy or multi is null when libcurl is out of memory.
  Slot Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    return Slot{curl_easy_init(), curl_multi_init()};
  }

  // s must be out of its multi handle and reset.
  void Give(Slot s) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleSlots) {
        idle_.push_back(s);
        return;
      }
    }
    FreeSlot(s);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  std::mutex mu_;
  std::vector<Slot> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The handles of one call, released in the order libcurl requires. The slot goes back to the
// pool only when the call ended cleanly; after a time-out, a cancellation, an abort or a transport
// error its connections are closed rather than trusted with another request.
struct Handles {
  ConnectionPool* pool = nullptr;  // null: the slot is the call's own
  Slot slot;
  bool added = false;
  bool reusable = false;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (added) curl_multi_remove_handle(slot.multi, slot.easy);
    if (reusable && pool != nullptr) {
      // Drops the options, which point into this call's buffers; connections, sessions and the
      // share stay.
      curl_easy_reset(slot.easy);
      pool->Give(slot);
    } else {
      FreeSlot(slot);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

bool Append(curl_slist** list, const std::string& item) {
  curl_slist* next = curl_slist_append(*list, item.c_str());
  if (next == nullptr) return false;
  *list = next;
  return true;
}

Error ContextError(const Context& ctx) {
  return Is(ctx.Err(), kCanceled) ? kClientCanceled : kClientTimeout;
}

// One request and its response, with the absolute target of a redirect when it is one.
struct Exchange {
  ClientResponse response;
  std::string redirect_url;
};

// Sends one request of a call (no redirect followed) within timeout, over a slot of pool (a slot
// of its own when pool is null).
Result<Exchange> Perform(const Context& ctx, ConnectionPool* pool, const ClientRequest& req,
                         const ClientOptions& options, const std::vector<std::string>& connect_to,
                         std::chrono::milliseconds timeout) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  if (auto left = ctx.Remaining()) {
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*left));
  }
  // libcurl reads 0 as "no limit".
  long timeout_ms = std::max<long>(1, static_cast<long>(timeout.count()));
  long connect_ms =
      std::max<long>(1, std::min(timeout_ms, static_cast<long>(options.connect_timeout.count())));

  Handles h;
  h.pool = pool;
  h.slot = pool != nullptr ? pool->Take() : Slot{curl_easy_init(), curl_multi_init()};
  if (h.slot.easy == nullptr || h.slot.multi == nullptr) return Fail(RequestError("out of memory"));

  for (const auto& [name, value] : req.header.fields()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    if (!Append(&h.headers, value.empty() ? name + ";" : name + ": " + value)) {
      return Fail(RequestError("out of memory"));
    }
  }
  bool has_body = req.method != "HEAD" && (!req.body.empty() || req.method == "POST" ||
                                           req.method == "PUT" || req.method == "PATCH");
  // libcurl would otherwise label every body as a form and hold large ones for 100-continue.
  if (has_body && !req.header.Has("Content-Type")) Append(&h.headers, "Content-Type:");
  if (has_body && !req.header.Has("Expect")) Append(&h.headers, "Expect:");
  for (const std::string& entry : connect_to) {
    if (!Append(&h.connect_to, entry)) return Fail(RequestError("out of memory"));
  }

  Transfer t;
  t.max_bytes = options.max_response_bytes;
  if (options.read_body) t.read_body = &options.read_body;
  t.head = req.method == "HEAD";
  char detail[CURL_ERROR_SIZE] = {};

  CURL* e = h.slot.easy;
  if (pool != nullptr && pool->share() != nullptr)
    curl_easy_setopt(e, CURLOPT_SHARE, pool->share());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The product talks to fixed endpoints; an http_proxy in a service's environment must not
  // silently route its traffic (and its credentials) through a third party.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    // Debian's libcurl also trusts /etc/ssl/certs by default; a named bundle means only it.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (t.max_bytes > 0 && t.read_body == nullptr) {
    // Refuses at once a response whose Content-Length is already too large. With read_body the
    // header callback does, once the status has said whether the body is wanted at all.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_bytes));
  }
  if (!options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (h.connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, h.connect_to);
  if (h.headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  if (curl_multi_add_handle(h.slot.multi, e) != CURLM_OK)
    return Fail(RequestError("out of memory"));
  h.added = true;

  // The multi loop (rather than curl_easy_perform) lets a cancellation wake the wait at once.
  bool aborted = false;
  {
    CURLM* multi = h.slot.multi;
    Context::Registration wake = ctx.AfterDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (curl_multi_perform(h.slot.multi, &running) != CURLM_OK) {
        return Fail(RequestError("transfer failed"));
      }
      if (running == 0) break;
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      if (curl_multi_poll(h.slot.multi, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
        return Fail(RequestError("transfer failed"));
      }
    }
  }
  if (aborted) return Fail(ContextError(ctx));

  CURLcode code = CURLE_OK;
  int left = 0;
  bool finished = false;
  while (CURLMsg* msg = curl_multi_info_read(h.slot.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  if (!finished) return Fail(RequestError("transfer failed"));

  // A body left unread on purpose ends the transfer as a write error, which is no error here.
  const bool skipped = t.body_skipped && code == CURLE_WRITE_ERROR;
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return Fail(kResponseTooLarge);
  if (code == CURLE_OPERATION_TIMEDOUT) return Fail(kClientTimeout);
  if (code != CURLE_OK && !skipped) {
    const Error err = RequestError(CurlReason(code, detail));
    return Fail(t.body_begun ? WithMessage(kResponseBodyFailed, err.Message()) : err);
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0 || t.status_lines == 0) return Fail(RequestError("no response status"));
  // The unread rest of a skipped body still sits on the connection.
  h.reusable = !skipped;

  Exchange ex;
  ex.response.status = static_cast<int>(status);
  for (auto& [name, value] : t.fields) ex.response.header.Add(name, value);
  ex.response.body = std::move(t.body);
  // libcurl resolves a Location against the request's URL even when it does not follow it.
  char* redirect = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    ex.redirect_url = redirect;
  }
  return ex;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host part of url in lower case, "" when it does not parse.
std::string HostOf(std::string_view url) {
  Result<URL> u = ParseURL(url);
  return u ? strings::ToLowerAscii(u->host) : std::string();
}

// Turns hop into the request a browser would send next: 303, and 301 or 302 after a POST, go on
// as a GET without a body; credentials never travel to another host.
void Redirect(ClientRequest& hop, int status, std::string url) {
  const bool to_get = status == 303 ? hop.method != "HEAD"
                                    : (status == 301 || status == 302) && hop.method == "POST";
  if (to_get) {
    hop.method = "GET";
    hop.body.clear();
    hop.header.Del("Content-Type");
    hop.header.Del("Content-Length");
  }
  if (HostOf(url) != HostOf(hop.url)) {
    hop.header.Del("Authorization");
    hop.header.Del("Cookie");
  }
  hop.url = std::move(url);
}

}  // namespace

struct Client::Pool : ConnectionPool {};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // The pool's share needs libcurl set up; a failure shows on the first Do.
  if (GlobalInit() == CURLE_OK) pool_ = std::make_shared<Pool>();
  for (const auto& [from, to] : options_.connect_to) {
    if (!IsHostPort(from) || !IsHostPort(to)) {
      options_error_ = RequestError("invalid connect_to entry");
      continue;
    }
    // libcurl's form is HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT.
    connect_to_.push_back(from + ":" + to);
  }
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
  if (options_error_) return Fail(options_error_);
  if (ctx.Done()) return Fail(ContextError(ctx));
  if (GlobalInit() != CURLE_OK) return Fail(RequestError("libcurl unavailable"));

  std::string scheme = SchemeOf(req.url);
  if (scheme.empty()) return Fail(RequestError("invalid url"));
  if (scheme != "http" && scheme != "https") return Fail(RequestError("unsupported url scheme"));
  if (!IsHttpToken(req.method)) return Fail(RequestError("invalid method"));
  for (const auto& [name, value] : req.header.fields()) {
    if (!IsHttpToken(name) || !IsFieldValue(value)) {
      return Fail(RequestError("invalid header field"));
    }
  }

  // One time-out covers the whole chain of redirects.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  ClientRequest hop = req;
  for (int requests = 1;; ++requests) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (requests > 1 && left.count() <= 0) return Fail(kClientTimeout);
    Result<Exchange> ex = Perform(ctx, pool_.get(), hop, options_, connect_to_, left);
    if (!ex) return Fail(ex.error());
    if (!options_.follow_redirects || ex->redirect_url.empty() ||
        !IsFollowedRedirect(ex->response.status)) {
      return std::move(ex->response);
    }
    // Same scheme only: an https call must never continue in clear text.
    if (SchemeOf(ex->redirect_url) != scheme) {
      return Fail(RequestError("redirect to another scheme refused"));
    }
    if (options_.check_redirect) {
      if (Error err = options_.check_redirect(ex->redirect_url, requests)) return Fail(err);
    } else if (requests > kMaxRedirects) {
      return Fail(RequestError("too many redirects"));
    }
    Redirect(hop, ex->response.status, std::move(ex->redirect_url));
  }
}

}  // namespace base::http
