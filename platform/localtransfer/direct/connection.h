// The connections a direct transfer runs over: a plain TCP socket with deadlines, or an isolated
// connection whose socket only the confined helper touches. Both are stream connections with
// read and write deadlines, safe to Close from another thread (the context watcher).
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "platform/localtransfer/isolatedio/isolatedio.h"
#include "platform/localtransfer/stream/stream.h"

namespace platform::localtransfer::direct {

// Marks failures of the socket itself (connect, read, write), which a retry may cure.
inline const base::Error kNetworkFailure = base::Sentinel("direct transfer network failure");

class Connection : public stream::Connection {
 public:
  virtual base::Error SetReadDeadline(isolatedio::Deadline deadline) = 0;
  virtual base::Error SetWriteDeadline(isolatedio::Deadline deadline) = 0;
};

// Owns fd, a connected socket.
std::unique_ptr<Connection> SocketConnection(int fd);
std::unique_ptr<Connection> IsolatedConnection(std::unique_ptr<isolatedio::Conn> conn);

}  // namespace platform::localtransfer::direct
