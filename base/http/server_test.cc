#include "base/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/long_wait.h"
#include "base/http/file_server.h"
#include "base/http/http_date.h"
#include "base/http/json_list.h"
#include "base/http/json_response.h"
#include "base/http/mux.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// ---- a tiny client that sends exact bytes and parses what comes back ----

struct Response {
  int status = 0;
  Header header;
  std::string body;
};

class RawClient {
 public:
  // receive_buffer > 0 fixes the socket's receive buffer, so that a client which does not read
  // closes its window soon instead of letting the kernel buffer megabytes on its behalf.
  explicit RawClient(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // A safety net against a hung server, not a wait: every read returns as soon as bytes come.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Waits at most d for each read from now on.
  void SetReadTimeout(std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000),
               static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes, or fewer when the connection ends.
  std::string ReadExactly(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // One response; nullopt when the connection ends before it is complete.
  std::optional<Response> ReadResponse(bool head_request = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Response r;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.header.Add(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        std::string chunk = ReadExactly(size + 2);
        if (chunk.size() != size + 2) return std::nullopt;
        if (size == 0) return r;
        r.body += chunk.substr(0, size);
      }
    }
    if (r.header.Has("Content-Length")) {
      size_t n = std::stoul(std::string(r.header.Get("Content-Length")));
      r.body = ReadExactly(n);
      if (r.body.size() != n) return std::nullopt;
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }
  // The bytes up to and including the first text, or all there were when the connection ends
  // first; what came after text stays for the next read.
  std::string ReadThrough(std::string_view text) {
    size_t at;
    while ((at = buf_.find(text)) == std::string::npos && Fill()) {
    }
    const size_t n = at == std::string::npos ? buf_.size() : at + text.size();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Everything until the server ends the connection, and how it ended it: 0 for an orderly
  // close, else what the read failed with (ECONNRESET for a reset).
  std::pair<std::string, int> ReadToEnd() {
    for (;;) {
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return {std::exchange(buf_, {}), n == 0 ? 0 : errno};
    }
  }
  // True when the server ends the connection (EOF or reset) with no further bytes.
  bool ServerClosed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The bytes of one request, so that each table row reads close to what goes on the wire.
std::string RequestBytes(std::string_view method, std::string_view target, std::string_view extra,
                         std::string_view body) {
  std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  s += extra;
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return RequestBytes("GET", target, extra, "");
}

// Collects error_log lines from the server's threads.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::string Joined() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

class Serving {
 public:
  Serving(Handler h, ServerOptions opts = {}) : server_(std::move(h), std::move(opts)) {
    auto addr = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.has_value()) << (addr ? "" : addr.error().Message());
    EXPECT_FALSE(server_.Start());
  }
  Server& server() { return server_; }
  int port() const { return server_.port(); }

 private:
  Server server_;
};

// Says what the handler saw, so the client side can check the parsing.
void EchoHandler(ResponseWriter& w, Request& r) {
  Result<std::string> body = r.ReadBody(1 << 20);
  w.header().Set("X-Method", r.method);
  w.header().Set("X-Path", r.path);
  w.header().Set("X-Raw-Path", r.raw_path);
  w.header().Set("X-Query", r.raw_query);
  w.header().Set("X-Length", std::to_string(r.content_length));
  w.header().Set("X-Remote", r.remote_addr);
  w.header().Set("X-Host", r.host);
  w.Write(body ? *body : "error: " + body.error().Message());
}

// ---- tests ----

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Serving s(EchoHandler);
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string request;
    std::string path, raw_path, query, body, length;
  };
  const Case kCases[] = {
      {Get("/a/b?x=1&y=%20"), "/a/b", "/a/b", "x=1&y=%20", "", "0"},
      {RequestBytes("POST", "/p%20q", "", "hello"), "/p q", "/p%20q", "", "hello", "5"},
      {RequestBytes("PUT", "/c", "Transfer-Encoding: chunked\r\n", "") +
           "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
       "/c", "/c", "", "abcde", "-1"},
      // The handler reads nothing here: the unread body must be skipped, not parsed as a request.
      {RequestBytes("POST", "/%2Fslash", "", "ignored-body"), "//slash", "/%2Fslash", "",
       "ignored-body", "12"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header.Get("X-Path"), k.path);
    EXPECT_EQ(r->header.Get("X-Raw-Path"), k.raw_path);
    EXPECT_EQ(r->header.Get("X-Query"), k.query);
    EXPECT_EQ(r->header.Get("X-Length"), k.length);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(k.body.size()));
    EXPECT_TRUE(ParseHTTPDate(r->header.Get("Date")).has_value()) << r->header.Get("Date");
    EXPECT_FALSE(r->header.Has("Content-Type"));
    EXPECT_FALSE(r->header.Has("Connection"));
    EXPECT_EQ(r->header.Get("X-Remote").rfind("127.0.0.1:", 0), 0u);
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Serving s(EchoHandler);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(RequestBytes("POST", "/one", "", "first") + Get("/two") +
                     RequestBytes("POST", "/three", "", "third")));
  const std::string kPaths[] = {"/one", "/two", "/three"};
  const std::string kBodies[] = {"first", "", "third"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kPaths[i]);
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("X-Path"), kPaths[i]);
    EXPECT_EQ(r->body, kBodies[i]);
  }
  // The next request begins behind this one but ends only after its response has been read.
  ASSERT_TRUE(c.Send(Get("/four") + "GET /fi"));
  std::optional<Response> four = c.ReadResponse();
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->header.Get("X-Path"), "/four");
  ASSERT_TRUE(c.Send("ve HTTP/1.1\r\nHost: test\r\n\r\n"));
  std::optional<Response> five = c.ReadResponse();
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->header.Get("X-Path"), "/five");
}

TEST(Server, StalledBodyEndsTheConnectionWithoutAHandler) {
  ServerOptions opts;
  opts.body_read_timeout = 200ms;
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter&, Request&) { ++calls; }, opts);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, UnreadBodyLeavesTheConnectionUsable) {
  // The handler never reads; the body was received before it ran, so the next request follows.
  ServerOptions opts;
  opts.body_memory = 64 << 10;  // the larger bodies go to a temporary file
  Serving s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  struct Case {
    size_t body_size;
    bool reused;
  };
  const Case kCases[] = {{100, true}, {200 << 10, true}, {3 << 20, true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.body_size);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(RequestBytes("POST", "/", "", std::string(k.body_size, 'b'))));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->header.Get("Connection"), k.reused ? "" : "close");
    if (k.reused) {
      ASSERT_TRUE(c.Send(Get("/again")));
      std::optional<Response> again = c.ReadResponse();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "ok");
    }
  }
}

TEST(Server, BadRequestsAreRefusedWithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  opts.max_body_bytes = 1000;
  Serving s(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        w.Write("handled");
      },
      opts);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case kCases[] = {
      {"asterisk with GET", "GET * HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"authority form", "CONNECT test:443 HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"absolute form with user", Get("http://u@test/x"), 400},
      {"absolute form without authority", Get("http:///x"), 400},
      {"bad escape", Get("/a%zzb"), 400},
      {"cut escape", Get("/a%4"), 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", Get("/", "Host: other\r\n"), 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", 505},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: test\r\n\r\n", 505},
      {"no version", "GET /\r\n\r\n", 400},
      {"oversized header", Get("/", "X-Big: " + std::string(4000, 'h') + "\r\n"), 431},
      // Headers only: the 413 must come without waiting for the body.
      {"declared body over the cap",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 5000\r\n\r\n", 413},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.ServerClosed());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, ChunkedBodyOverTheCapIsRefused) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter&, Request&) { ++calls; }, opts);
  RawClient c(s.port());
  std::string chunk(600, 'c');
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                     chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
  std::optional<Response> r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  // A body that failed to parse leaves the stream unusable.
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, RoutesChooseTheirOwnBodyCap) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  ServeMux mux;
  std::atomic<int> calls{0};
  // Answers how much it read, or in its own words that the body was too large.
  const Handler reader = [&](ResponseWriter& w, Request& r) {
    ++calls;
    Result<std::string> body = r.ReadBody(1 << 20);
    if (!body && Is(body.error(), kBodyTooLarge)) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(422);
      w.Write(R"({"error":{"code":"VALIDATION_ERROR"}})");
      return;
    }
    w.Write(body ? std::to_string(body->size()) : "error: " + body.error().Message());
  };
  for (std::string_view pattern : {"POST /big", "POST /small", "POST /plain"}) {
    ASSERT_FALSE(mux.Handle(pattern, reader));
  }
  ASSERT_FALSE(mux.SetBodyLimit("POST /big", 3000));
  ASSERT_FALSE(mux.SetBodyLimit("POST /small", 100));
  EXPECT_TRUE(Is(mux.SetBodyLimit("POST /none", 10), kInvalidPattern));
  opts.body_limit = [&mux](std::string_view method, std::string_view host, std::string_view path) {
    return mux.BodyLimit(method, host, path);
  };
  Serving s(mux.AsHandler(), opts);

  const std::string chunk(1800, 'c');
  const std::string chunked_3600 =
      "POST /big HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n708\r\n" + chunk +
      "\r\n708\r\n" + chunk + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool handled;  // the handler ran
  };
  const std::string too_large = R"({"error":{"code":"VALIDATION_ERROR"}})";
  const Case kCases[] = {
      {"over the server's cap, within the route's",
       RequestBytes("POST", "/big", "", std::string(2500, 'b')), 200, "2500", true},
      {"exactly the route's cap", RequestBytes("POST", "/big", "", std::string(3000, 'b')), 200,
       "3000", true},
      // Headers only: the route's answer comes without waiting for the body.
      {"declared over the route's cap",
       "POST /big HTTP/1.1\r\nHost: test\r\nContent-Length: 5000\r\n\r\n", 422, too_large, true},
      {"declared over it, asking to continue",
       "POST /big HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       422, too_large, true},
      {"chunked past the route's cap", chunked_3600, 422, too_large, true},
      {"a route cap below the server's", RequestBytes("POST", "/small", "", std::string(500, 'b')),
       422, too_large, true},
      {"a route without a cap of its own",
       RequestBytes("POST", "/plain", "", std::string(2500, 'b')), 413, "413 Payload Too Large",
       false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const int before = calls.load();
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(calls.load() - before, k.handled ? 1 : 0);
    if (k.status == 200) {
      // A body read in full leaves the connection usable.
      EXPECT_EQ(r->header.Get("Connection"), "");
      ASSERT_TRUE(c.Send(RequestBytes("POST", "/plain", "", "again")));
      std::optional<Response> again = c.ReadResponse();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, "5");
    } else {
      // The rest of a refused body is never read, so the stream cannot go on.
      EXPECT_EQ(r->header.Get("Connection"), "close");
      EXPECT_TRUE(c.ServerClosed());
    }
  }
}

TEST(Server, HalfAHeaderTimesOut) {
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter&, Request&) { ++calls; }, opts);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: te"));
  EXPECT_TRUE(c.ServerClosed());
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Serving s([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      Result<std::string> body = r.ReadBody(100);
      w.Write(body ? *body : "error");
      return;
    }
    w.WriteHeader(403);
  });
  {
    RawClient c(s.port());
    ASSERT_TRUE(
        c.Send("POST /read HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello");
  }
  {
    // A client that sends the body without waiting gets no 100; a handler that ignores the body
    // leaves the connection usable, since the server has read it.
    RawClient c(s.port());
    ASSERT_TRUE(
        c.Send("POST /refuse HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\nhello"));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->header.Get("Connection"), "");
    ASSERT_TRUE(c.Send(Get("/refuse")));
    EXPECT_TRUE(c.ReadResponse().has_value());
  }
}

TEST(Server, ResponsesWithoutBodies) {
  Serving s([](ResponseWriter& w, Request& r) {
    int status = std::atoi(r.raw_query.c_str());
    w.WriteHeader(status == 0 ? 200 : status);
    w.Write("hello");
  });
  struct Case {
    std::string method;
    std::string query;
    int status;
    std::string content_length;
  };
  const Case kCases[] = {
      {"HEAD", "", 200, "5"},
      {"GET", "204", 204, ""},
      {"GET", "304", 304, ""},
      {"GET", "", 200, "5"},
  };
  RawClient c(s.port());
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.method + " " + k.query);
    ASSERT_TRUE(c.Send(RequestBytes(k.method, "/?" + k.query, "", "")));
    std::optional<Response> r = c.ReadResponse(k.method == "HEAD");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header.Get("Content-Length"), k.content_length);
    // The next row reads from the same connection: any stray body byte would break its parse.
  }
  ASSERT_TRUE(c.Send(Get("/")));
  std::optional<Response> last = c.ReadResponse();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "hello");
}

TEST(Server, NothingWrittenIsAnEmptyOk) {
  Serving s([](ResponseWriter&, Request&) {});
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/")));
  std::optional<Response> r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
}

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
  return s;
}

TEST(Server, LargeResponsesStreamIntact) {
  const std::string big = Pattern(300 << 10);
  Serving s([&](ResponseWriter& w, Request& r) {
    size_t n = r.path == "/small" ? 1000 : big.size();
    for (size_t off = 0; off < n; off += 1000) {
      if (w.Write(std::string_view(big).substr(off, std::min<size_t>(1000, n - off)))) return;
    }
  });
  struct Case {
    std::string request;
    size_t size;
    std::string transfer_encoding, content_length;
    bool closes;
  };
  const Case kCases[] = {
      {Get("/big"), big.size(), "chunked", "", false},
      {"GET /big HTTP/1.0\r\n\r\n", big.size(), "", "", true},
      {Get("/small"), 1000, "", "1000", false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.request);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("Transfer-Encoding"), k.transfer_encoding);
    EXPECT_EQ(r->header.Get("Content-Length"), k.content_length);
    ASSERT_EQ(r->body.size(), k.size);
    EXPECT_TRUE(r->body == big.substr(0, k.size));
    if (k.closes) {
      EXPECT_TRUE(c.ServerClosed());
    }
  }
}

// A response many times the window goes through the same few buffers over and over while a
// slow reader drains it; every framing keeps its bytes in order whatever the sizes of the writes.
TEST(Server, ResponsesLongerThanTheWindowReuseNoStaleBytes) {
  const std::string big = Pattern((4 << 20) + 12345);
  const size_t kPieces[] = {1, 65535, 65536, 65537, 200000, 1 << 20, 7};
  Serving s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/declared") w.header().Set("Content-Length", std::to_string(big.size()));
    size_t off = 0;
    for (size_t i = 0; off < big.size(); ++i) {
      size_t n = std::min(kPieces[i % std::size(kPieces)], big.size() - off);
      if (w.Write(std::string_view(big).substr(off, n))) return;
      off += n;
    }
  });
  struct Case {
    std::string request;
    std::string transfer_encoding;
  };
  const Case kCases[] = {
      {Get("/chunked"), "chunked"},
      {Get("/declared"), ""},
      {"GET /until-close HTTP/1.0\r\n\r\n", ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.request);
    RawClient c(s.port(), 4096);
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("Transfer-Encoding"), k.transfer_encoding);
    ASSERT_EQ(r->body.size(), big.size());
    EXPECT_TRUE(r->body == big);
  }
}

TEST(Server, ConnectionCloseIsHonoured) {
  Serving s([](ResponseWriter& w, Request& r) {
    if (r.path == "/bye") w.header().Set("Connection", "close");
    w.Write("x");
  });
  struct Case {
    std::string request;
    std::string connection;
  };
  const Case kCases[] = {
      {Get("/", "Connection: close\r\n"), "close"},
      {Get("/bye"), "close"},
      {"GET / HTTP/1.0\r\n\r\n", "close"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.request);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.Get("Connection"), k.connection);
    EXPECT_TRUE(c.ServerClosed());
  }
  // HTTP/1.0 keep-alive is kept when asked for.
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::optional<Response> r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.Get("Connection"), "keep-alive");
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().has_value());
}

TEST(Server, ManyClientsOnSeveralNetworkThreads) {
  ServerOptions opts;
  opts.network_threads = 4;
  opts.worker_threads = 4;
  Serving s(EchoHandler, opts);
  constexpr int kClients = 8, kRequests = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient c(s.port());
      for (int j = 0; j < kRequests; ++j) {
        std::string body = "client " + std::to_string(i) + " request " + std::to_string(j);
        if (!c.Send(RequestBytes("POST", "/c" + std::to_string(i), "", body))) return;
        std::optional<Response> r = c.ReadResponse();
        if (r && r->body == body && r->header.Get("X-Path") == "/c" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = 200ms;
  Serving s([](ResponseWriter& w, Request&) { w.Write("x"); }, opts);
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse().has_value());
  EXPECT_TRUE(c.ServerClosed());
}

// A handler that throws, or that gives its response up, gets a 500 while nothing went out and a
// cut connection once some did; only the throw is logged, and writes after giving up fail.
TEST(Server, HandlersThatFailAnswer500OrCutTheConnection) {
  LogLines log;
  ServerOptions opts;
  opts.error_log = log.Sink();
  std::atomic<int> refused{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path.ends_with("/after-stream")) w.Write(std::string(100 << 10, 's'));
        if (r.path.ends_with("/after-buffered")) w.Write("partial");
        if (r.path.starts_with("/throw")) throw std::runtime_error("boom");
        w.Abandon();
        if (Is(w.Write("more"), kResponseAbandoned)) ++refused;
      },
      opts);
  struct Case {
    std::string path;
    bool gets_500;
  };
  const Case kCases[] = {
      {"/throw/before", true},           {"/throw/after-buffered", true},
      {"/throw/after-stream", false},    {"/abandon/before", true},
      {"/abandon/after-buffered", true}, {"/abandon/after-stream", false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.path);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(Get(k.path)));
    std::optional<Response> r = c.ReadResponse();
    if (k.gets_500) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body.find("partial"), std::string::npos);
      EXPECT_EQ(r->body.find("more"), std::string::npos);
    } else {
      // The header went out already; cutting the connection is the only way to say it failed.
      EXPECT_FALSE(r.has_value());
    }
  }
  EXPECT_EQ(refused.load(), 3);
  std::string lines = log.Joined();
  EXPECT_NE(lines.find("boom"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("/abandon"), std::string::npos) << lines;
}

// A streamed list whose handler leaves without closing it, as one whose store fails midway does:
// once its first chunk is out the client sees the connection cut, never the last chunk that
// would make the part it got pass for the whole list; before that, the handler's own error
// answer goes out as usual.
TEST(Server, AListLeftUnfinishedIsCutNeverClosed) {
  // Past the server's buffer, so that the first chunk goes to the client before the handler ends.
  const std::string element = "\"" + std::string(100 << 10, 'e') + "\"";
  std::promise<void> first_chunk_read;
  Serving s([&](ResponseWriter& w, Request& r) {
    JsonListStream list(w);
    EXPECT_FALSE(list.Add(r.path == "/early" ? "1" : element));
    if (r.path == "/whole") return list.Finish();
    // The failure waits for the client to hold the first chunk: a cut drops what has not gone
    // out yet.
    if (r.path == "/midway") first_chunk_read.get_future().wait();
    if (!list.started()) WriteJsonError(w, 500, "INTERNAL_ERROR");
  });
  struct Case {
    std::string path;
    bool whole;  // a complete response; else the connection ends inside the chunked body
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"/whole", true, 200, "{\"data\":[" + element + "]}\n"},
      {"/midway", false, 200, ""},
      {"/early", true, 500, "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    RawClient client(s.port());
    ASSERT_TRUE(client.Send(Get(c.path, "Connection: close\r\n")));
    if (c.whole) {
      std::optional<Response> r = client.ReadResponse();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      continue;
    }
    const std::string first = "{\"data\":[\"e";
    std::string raw = client.ReadThrough(first);
    first_chunk_read.set_value();
    // Everything else the server sends until it ends the connection.
    raw += client.ReadExactly(std::string::npos);
    ASSERT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 200);
    EXPECT_NE(raw.find(first), std::string::npos);
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n")) << raw.substr(raw.size() - 20);
  }
}

// To an HTTP/1.0 client a streamed answer ends where its connection ends, so a list cut midway
// must not end as a whole one does: its connection is reset, while a whole list still ends in an
// orderly close. Over HTTP/1.1 the missing last chunk says it already, and the close stays
// orderly.
TEST(Server, AStreamedAnswerCutMidwayIsResetWhereOnlyTheConnectionEndsItsBody) {
  const std::string element = "\"" + std::string(100 << 10, 'e') + "\"";
  std::promise<void> first_chunk_read[2];
  Serving s([&](ResponseWriter& w, Request& r) {
    JsonListStream list(w);
    EXPECT_FALSE(list.Add(element));
    if (r.path == "/whole") return list.Finish();
    // The cut waits for the client to hold the first chunk, which a reset would drop unsent.
    first_chunk_read[r.path == "/midway/1.1" ? 1 : 0].get_future().wait();
  });
  struct Case {
    std::string request;
    int midway;  // which promise the handler waits for; -1 for a whole list
    int ending;  // 0: an orderly close
  };
  const Case kCases[] = {
      {"GET /whole HTTP/1.0\r\n\r\n", -1, 0},
      {"GET /midway/1.0 HTTP/1.0\r\n\r\n", 0, ECONNRESET},
      {Get("/midway/1.1", "Connection: close\r\n"), 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    RawClient client(s.port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string first = "{\"data\":[\"e";
    std::string raw = client.ReadThrough(first);
    ASSERT_NE(raw.find(first), std::string::npos) << raw;
    if (c.midway >= 0) first_chunk_read[c.midway].set_value();
    auto [rest, ending] = client.ReadToEnd();
    raw += rest;
    EXPECT_EQ(ending, c.ending) << std::strerror(ending);
    ASSERT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 200);
    if (c.midway < 0) {
      EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
      EXPECT_TRUE(raw.ends_with("]}\n")) << raw.substr(raw.size() - 20);
    } else {
      EXPECT_FALSE(raw.ends_with("]}\n"));
      EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
    }
  }
}

TEST(Server, QueueFullAnswers503) {
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.max_worker_threads = 1;
  opts.max_queued_requests = 1;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  Serving s(
      [&](ResponseWriter& w, Request&) {
        if (first.exchange(false)) {
          started.set_value();
          released.wait();
        }
        w.Write("done");
      },
      opts);
  RawClient busy(s.port());
  ASSERT_TRUE(busy.Send(Get("/")));
  started.get_future().wait();
  // One of these waits in the queue and the other finds it full; which is which is up to the
  // network thread. The refused one is answered while the worker is still busy.
  RawClient a(s.port()), b(s.port());
  ASSERT_TRUE(a.Send(Get("/")));
  ASSERT_TRUE(b.Send(Get("/")));
  std::promise<void> one_answered;
  std::atomic<bool> answered{false};
  std::optional<Response> ra, rb;
  auto read = [&](RawClient& c, std::optional<Response>& out) {
    out = c.ReadResponse();
    if (!answered.exchange(true)) one_answered.set_value();
  };
  std::thread ta([&] { read(a, ra); });
  std::thread tb([&] { read(b, rb); });
  one_answered.get_future().wait();
  release.set_value();
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  std::vector<int> statuses = {ra->status, rb->status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 503}));
  Response& refused = ra->status == 503 ? *ra : *rb;
  EXPECT_EQ(refused.header.Get("Connection"), "close");
  EXPECT_TRUE((ra->status == 503 ? a : b).ServerClosed());
  std::optional<Response> r = busy.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "done");
}

TEST(Server, ShutdownWaitsForSlowHandlerThenForces) {
  struct Case {
    std::chrono::milliseconds work;
    std::chrono::milliseconds deadline;
    bool forced;
  };
  const Case kCases[] = {{200ms, 10'000ms, false}, {10'000ms, 100ms, true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.forced);
    std::promise<void> started;
    std::promise<bool> cancelled;
    auto server = std::make_unique<Serving>([&](ResponseWriter& w, Request& r) {
      started.set_value();
      // Work that ends early only when the request is cancelled.
      cancelled.set_value(r.ctx.WaitFor(k.work));
      w.Write("finished");
    });
    RawClient idle(server->port());
    RawClient busy(server->port());
    ASSERT_TRUE(busy.Send(Get("/slow")));
    started.get_future().wait();
    Error err = server->server().Shutdown(k.deadline);
    EXPECT_EQ(Is(err, kShutdownForced), k.forced) << err.Message();
    EXPECT_TRUE(idle.ServerClosed());
    std::optional<Response> r = busy.ReadResponse();
    EXPECT_EQ(r.has_value(), !k.forced);
    if (r) {
      EXPECT_EQ(r->body, "finished");
    }
    EXPECT_EQ(cancelled.get_future().get(), k.forced);
    RawClient late(server->port());
    EXPECT_FALSE(late.connected() && late.Send(Get("/")) && late.ReadResponse().has_value());
  }
}

// A handler that ignores its cancelled context keeps a forced shutdown from being the end: the
// server says so rather than leaving its owner to wait in the destructor.
TEST(Server, WaitForHandlersSaysWhetherAForcedShutdownLeftOneRunning) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = std::make_unique<Serving>([&](ResponseWriter& w, Request&) {
    started.set_value();
    released.wait();
    w.Write("late");
  });
  EXPECT_TRUE(server->server().WaitForHandlers(0ms)) << "nothing runs yet";
  RawClient busy(server->port());
  ASSERT_TRUE(busy.Send(Get("/stuck")));
  started.get_future().wait();
  EXPECT_TRUE(Is(server->server().Shutdown(50ms), kShutdownForced));
  EXPECT_FALSE(server->server().WaitForHandlers(50ms));
  release.set_value();
  EXPECT_TRUE(server->server().WaitForHandlers(60s));
}

TEST(Server, ContextIsCancelledWhenTheClientLeaves) {
  std::promise<void> started;
  std::promise<Error> ended;
  Serving s([&](ResponseWriter&, Request& r) {
    started.set_value();
    r.ctx.WaitFor(30s);
    ended.set_value(r.ctx.Err());
  });
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/")));
  started.get_future().wait();
  // A reset: an orderly close looks, to the server, like a client that only stopped sending.
  c.Reset();
  std::future<Error> f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  Error err = f.get();
  EXPECT_TRUE(Is(err, kCanceled)) << err.Message();
}

// A client that has sent its whole request and shut its sending side (nc -N does) still reads:
// its requests, pipelined ones too, are answered in full from contexts that stay live, and the
// server closes as soon as they are. Each handler watches its context for a while after the client
// shut its side, which is when a server that took the end for a hang-up cancels it. A small
// answer matters: a server waiting to read once more after the end waits for good.
TEST(Server, AClientThatOnlyStopsSendingIsAnsweredInFull) {
  const std::string big = Pattern(1 << 20);  // past the window: most goes out after the end
  struct Case {
    std::string name;
    std::string requests;
    std::string answer;
    std::vector<std::string> seen;
  };
  const Case kCases[] = {
      {"one small answer", Get("/only"), "ok", {"/only  live"}},
      {"pipelined, streamed answers",
       RequestBytes("POST", "/first", "", "one") + Get("/second"),
       big,
       {"/first one live", "/second  live"}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::promise<void> shut;
    std::shared_future<void> client_shut = shut.get_future().share();
    std::mutex mu;
    std::vector<std::string> seen;
    Serving s([&](ResponseWriter& w, Request& r) {
      Result<std::string> body = r.ReadBody(1 << 10);
      client_shut.wait();
      const bool cancelled = r.ctx.WaitFor(500ms);
      {
        std::lock_guard lock(mu);
        seen.push_back(r.path + " " + body.value_or("?") + (cancelled ? " cancelled" : " live"));
      }
      w.Write(k.answer);
    });
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.requests));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    shut.set_value();
    for (size_t i = 0; i < k.seen.size(); ++i) {
      SCOPED_TRACE(i);
      std::optional<Response> r = c.ReadResponse();
      EXPECT_TRUE(r.has_value());
      if (!r) break;  // what the handlers saw still tells why
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), k.answer.size());
      EXPECT_TRUE(r->body == k.answer);
    }
    // Within the client's read bound, far below the server's idle time-out.
    EXPECT_TRUE(c.ServerClosed());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, k.seen);
  }
}

// ---- hostile clients ----

// The status of GET /health on a new connection, 0 when no answer came within the bound.
int Probe(int port, std::chrono::milliseconds within = 1000ms) {
  RawClient c(port);
  if (!c.connected()) return 0;
  c.SetReadTimeout(within);
  if (!c.Send(Get("/health"))) return 0;
  std::optional<Response> r = c.ReadResponse();
  return r ? r->status : 0;
}

// Raises the soft descriptor limit as far as want, within the hard limit, for one test. Client
// and server share this process, so hundreds of connections cost twice as many descriptors: near
// the common soft limit of 1024 a few inherited ones more make the server's accepts fail.
class RaisedDescriptorLimit {
 public:
  explicit RaisedDescriptorLimit(rlim_t want) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit raised = saved_;
    raised.rlim_cur = std::max(saved_.rlim_cur, std::min(saved_.rlim_max, want));
    restore_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~RaisedDescriptorLimit() {
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  bool restore_ = false;
};

void OkHandler(ResponseWriter& w, Request& r) {
  if (r.body != nullptr) (void)r.ReadBody(1 << 20);
  w.Write("ok");
}

TEST(Server, OversizedFieldsAreRefusedAndTheServerGoesOn) {
  LogLines log;
  ServerOptions opts;
  opts.error_log = log.Sink();
  std::atomic<int> calls{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        OkHandler(w, r);
      },
      opts);
  const std::string big(70 << 10, 'v');
  std::string many_lines;
  for (int i = 0; many_lines.size() < (1100 << 10); ++i) {
    many_lines += "X-T" + std::to_string(i) + ": " + std::string(8 << 10, 't') + "\r\n";
  }
  struct Case {
    std::string name;
    std::string request;
  };
  const Case kCases[] = {
      {"header field", Get("/", "X-Big: " + big + "\r\n")},
      {"field name", Get("/", big + ": x\r\n")},
      {"chunked trailer", RequestBytes("POST", "/", "Transfer-Encoding: chunked\r\n", "") +
                              "1\r\nx\r\n0\r\nX-Trailer: " + big + "\r\n\r\n"},
      // Each line fits, but together they pass the header cap, which bounds them as it does a head.
      {"chunk extension", RequestBytes("POST", "/", "Transfer-Encoding: chunked\r\n", "") +
                              "1;x=" + std::string(1100 << 10, 'e') + "\r\nx\r\n0\r\n\r\n"},
      {"many trailer lines", RequestBytes("POST", "/", "Transfer-Encoding: chunked\r\n", "") +
                                 "1\r\nx\r\n0\r\n" + many_lines + "\r\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.ServerClosed());
    EXPECT_EQ(Probe(s.port()), 200);
  }
  EXPECT_EQ(calls.load(), 5);  // the probes only
  EXPECT_NE(log.Joined().find("431 request header field too large"), std::string::npos)
      << log.Joined();
}

// RFC 9112 section 6.3: a body whose length cannot be trusted must not be read as the next request.
TEST(Server, UntrustworthyFramingIsRefusedAndClosed) {
  std::vector<std::string> paths;
  std::mutex mu;
  Serving s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    paths.push_back(r.path);
    w.Write("served");
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case kCases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 501},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 501},
      {"identity", "Transfer-Encoding: identity\r\n", 501},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"empty", "Transfer-Encoding: ,\r\n", 400},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"length beside chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: test\r\n" + k.head + "\r\n" + smuggled));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 with chunked");
    RawClient c(s.port());
    ASSERT_TRUE(c.Send("POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.ServerClosed());
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(paths.empty()) << paths.front();
}

TEST(Server, AbsoluteFormAndAsteriskAreServedAsGoDoes) {
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter& w, Request& r) {
    ++calls;
    EchoHandler(w, r);
  });
  struct Case {
    std::string request;
    std::string path, query, host;
  };
  const Case kCases[] = {
      {Get("http://example.test/x%20y?q=1"), "/x y", "q=1", "example.test"},
      {Get("https://example.test:8443"), "/", "", "example.test:8443"},
      {Get("HTTP://Example.test/?"), "/", "", "Example.test"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.request);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header.Get("X-Path"), k.path);
    EXPECT_EQ(r->header.Get("X-Query"), k.query);
    // The authority of the target, not the Host field ("test"), names the host.
    EXPECT_EQ(r->header.Get("X-Host"), k.host);
  }
  int before = calls.load();
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n"));
  std::optional<Response> r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Length"), "0");
  EXPECT_EQ(calls.load(), before);
  ASSERT_TRUE(c.Send(Get("/after")));
  EXPECT_TRUE(c.ReadResponse().has_value());
}

TEST(Server, BodiesInTemporaryFilesShareOneCap) {
  ServerOptions opts;
  opts.body_memory = 16 << 10;
  opts.max_body_files = 1 << 20;
  Serving s(
      [](ResponseWriter& w, Request& r) {
        Result<std::string> body = r.ReadBody(4 << 20);
        w.Write(body ? std::to_string(body->size()) : body.error().Message());
      },
      opts);
  struct Case {
    size_t size;
    int status;
  };
  // The second row fits only once the first one's file is gone again.
  const Case kCases[] = {{2 << 20, 503}, {900 << 10, 200}, {900 << 10, 200}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.size);
    RawClient c(s.port());
    if (!c.Send(RequestBytes("POST", "/", "", std::string(k.size, 'f')))) {
      // The refusal can close the connection while the body is still on its way.
      EXPECT_EQ(k.status, 503);
      continue;
    }
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r->body, std::to_string(k.size));
    }
  }
}

// Handlers that block must leave the network served, also a response longer than the window,
// whose handler waits for it to drain.
TEST(Server, BlockedHandlersLeaveTheNetworkServed) {
  ServerOptions opts;
  opts.network_threads = 1;
  opts.worker_threads = 0;
  constexpr int kBlocked = 4;
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          {
            std::lock_guard lock(mu);
            ++blocked;
          }
          cv.notify_all();
          released.wait();
        }
        w.Write(r.path == "/stream" ? std::string(4 << 20, 's') : std::string("ok"));
      },
      opts);
  // Frees the blocked handlers also when a failed assertion ends the test early.
  std::once_flag once;
  auto free_blocked = [&] { std::call_once(once, [&] { release.set_value(); }); };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{free_blocked};
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kBlocked; ++i) {
    waiting.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(waiting.back()->Send(Get("/block")));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked == kBlocked; })) << blocked;
  }
  EXPECT_EQ(Probe(s.port()), 200);
  RawClient reader(s.port());
  ASSERT_TRUE(reader.Send(Get("/stream")));
  std::optional<Response> r = reader.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), size_t{4} << 20);
  free_blocked();
  for (auto& c : waiting) {
    std::optional<Response> late = c->ReadResponse();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->body, "ok");
  }
}

// While handlers keep every core busy, the network threads, which serve every connection, come
// first: a handler's thread runs at a lower priority than the threads of the process.
TEST(Server, HandlersYieldTheProcessorToTheNetwork) {
  errno = 0;
  const int here = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  if (here >= 19) GTEST_SKIP() << "the test runs at the lowest priority already";
  Serving s([](ResponseWriter& w, Request&) {
    w.Write(std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))));
  });
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/")));
  std::optional<Response> r = c.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(std::stoi(r->body), here) << "the test's thread runs at " << here;
}

// A handler said to never block is answered on the network thread while every worker waits on
// something and the queue is full, whatever its response's size, and it sees the request as a
// worker would. The other requests are then served in turn.
TEST(Server, HandlersThatNeverBlockNeedNoWorker) {
  ServerOptions opts;
  opts.network_threads = 1;
  opts.worker_threads = 1;
  opts.max_worker_threads = 1;
  opts.max_queued_requests = 1;
  opts.never_blocks = [](std::string_view method, std::string_view host, std::string_view path) {
    return method != "POST" && host == "test" && path.starts_with("/quick");
  };
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> workers_used{0};
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          started.set_value();
          released.wait();
        }
        if (!r.path.starts_with("/quick") || r.method == "POST") ++workers_used;
        if (r.path == "/quick/large") return (void)w.Write(std::string(4 << 20, 'q'));
        EchoHandler(w, r);
      },
      opts);
  std::once_flag once;
  auto free_blocked = [&] { std::call_once(once, [&] { release.set_value(); }); };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{free_blocked};
  RawClient busy(s.port()), queued(s.port());
  ASSERT_TRUE(busy.Send(Get("/block")));
  started.get_future().wait();
  ASSERT_TRUE(queued.Send(Get("/queued")));

  RawClient quick(s.port());
  ASSERT_TRUE(
      quick.Send(Get("/quick?a=1") + Get("/quick/large") + RequestBytes("HEAD", "/quick", "", "")));
  std::optional<Response> r = quick.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("X-Path"), "/quick");
  EXPECT_EQ(r->header.Get("X-Query"), "a=1");
  EXPECT_EQ(r->header.Get("X-Host"), "test");
  r = quick.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, std::string(4 << 20, 'q'));
  r = quick.ReadResponse(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("X-Method"), "HEAD");
  EXPECT_EQ(r->body, "");

  free_blocked();
  for (RawClient* c : {&busy, &queued}) {
    r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // The same path with a method the options do not name goes to a worker.
  ASSERT_TRUE(quick.Send(RequestBytes("POST", "/quick", "", "x")));
  r = quick.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "x");
  EXPECT_EQ(workers_used.load(), 3);
}

TEST(Server, SlowBodiesHoldNoWorker) {
  ServerOptions opts;
  opts.worker_threads = 2;
  opts.max_worker_threads = 2;  // any worker held by a slow body would starve the probes
  Serving s(OkHandler, opts);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(
        slow.back()->Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\nx"));
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Probe(s.port()), 200) << "round " << round;
    for (auto& c : slow) ASSERT_TRUE(c->Send("y"));
    std::this_thread::sleep_for(200ms);  // the trickle's own pace
  }
  // A body that does arrive in full is still served.
  ASSERT_TRUE(slow.front()->Send(std::string(97, 'z')));
  std::optional<Response> r = slow.front()->ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  for (size_t i = 0; i < slow.size(); ++i) {
    if (i % 2 == 0) {
      slow[i]->Reset();
    } else {
      slow[i]->Close();
    }
  }
  EXPECT_EQ(Probe(s.port()), 200);
}

TEST(Server, ClientsThatNeverReadDoNotStopTheServer) {
  RaisedDescriptorLimit limit(4096);
  std::atomic<int> failed_writes{0};
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Serving s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/big") return w.Write("ok"), void();
    {
      std::lock_guard lock(mu);
      ++started;
    }
    cv.notify_all();
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 8; ++i) {
      if (w.Write(block)) {
        ++failed_writes;
        return;
      }
    }
  });
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 500; ++i) {
    stuck.push_back(std::make_unique<RawClient>(s.port(), 4096));
    ASSERT_TRUE(stuck.back()->Send(Get("/big")));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started == 500; })) << started;
  }
  // "Not stopped" means answered at all: on two cores shared with other test binaries the
  // sanitized server takes over a second to reach the probe past 500 writers, so its bound is
  // the one a stopped server would never meet, not the one an idle machine meets.
  EXPECT_EQ(Probe(s.port(), 30s), 200);
  // One reader that does read gets all 8 MiB intact while the others stall.
  RawClient reader(s.port());
  ASSERT_TRUE(reader.Send(Get("/big")));
  std::optional<Response> r = reader.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), size_t{8} << 20);
  for (auto& c : stuck) c->Reset();
  EXPECT_EQ(Probe(s.port(), 30s), 200);
}

TEST(Server, IdleConnectionsAreCappedOldestFirst) {
  ServerOptions opts;
  opts.max_connections = 8;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          std::unique_lock lock(mu);
          ++holding;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        w.Write("ok");
      },
      opts);
  EXPECT_EQ(s.server().max_connections(), 8u);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
    ASSERT_TRUE(idle.back()->ReadResponse().has_value());  // accepted, served, now idle
  }
  EXPECT_EQ(Probe(s.port()), 200);
  EXPECT_TRUE(idle.front()->ServerClosed());
  // Each request in progress pushes out one more idle connection, oldest first.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(busy.back()->Send(Get("/hold")));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding == i + 1; });
  }
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->ServerClosed()) << i;
  // With every connection in the middle of a request, a new one is turned away.
  RawClient refused(s.port());
  EXPECT_TRUE(refused.ServerClosed());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : busy) {
    std::optional<Response> r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(Server, TwoThousandIdleConnections) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlimit raised = rl;
  raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur < 4500) GTEST_SKIP() << "descriptor limit " << raised.rlim_cur;
  {
    Serving s(OkHandler);
    EXPECT_GE(s.server().max_connections(), 2000u);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<RawClient>(s.port()));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Served at all beside 2,000 idle connections, however slowly a shared two-core machine
    // lets the sanitized server accept and read them.
    EXPECT_EQ(Probe(s.port(), 30s), 200);
    for (auto& c : idle) c->Close();
    EXPECT_EQ(Probe(s.port(), 30s), 200);
  }
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// A burst of clients, each with a long body to send, fills the accept queue before the server
// runs, and one more client connects behind them. A network thread advances every connection
// it has taken by one step per pass over them, and a body takes at least one read of 16 KiB per
// pass. Taking one waiting connection per pass would answer the late client only after hundreds
// of passes, once most of the burst's bodies were in; taken in batches, it is answered while
// every body is still arriving.
TEST(Server, AClientBehindABurstIsServedBeforeTheBurstsBodies) {
  constexpr int kBurst = 300;
  constexpr size_t kBody = 256 << 10;
  std::mutex mu;
  int bodies = 0;
  std::optional<int> bodies_before_probe;
  ServerOptions opts;
  opts.network_threads = 1;
  Server server(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          if (r.path == "/probe") {
            bodies_before_probe = bodies;
          } else {
            ++bodies;
          }
        }
        w.Write("ok");
      },
      opts);
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();

  // Each burst client sends what the kernel takes at once; a pump sends the rest once the server
  // reads.
  const std::string request = RequestBytes("POST", "/burst", "", std::string(kBody, 'b'));
  struct Pending {
    std::unique_ptr<RawClient> client;
    size_t sent = 0;
  };
  std::vector<Pending> burst(kBurst);
  for (Pending& p : burst) {
    p.client = std::make_unique<RawClient>(server.port());
    ASSERT_TRUE(p.client->connected());
    ::fcntl(p.client->fd(), F_SETFL, ::fcntl(p.client->fd(), F_GETFL) | O_NONBLOCK);
    ssize_t n = ::send(p.client->fd(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) p.sent = static_cast<size_t>(n);
  }
  RawClient probe(server.port());
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(probe.Send(Get("/probe")));
  ASSERT_FALSE(server.Start());

  std::atomic<bool> pump_failed{false};
  std::thread pump([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // a hung server, not a wait
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Pending*> owners;
      for (Pending& p : burst) {
        if (p.sent == request.size()) continue;
        fds.push_back({.fd = p.client->fd(), .events = POLLOUT, .revents = 0});
        owners.push_back(&p);
      }
      if (fds.empty()) return;
      if (std::chrono::steady_clock::now() > give_up) return pump_failed.store(true);
      if (::poll(fds.data(), fds.size(), 1000) < 0) return pump_failed.store(true);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Pending& p = *owners[i];
        ssize_t n =
            ::send(p.client->fd(), request.data() + p.sent, request.size() - p.sent, MSG_NOSIGNAL);
        if (n > 0) p.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) return pump_failed.store(true);
      }
    }
  });
  std::optional<Response> answer = probe.ReadResponse();
  pump.join();
  ASSERT_FALSE(pump_failed.load());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "ok");
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(bodies_before_probe.has_value());
    // Served last, it would come after nearly the whole burst.
    EXPECT_LT(*bodies_before_probe, kBurst / 10) << "bodies read before the late client's request";
  }
  for (Pending& p : burst) {
    ::fcntl(p.client->fd(), F_SETFL, ::fcntl(p.client->fd(), F_GETFL) & ~O_NONBLOCK);
    std::optional<Response> r = p.client->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(Server, UnfinishedHeadsShareOneMemoryCap) {
  ServerOptions opts;
  opts.max_header_memory = 8 << 20;
  Serving s(OkHandler, opts);
  std::string part = "GET / HTTP/1.1\r\nHost: test\r\n";
  for (int i = 0; part.size() < (900 << 10); ++i) {
    part += "X-Pad-" + std::to_string(i) + ": " + std::string(8 << 10, 'p') + "\r\n";
  }
  std::vector<std::unique_ptr<RawClient>> holders;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    holders.push_back(std::make_unique<RawClient>(s.port()));
    RawClient& c = *holders.back();
    c.SetReadTimeout(100ms);
    if (!c.Send(part)) {
      ++refused;
      continue;
    }
    // A refused head gets its 503 at once; a held one gets nothing until the head completes.
    std::optional<Response> r = c.ReadResponse();
    if (r) {
      EXPECT_EQ(r->status, 503);
      ++refused;
    }
  }
  // 8 MiB holds a few 900 KiB heads (with the slack of their buffers), never forty.
  EXPECT_GE(refused, 30);
  EXPECT_LT(refused, 40);
  EXPECT_EQ(Probe(s.port()), 200);
}

TEST(Server, PipelinedRequestsSurviveAResetNeighbour) {
  Serving s(EchoHandler);
  RawClient gone(s.port());
  ASSERT_TRUE(gone.Send(RequestBytes("POST", "/gone", "Content-Length: 100000\r\n", "")));
  gone.Reset();
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/a") + RequestBytes("POST", "/b", "", "body") + Get("/c")));
  for (std::string path : {"/a", "/b", "/c"}) {
    std::optional<Response> r = c.ReadResponse();
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->header.Get("X-Path"), path);
  }
}

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(Server, ListenAddresses) {
  struct Case {
    std::string addr;
    bool ok;
    std::string bound_prefix;
  };
  const Case kCases[] = {
      {"127.0.0.1:0", true, "127.0.0.1:"},
      {"[::1]:0", true, "[::1]:"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:99999", false, ""},
      {"localhost:0", false, ""},
      {"[::1", false, ""},
      {"::1:0", false, ""},
      {"127.0.0.1:x", false, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.addr);
    if (k.bound_prefix.starts_with("[") && !HasIpv6Loopback()) continue;
    Server s([](ResponseWriter&, Request&) {});
    Result<std::string> got = s.Listen(k.addr);
    EXPECT_EQ(got.has_value(), k.ok);
    if (got) {
      EXPECT_EQ(*got, k.bound_prefix + std::to_string(s.port()));
      EXPECT_NE(s.port(), 0);
    }
  }
}

// ---- TLS ----

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "server_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string TlsGet(int port, const std::string& ca_file, std::string_view request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string out;
  int fd = -1;
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = -1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "localhost");
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  } else {
    out = "handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  return out;
}

TEST(Server, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  LogLines log;
  ServerOptions opts;
  opts.tls_cert_file = cert;
  opts.tls_key_file = key;
  opts.error_log = log.Sink();
  const std::string big = Pattern(300 << 10);
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/big") return EchoHandler(w, r);
        for (size_t off = 0; off < big.size(); off += 1000) w.Write(big.substr(off, 1000));
      },
      opts);

  std::string got =
      TlsGet(s.port(), cert, RequestBytes("POST", "/tls", "Connection: close\r\n", "secret"));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("X-Path: /tls\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\nsecret")) << got;

  // Streamed while the server also watches the connection for the client leaving.
  std::string streamed = TlsGet(s.port(), cert, "GET /big HTTP/1.0\r\n\r\n");
  size_t head_end = streamed.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << streamed.substr(0, 200);
  EXPECT_TRUE(streamed.substr(head_end + 4) == big) << streamed.size();

  // A file goes out through TLS too, though not with sendfile.
  const std::string file = Pattern((1 << 20) + 7);
  std::ofstream(dir.path() / "file.bin", std::ios::binary) << file;
  Serving f(FileServer(dir.path().string()), opts);
  std::string sent = TlsGet(f.port(), cert, "GET /file.bin HTTP/1.0\r\n\r\n");
  head_end = sent.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << sent.substr(0, 200);
  EXPECT_TRUE(sent.substr(head_end + 4) == file) << sent.size();

  // A client that never starts the handshake is dropped after the header time-out.
  {
    ServerOptions quick = opts;
    quick.read_header_timeout = 200ms;
    Serving q(EchoHandler, quick);
    RawClient silent(q.port());
    EXPECT_TRUE(silent.ServerClosed());
  }

  // Plain HTTP on the TLS port gets no HTTP answer.
  RawClient plain(s.port());
  ASSERT_TRUE(plain.Send(Get("/")));
  EXPECT_FALSE(plain.ReadResponse().has_value());

  ServerOptions half;
  half.tls_cert_file = cert;
  Server bad([](ResponseWriter&, Request&) {}, half);
  EXPECT_FALSE(bad.Listen("127.0.0.1:0").has_value());
  ServerOptions missing;
  missing.tls_cert_file = cert + ".missing";
  missing.tls_key_file = key;
  Server bad2([](ResponseWriter&, Request&) {}, missing);
  EXPECT_FALSE(bad2.Listen("127.0.0.1:0").has_value());
}

// ---- responses that wait for their clients ----

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
// Client and server share the process: its descriptors and threads are both sides'.
size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }

// Checks pred every few milliseconds until it holds or within has passed: for what the server
// does in its own time (closing connections after their time-out), with a bound only a server
// that never does it misses.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 60s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Counts the handlers that have returned, so that a test can wait for all of them.
struct Returns {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want, std::chrono::milliseconds within = 120s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return n >= want; });
  }
};

// Clients that ask for a large answer and never read it, beside one client that reads it: a
// file answer (sent from the file itself) and a generated one (kept in a temporary file) each
// hold no handler's thread while they stall, the reader gets its answer whole, a new client is
// served, and once the write time-out has ended the stalled connections nothing of theirs is
// left open on the server's side.
TEST(Server, ClientsThatNeverReadHoldNoThreadAndLeaveNothingBehind) {
  RaisedDescriptorLimit limit(20000);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Each stalled file answer holds a client socket, a server socket and the file.
  if (rl.rlim_cur < 6500) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
  TempDir dir;
  const std::string asset = Pattern(8 << 20);
  std::ofstream(dir.path() / "asset.bin", std::ios::binary) << asset;
  const std::string generated = Pattern(4 << 20);
  struct Case {
    std::string name;
    int clients;
    std::string target;
    const std::string* answer;
  };
  const Case kCases[] = {
      {"file", 2000, "/asset.bin", &asset},
      {"generated", 200, "/generated", &generated},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    Returns returns;
    std::atomic<int> failed_writes{0};
    Handler files = FileServer(dir.path().string());
    ServerOptions opts;
    opts.write_timeout = 3s;
    Serving s(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/health") return w.Write("ok"), void();
          if (r.path == "/generated") {
            for (size_t off = 0; off < generated.size(); off += 1 << 20) {
              if (w.Write(std::string_view(generated).substr(off, 1 << 20))) ++failed_writes;
            }
          } else {
            files(w, r);
          }
          returns.Add();
        },
        opts);
    const size_t threads_before = Threads();
    const size_t descriptors_before = OpenDescriptors();
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < k.clients; ++i) {
      stalled.push_back(std::make_unique<RawClient>(s.port(), 4096));
      ASSERT_TRUE(stalled.back()->Send(Get(k.target))) << i;
    }
    ASSERT_TRUE(returns.WaitFor(k.clients)) << returns.n;
    EXPECT_EQ(failed_writes.load(), 0);
    // The kept handler threads serve them all, however many clients stall. Handlers run at a
    // lower priority, so on a machine whose cores other work keeps busy the queue stands still
    // now and then and a thread is started for it: some more may start, never one a client.
    EXPECT_LE(Threads(), threads_before + opts.worker_threads + 16 + k.clients / 4)
        << threads_before << " before";
    EXPECT_EQ(Probe(s.port(), 30s), 200);
    {
      RawClient reader(s.port());
      ASSERT_TRUE(reader.Send(Get(k.target, "Connection: close\r\n")));
      std::optional<Response> r = reader.ReadResponse();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body.size(), k.answer->size());
      EXPECT_TRUE(r->body == *k.answer);
    }
    // The clients still hold their own ends. A connection is closed once it has made no progress
    // for the write time-out, and while the kernel is short of socket memory each close lets
    // others move on a little: under load the last ones take far longer than one time-out.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= descriptors_before + k.clients; },
                           std::chrono::seconds(300)))
        << OpenDescriptors() << " open, " << descriptors_before << " before";
  }
}

// Handlers in a long wait (base::LongWait) hold their threads, yet the requests behind them are
// served while they wait, and the threads started for them stay within the cap.
TEST(Server, RequestsBehindLongWaitsAreServed) {
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.max_worker_threads = 32;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/long") {
          base::LongWait long_wait;
          std::unique_lock lock(mu);
          ++waiting;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        w.Write("done");
      },
      opts);
  const size_t threads_before = Threads();
  constexpr int kLong = 8;
  std::vector<std::unique_ptr<RawClient>> long_clients;
  for (int i = 0; i < kLong; ++i) {
    long_clients.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(long_clients.back()->Send(Get("/long")));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return waiting == kLong; })) << waiting;
  }
  RawClient quick(s.port());
  ASSERT_TRUE(quick.Send(Get("/quick")));
  std::optional<Response> answered = quick.ReadResponse();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->body, "done");
  EXPECT_LE(Threads(), threads_before + kLong + 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : long_clients) {
    std::optional<Response> r = c->ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "done");
  }
}

// Waiting responses stay within the server's cap: a response that finds no room cuts the one
// whose client has gone longest without reading, and one that finds none to cut is cut itself.
TEST(Server, ResponsesBeyondTheCapCutTheMostStalledFirst) {
  ServerOptions opts;
  opts.max_response_memory = 0;  // every byte that waits goes to the files
  opts.max_response_files = 1 << 20;
  std::mutex mu;
  std::map<std::string, Error> errors;
  Returns returns;
  const std::string answer = Pattern(4 << 20);
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        // In one write, which needs room for all of it at once.
        Error err = w.Write(
            std::string_view(answer).substr(0, r.path == "/whole" ? answer.size() : 768 << 10));
        {
          std::lock_guard lock(mu);
          errors[r.path] = err;
        }
        returns.Add();
      },
      opts);
  // Its answer fits, and waits for it.
  RawClient stalled(s.port(), 4096);
  ASSERT_TRUE(stalled.Send(Get("/stalled")));
  ASSERT_TRUE(returns.WaitFor(1));
  // A reader's answer needs the room the stalled one holds.
  RawClient reader(s.port());
  ASSERT_TRUE(reader.Send(Get("/reader")));
  std::optional<Response> r = reader.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->body == answer.substr(0, 768 << 10)) << r->body.size();
  EXPECT_FALSE(stalled.ReadResponse().has_value()) << "the stalled answer was not cut";
  // An answer larger than the whole cap, with nothing left to cut, is cut itself: its writes
  // fail and its client sees the connection end before the answer does.
  RawClient greedy(s.port(), 4096);
  ASSERT_TRUE(greedy.Send(Get("/whole")));
  ASSERT_TRUE(returns.WaitFor(3));
  std::lock_guard lock(mu);
  EXPECT_FALSE(errors["/stalled"]);
  EXPECT_FALSE(errors["/reader"]);
  EXPECT_TRUE(errors["/whole"]);
  EXPECT_FALSE(greedy.ReadResponse().has_value());
}

}  // namespace
}  // namespace base::http
