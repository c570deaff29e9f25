/*
 * Sends part of a file as body bytes by reading pieces of at most 64 KiB and passing each to
 * Write, so that the status line and the HEAD rule stay with Write.
 */
#include "base/http/response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace base::http {

Error ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr size_t kChunk = 64 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(
      static_cast<size_t>(std::min<std::uint64_t>(length, kChunk)));
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, kChunk));
    // A read may return fewer bytes than want, so offset and length advance by n.
    ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("http: read file for response: ") + std::strerror(errno));
    if (n == 0) return Error("http: file ended before the bytes to send");
    if (Error err = Write(std::string_view(buf.get(), static_cast<size_t>(n)))) return err;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace base::http
