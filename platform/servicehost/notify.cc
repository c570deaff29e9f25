/*
 * Opens a datagram socket for a service manager's address and sends each state text to it as one
 * message. Connect only checks and converts the address, turning a leading "@" into the NUL byte
 * that marks an abstract name. The address is first used in Send, so a missing listener shows up
 * there and not in Connect.
 */
#include "platform/servicehost/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace platform::servicehost {

base::Result<Notifier> Notifier::Connect(std::string_view address) {
  std::string sun_path(address);
  if (sun_path.size() < 2 || (sun_path[0] != '/' && sun_path[0] != '@')) {
    return base::Fail("unsupported notification socket address");
  }
  if (sun_path[0] == '@') sun_path[0] = '\0';
  // Using >= keeps one byte free for the NUL that Send counts after a path; it also bounds the
  // memcpy there.
  if (sun_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Fail("notification socket address too long");
  }
  base::fsutil::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(std::string("open notification socket: ") + std::strerror(errno));
  return Notifier(std::move(fd), std::move(sun_path));
}

base::Error Notifier::Send(std::string_view state) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sun_path_.data(), sun_path_.size());
  // An abstract address is exactly as long as its bytes; a path one ends at its NUL.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sun_path_.size() +
                                               (sun_path_[0] == '\0' ? 0 : 1));
  // A signal can interrupt sendto before anything is sent, so EINTR repeats the whole datagram;
  // other errors go back to the caller.
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    if (errno != EINTR) {
      return base::Error(std::string("notify service manager: ") + std::strerror(errno));
    }
  }
}

}  // namespace platform::servicehost
