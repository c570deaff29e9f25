/*
 * Answers each TLS client with the same fixed bytes, one connection at a time, on a background
 * thread. Start listens and learns the port before the thread begins, so a client may connect as
 * soon as it returns. The destructor wakes the thread, joins it and only then closes the socket.
 */
#include "tests/tls/raw_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vtest {
namespace {

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The request's head and as much body as its Content-Length names: closing a socket with
// unread bytes would reset the connection and could lose the answer on its way to the client.
void ReadRequest(SSL* ssl) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    // The whole buffer is searched again because the blank line may be split between two reads.
    head_end = in.find("\r\n\r\n");
  }
  // Stays 0 without a Content-Length, and then no further body is waited for.
  size_t length = 0;
  const std::string head = in.substr(0, head_end);
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at);
    // The head was cut before its final line break, so the last line ends at head.size(); at then
    // passes the end and the loop stops.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("content-length:")) {
      // 15 is the length of "content-length:".
      std::string_view value = std::string_view(line).substr(15);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    at = end + 2;
  }
  // Body bytes that came along with the head count already: 60 bytes read with head_end at 40
  // leave 60 - 40 - 4 = 16.
  size_t have = in.size() - head_end - 4;
  while (have < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
  }
}

}  // namespace

base::Result<std::unique_ptr<RawHttpsServer>> RawHttpsServer::Start(
    std::string answer, TestCA& ca, std::vector<std::string> names) {
  auto cert = ca.IssueServer(names);
  if (!cert) return base::Fail(base::Wrap(cert.error(), "raw https server"));
  std::unique_ptr<RawHttpsServer> s(new RawHttpsServer());
  s->answer_ = std::move(answer);
  s->cert_ = std::move(*cert);
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s->listen_fd_ < 0 ||
      ::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 16) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::Error("raw https server: listen failed"));
  }
  s->port_ = ntohs(addr.sin_port);
  // The raw pointer stays good when the unique_ptr is moved, as the object itself does not move,
  // and the destructor joins the thread before the members go.
  s->acceptor_ = std::thread([self = s.get()] { self->Serve(); });
  return s;
}

RawHttpsServer::~RawHttpsServer() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  // Closing before the join could let the descriptor number be reused while the thread still
  // accepts on it.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RawHttpsServer::Serve() {
  // A client that hangs up first makes a write fail here rather than end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SslCtx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), cert_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown ends the loop here.
    if (fd < 0) return;
    Ssl ssl(SSL_new(ctx.get()), SSL_free);
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      ReadRequest(ssl.get());
      // An empty answer makes the server hang up after the request without a response.
      if (!answer_.empty()) SSL_write(ssl.get(), answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl.get());
    }
    ssl.reset();
    ::close(fd);
  }
}

}  // namespace vtest
