/*
 * Builds requests from a target string with a body read from memory, and records in memory what a
 * handler writes back. Two scope guards change state of the whole process while they live, the
 * file-size limit and the log output, and reset it in their destructors, so tests that use them
 * must not overlap within one process.
 */
#include "base/http/httptest.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/http/url.h"
#include "base/log/logger.h"

namespace base::http {

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins: the 200 that Write passes changes nothing once a handler has chosen
  // 404.
  if (status_ == 0) status_ = status;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (abandoned_) return kResponseAbandoned;
  WriteHeader(200);
  body_.append(data);
  // The data is stored before the hook runs, so a hook that throws still leaves the first chunk in
  // body_.
  if (++write_calls_ == 1 && after_first_write_) after_first_write_();
  return {};
}

StringBodyReader::StringBodyReader(std::string data, size_t max_chunk)
    : data_(std::move(data)), max_chunk_(std::max<size_t>(max_chunk, 1)) {}

Result<size_t> StringBodyReader::Read(char* buf, size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap. "abcdefg" with max_chunk 3 gives 3,
  // 3, 1 and then 0, the end of the body.
  size_t k = std::min({n, max_chunk_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

TestRequest NewRequest(std::string_view method, std::string_view target, std::string body,
                       size_t max_chunk) {
  TestRequest r;
  r.method = std::string(method);
  r.target = std::string(target);
  r.host = "example.com";
  std::string_view rest = target;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = rest.find('?');
  r.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
  if (r.raw_path.empty()) r.raw_path.assign(1, '/');
  r.path = PathUnescape(r.raw_path).value_or(r.raw_path);
  r.header.Set("Host", r.host);
  if (!body.empty()) {
    r.content_length = static_cast<std::int64_t>(body.size());
    r.owned_body = std::make_shared<StringBodyReader>(std::move(body), max_chunk);
    r.body = r.owned_body.get();
  }
  return r;
}

FileSizeLimit::FileSizeLimit(std::uint64_t max_bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  previous_ = limit.rlim_cur;
  // Past the limit the kernel also sends SIGXFSZ, which would end the test.
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = max_bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  // Read afresh, so that only the soft limit is put back and the hard limit stays as it is.
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previous_handler_);
}

LogRecorder::LogRecorder() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/log-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  // The empty path_ tells the destructor that the log was not redirected.
  if (fd < 0) return;
  ::close(fd);
  path_ = tmpl;
  (void)log::Default().SetOutputFile(path_);
}

LogRecorder::~LogRecorder() {
  if (path_.empty()) return;
  log::Default().SetOutput(STDERR_FILENO);
  std::remove(path_.c_str());
}

std::string LogRecorder::Text() const {
  std::ifstream in(path_);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace base::http
