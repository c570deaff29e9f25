// The service manager's notification channel (systemd's sd_notify protocol, without libsystemd):
// newline-separated "NAME=value" assignments sent as one datagram to the unix socket named by
// NOTIFY_SOCKET, a file system path or, with a leading "@", an abstract address.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"

namespace platform::servicehost {

class Notifier {
 public:
  // A notifier for the address as NOTIFY_SOCKET spells it.
  static base::Result<Notifier> Connect(std::string_view address);

  // Sends state (e.g. "READY=1\nSTATUS=running") as one datagram.
  base::Error Send(std::string_view state) const;

 private:
  Notifier(base::fsutil::UniqueFd fd, std::string sun_path)
      : fd_(std::move(fd)), sun_path_(std::move(sun_path)) {}

  base::fsutil::UniqueFd fd_;
  std::string sun_path_;  // the bytes of sockaddr_un::sun_path, a leading NUL for abstract ones
};

}  // namespace platform::servicehost
