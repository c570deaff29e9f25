// The process log captured for a test: while a Capture lives, every line goes to a temporary
// file of its own, which Text() reads back; afterwards lines go to stderr again.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/log/logger.h"

namespace base::log {

class Capture {
 public:
  Capture() {
    char tmpl[] = "/tmp/log-capture-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    Default().SetOutput(fd_);
  }
  ~Capture() {
    Default().SetOutput(STDERR_FILENO);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace base::log
